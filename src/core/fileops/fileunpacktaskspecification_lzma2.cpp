/*
 * Unpacks an LZMA2 container through binpatch. The task works out a size bound in createFunc and
 * passes it, with any expected size, to FileUnpackFunc_lzma2. The func then picks the bounded call
 * or the exact-size call.
 */
#include "fileunpacktaskspecification_lzma2.h"

#include "container/container.h"
#include "io/resultsize.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// What a tiny container may hold beyond its ratio: its headers are a fixed cost.
constexpr quint64 kExpansionSlack = 64 * 1024;

} // namespace

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString& sourcePath, const QString& targetPath,
                                           quint64 expectedSize, quint64 maxSize)
    : SlowFileOpFunc(sourcePath, targetPath), m_ExpectedSize(expectedSize), m_MaxSize(maxSize)
{
}

bool FileUnpackFunc_lzma2::run()
{
    return unpackFile(m_SourcePath, m_TargetPath, m_ExpectedSize, m_MaxSize);
}

bool FileUnpackFunc_lzma2::unpackFile(const QString& source, const QString& target, quint64 expectedSize,
                                      quint64 maxSize)
{
    const bool unknown = expectedSize == s_SizeUnknown;
    const std::int64_t size = unknown ? binpatch::kUnknownSize : static_cast<std::int64_t>(expectedSize);
    const QByteArray from = source.toUtf8();
    const QByteArray to = target.toUtf8();
    // The bounded call is used only when no size is expected and a bound is set. Otherwise
    // UnpackContainer gets the expected size, or kUnknownSize.
    const bool ok = maxSize != 0 && unknown
        ? binpatch::UnpackContainerAtMost(from.constData(), to.constData(), maxSize)
        : binpatch::UnpackContainer(from.constData(), to.constData(), size);
    qDebug() << "unpackFile" << source << target << (ok ? "true" : "false");
    return ok;
}

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList* rollback,
                                                                     const QString& source, const QString& target,
                                                                     QObject* parent, double weight,
                                                                     quint64 expectedSize)
    : SlowFileOpSpecification(QStringLiteral("Could not unpack '%1' to '%2'").arg(source, target), rollback, source,
                              target, parent, weight),
      m_ExpectedSize(expectedSize)
{
}

ASyncFunc* FileUnpackTaskSpecification_lzma2::createFunc()
{
    quint64 maxSize = m_MaxSize;
    if (m_MaxExpansion > 0) {
        // The packed size is known only now, once the download is done.
        const quint64 packed = quint64(std::max<qint64>(QFileInfo(m_SourcePath).size(), 0));
        // Comparing packed with maxSize / ratio avoids overflow in packed * ratio. For example,
        // maxSize 1048576 and ratio 100 give 10485: a 2000-byte container gets the bound 200000 +
        // 65536 = 265536, and a 20000-byte one gets maxSize.
        const quint64 bound = packed > maxSize / m_MaxExpansion ? maxSize : packed * m_MaxExpansion + kExpansionSlack;
        // The slack can push the bound past maxSize for a container near the limit, so the smaller
        // value wins.
        maxSize = std::min(maxSize, bound);
    }
    return new FileUnpackFunc_lzma2(m_SourcePath, m_TargetPath, m_ExpectedSize, maxSize);
}
