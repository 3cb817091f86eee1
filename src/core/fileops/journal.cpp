// The session journal: durable undo entries, written before the changes they describe.
#include "journal.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The descriptor of the active journal, or -1 when none is active; active(), record() and
// readActive() test it, and begin() and end() are the only places that set it. s_Path is kept
// alongside so that end() can remove the file and readActive() can find its session folder.
int s_Fd = -1;
QString s_Path;

// Each line begins with one of these single characters; opOf() maps them back, and read() refuses
// a line whose code is none of them.
const char kCreate = 'C';
const char kDirectory = 'M';
const char kReplace = 'R';
// A line holds an operation and two percent-encoded paths.
const qint64 kMaxLineBytes = 3 * 3 * 4096 + 8;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

char opCode(RollbackOp op)
{
    switch (op) {
    case FILE_CREATE:
        return kCreate;
    case DIR_CREATE:
        return kDirectory;
    case FILE_REPLACE:
        return kReplace;
    }
    return kReplace;
}

bool opOf(char code, RollbackOp* op)
{
    switch (code) {
    case kCreate:
        *op = FILE_CREATE;
        return true;
    case kDirectory:
        *op = DIR_CREATE;
        return true;
    case kReplace:
        *op = FILE_REPLACE;
        return true;
    }
    return false;
}

// write() may take fewer bytes than asked, so the loop goes on from the offset reached. An
// interrupted call is retried, while a failure or a zero-byte write returns false with errno left
// for the caller's message.
bool writeAll(int fd, const QByteArray& bytes)
{
    for (qint64 done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Walks back from the end one byte at a time until a newline and truncates just after it. Example:
// "C\tx\t\n" followed by a torn "R\ty" is 8 bytes; the bytes at 7, 6 and 5 are not newlines, the
// one at 4 is, so the file is cut to 5 bytes. A file that is empty or ends in a newline is left
// alone.
bool dropTornLine(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    off_t end = st.st_size;
    char byte = '\n';
    while (end > 0 && ::pread(fd, &byte, 1, end - 1) == 1 && byte != '\n')
        --end;
    return end == st.st_size || ::ftruncate(fd, end) == 0;
}

// Syncs the folder itself so that a newly created journal's name survives a crash; failures are
// ignored.
void syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

QString Journal::path(const QString& sessionDir)
{
    return QDir(sessionDir).filePath(QStringLiteral("journal"));
}

bool Journal::begin(const QString& sessionDir, RollbackDataList* earlier, QString* error)
{
    // Any journal still open is closed but its file is kept, so that switching sessions never
    // discards entries.
    end(true);
    if (!read(sessionDir, earlier, error))
        return false;
    const QString file = path(sessionDir);
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        *error = QStringLiteral("cannot open '%1': %2").arg(file, systemError(errno));
        return false;
    }
    // A line cut short by a kill goes, so that the next entry starts a line of its own.
    if (!dropTornLine(fd)) {
        *error = QStringLiteral("cannot write '%1': %2").arg(file, systemError(errno));
        ::close(fd);
        return false;
    }
    // Only after the torn line is gone does the journal become active, so record() never appends
    // onto a partial line.
    syncFolder(sessionDir);
    s_Fd = fd;
    s_Path = file;
    return true;
}

bool Journal::active()
{
    return s_Fd >= 0;
}

bool Journal::readActive(RollbackDataList* entries, QString* error)
{
    if (s_Fd < 0) {
        *error = QStringLiteral("no journal is active");
        return false;
    }
    // Reads the file again rather than a copy held in memory, so the result includes the earlier
    // runs' entries and every entry recorded since begin().
    return read(QFileInfo(s_Path).path(), entries, error);
}

void Journal::end(bool keep)
{
    if (s_Fd < 0)
        return;
    ::close(s_Fd);
    s_Fd = -1;
    if (!keep)
        QFile::remove(s_Path);
    s_Path.clear();
}

// Without an active journal this is a no-op that succeeds, so callers can record unconditionally.
bool Journal::record(const RollbackData& entry, QString* error)
{
    if (s_Fd < 0)
        return true;
    // Percent-encoding turns any tab or newline inside a path into an escape, so splitting on
    // those characters is unambiguous. Example: creating "a b" gives "C\ta%20b\t\n", with an empty
    // third field.
    const QByteArray line = QByteArray(1, opCode(entry.op)) + '\t' + entry.path.toUtf8().toPercentEncoding() + '\t'
                            + entry.backupPath.toUtf8().toPercentEncoding() + '\n';
    // fdatasync returns only once the entry is on disk, which is what lets the change it describes
    // follow.
    if (!writeAll(s_Fd, line) || ::fdatasync(s_Fd) != 0) {
        *error = QStringLiteral("cannot write the journal '%1': %2").arg(s_Path, systemError(errno));
        return false;
    }
    return true;
}

bool Journal::read(const QString& sessionDir, RollbackDataList* entries, QString* error)
{
    const QString file = path(sessionDir);
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // No journal file means no entries, which is not an error.
        if (errno == ENOENT)
            return true;
        *error = QStringLiteral("cannot read '%1': %2").arg(file, systemError(errno));
        return false;
    }
    // From here the QFile owns and closes the descriptor.
    QFile in;
    if (!in.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *error = QStringLiteral("cannot read '%1'").arg(file);
        return false;
    }
    qint64 count = 0;
    while (!in.atEnd()) {
        const QByteArray line = in.readLine(kMaxLineBytes);
        // A line without a newline is either the last, torn one, which is dropped, or one longer
        // than the read limit, which is refused.
        if (!line.endsWith('\n')) {
            if (!in.atEnd()) {
                *error = QStringLiteral("'%1' holds a line longer than any entry").arg(file);
                return false;
            }
            break;
        }
        const QList<QByteArray> fields = line.chopped(1).split('\t');
        if (fields.size() == 1 && fields[0].isEmpty())
            continue;
        RollbackOp op;
        if (fields.size() != 3 || fields[0].size() != 1 || !opOf(fields[0][0], &op) || fields[1].isEmpty()) {
            *error = QStringLiteral("'%1' holds an entry this updater cannot read").arg(file);
            return false;
        }
        // Entries are appended to whatever entries already holds, and the count covers only this
        // file's lines.
        if (++count > s_MaxEntries) {
            *error = QStringLiteral("'%1' holds more entries than any session makes").arg(file);
            return false;
        }
        entries->append(RollbackData(op, QString::fromUtf8(QByteArray::fromPercentEncoding(fields[1])),
                                     QString::fromUtf8(QByteArray::fromPercentEncoding(fields[2]))));
    }
    return true;
}

bool Journal::undo(const QString& sessionDir, QObject* messageTarget, QString* error)
{
    RollbackDataList entries;
    if (!read(sessionDir, &entries, error))
        return false;
    // An empty journal has nothing to undo, so its file is removed at once.
    if (entries.isEmpty()) {
        QFile::remove(path(sessionDir));
        return true;
    }
    qDebug() << "Undoing" << entries.size() << "journal entries of" << sessionDir;
    // A list built here is not kept in the journal, so it is undone from memory, newest first.
    if (!entries.rollback(messageTarget)) {
        *error = QStringLiteral("not every file could be restored; the kept originals and the journal '%1' stay for "
                                "the next start")
                     .arg(path(sessionDir));
        return false;
    }
    QFile::remove(path(sessionDir));
    return true;
}
