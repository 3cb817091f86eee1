#include "sourcetree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

bool hashFile(const QString& path, QByteArray* sha512, qint64* size, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha512);
    qint64 total = 0;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(chunk.data(), chunk.size());
        if (got < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        if (got == 0)
            break;
        hash.addData(chunk.constData(), static_cast<int>(got));
        total += got;
    }
    *sha512 = hash.result().toHex();
    if (size)
        *size = total;
    return true;
}

QByteArray sha512Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex();
}

QString unusableRelativePath(const QString& relativePath)
{
    for (const QChar c : relativePath) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("its name contains a control character");
        if (c == QChar::ReplacementCharacter)
            return QStringLiteral("its name is not valid UTF-8");
    }
    // The INI reader takes a backslash in a key for a "/"; "::" separates the fields of a line.
    if (relativePath.contains(QLatin1Char('\\')))
        return QStringLiteral("its name contains a backslash");
    if (relativePath.contains(QStringLiteral("::")))
        return QStringLiteral("its name contains \"::\"");
    return QString();
}

bool scanSourceTree(const QString& dir, SourceTree* tree, QStringList* warnings, QString* error)
{
    const QFileInfo root(dir);
    if (!root.isDir()) {
        *error = QStringLiteral("not a directory: ") + dir;
        return false;
    }
    const QDir base(root.absoluteFilePath());
    const QString canonicalRoot = root.canonicalFilePath();
    SourceTree result;
    QDirIterator it(base.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(path);
        if (info.isSymLink()) {
            if (info.isDir()) {
                *error = QStringLiteral("%1: a link to a directory cannot be installed; copy the directory instead")
                             .arg(path);
                return false;
            }
            if (!info.isFile()) {
                *error = QStringLiteral("%1: a link to nothing").arg(path);
                return false;
            }
            // A link out of the tree would publish a file of this machine, a secret perhaps.
            const QString target = info.canonicalFilePath();
            if (!target.startsWith(canonicalRoot + QLatin1Char('/'))) {
                *error = QStringLiteral("%1: a link to %2, outside %3").arg(path, target, dir);
                return false;
            }
            warnings->append(QStringLiteral("%1: a link; its target's content is published as a plain file").arg(path));
        } else if (info.isDir()) {
            result.directories.insert(relative);
            continue;
        } else if (!info.isFile()) {
            *error = QStringLiteral("%1: not a regular file").arg(path);
            return false;
        }
        const QString reason = unusableRelativePath(relative);
        if (!reason.isEmpty()) {
            *error = QStringLiteral("%1: cannot be published: %2").arg(path, reason);
            return false;
        }
        SourceFile file;
        file.path = path;
        file.executable = (info.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther)) != 0;
        if (!hashFile(path, &file.sha512, &file.size, error))
            return false;
        result.files.insert(relative, file);
    }
    *tree = result;
    return true;
}
