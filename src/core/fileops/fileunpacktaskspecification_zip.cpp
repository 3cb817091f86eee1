#include "fileunpacktaskspecification_zip.h"

#include "stagedfile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>

namespace {

bool writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Inflates source into the open file descriptor; false on a read error, corrupt or truncated data,
// a failed write, or another size than a known expected one.
bool inflateInto(gzFile source, int target, quint64 expectedSize)
{
    if (gzrewind(source) != 0)
        return false;
    char buffer[0x4000];
    quint64 total = 0;
    for (;;) {
        const int n = gzread(source, buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            return expectedSize == SlowFileOpFunc::s_SizeUnknown || total == expectedSize;
        total += static_cast<quint64>(n);
        if (expectedSize != SlowFileOpFunc::s_SizeUnknown && total > expectedSize)
            return false;
        if (!writeAll(target, buffer, static_cast<size_t>(n)))
            return false;
    }
}

} // namespace

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString& sourcePath, const QString& targetPath, quint64 expectedSize)
    : SlowFileOpFunc(sourcePath, targetPath), m_ExpectedSize(expectedSize)
{
}

bool FileUnpackFunc_Zip::run()
{
    QByteArray temporary = QFile::encodeName(QFileInfo(m_TargetPath).absolutePath()) + "/.qc3_unzip_XXXXXX";
    const int target = ::mkstemp(temporary.data());
    if (target < 0)
        return false;
    // mkstemp creates the file owner-only; a replacement gets the installed file's mode, a new file
    // is readable by all and writable by its owner.
    ::fchmod(target, StagedFile::replacementMode(m_TargetPath, 0644));

    bool ok = false;
    gzFile source = gzopen(m_SourcePath.toUtf8().constData(), "rb");
    if (source) {
        ok = inflateInto(source, target, m_ExpectedSize);
        // A stream cut short reads as a clean end; only closing tells (Z_BUF_ERROR).
        const int closed = gzclose(source);
        ok = ok && closed == Z_OK;
    }
    ok = ::fsync(target) == 0 && ok;
    ok = ::close(target) == 0 && ok;
    if (ok)
        ok = std::rename(temporary.constData(), QFile::encodeName(m_TargetPath).constData()) == 0;
    if (!ok)
        ::unlink(temporary.constData());
    return ok;
}

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList* rollback, const QString& source,
                                                                 const QString& target, QObject* parent,
                                                                 double weight, quint64 expectedSize)
    : SlowFileOpSpecification(QStringLiteral("Could not unzip '%1' to '%2'").arg(source, target), rollback, source,
                              target, parent, weight),
      m_ExpectedSize(expectedSize)
{
}

ASyncFunc* FileUnpackTaskSpecification_zip::createFunc()
{
    return new FileUnpackFunc_Zip(m_SourcePath, m_TargetPath, m_ExpectedSize);
}
