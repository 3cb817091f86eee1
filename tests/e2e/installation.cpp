/*
 * Helpers for end-to-end tests of an installed updater. snapshot turns a tree into a map that two
 * installations can be compared by, and copyTree copies a tree while keeping each file's
 * permissions. waitForFile and waitUntilNoProcessRunsFrom poll every 50 ms until a deadline.
 * processesRunningFrom finds programs by reading each process's exe link under /proc.
 */
#include "installation.h"

#include "testfiles.h"
#include "updatetree.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

const QFileDevice::Permissions kProgram = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

QMap<QString, QString> snapshot(const QString& root)
{
    QMap<QString, QString> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            // A trailing "/" keys directories apart from files, so a file that became a directory
            // of the same name shows as a difference.
            entries.insert(relative + "/", QString());
            continue;
        }
        struct stat st;
        ::stat(QFile::encodeName(path).constData(), &st);
        // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type,
        // so a program with mode 0100755 reads as "<16 hex digits> 755".
        entries.insert(relative, sha512Hex(readFile(path)).left(16) + " " + QString::number(st.st_mode & 07777, 8));
    }
    return entries;
}

void PrintTo(const QMap<QString, QString>& entries, std::ostream* os)
{
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        *os << "\n  " << it.key().toStdString() << " " << it.value().toStdString();
}

bool copyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    // The destination is made before the loop so that an empty source still yields its directory.
    if (!QDir().mkpath(to))
        return false;
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(target))
                return false;
            continue;
        }
        // QFile::copy refuses an existing target, so copying onto files already present returns
        // false.
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(path, target) ||
            !QFile::setPermissions(target, QFile::permissions(path)))
            return false;
    }
    return true;
}

bool waitForFile(const QString& path, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!QFileInfo::exists(path)) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

QByteArray recordingStartScript(const QByteArray& marker)
{
    return "#!/bin/sh\necho \"$PWD\" > " + marker + ".part && mv " + marker + ".part " + marker + "\n";
}

QList<qint64> processesRunningFrom(const QString& dir)
{
    // The exe links hold resolved paths, so dir is canonicalized to match them. The trailing "/"
    // keeps a sibling such as "tmp2" from matching "tmp".
    const QString prefix = QFileInfo(dir).canonicalFilePath() + "/";
    QList<qint64> pids;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        // Skips non-numeric entries such as "self".
        if (!number)
            continue;
        // A program whose file was removed reads as "<path> (deleted)"; it still starts with the
        // path.
        const QString exe = QFile::symLinkTarget("/proc/" + entry + "/exe");
        if (exe.startsWith(prefix))
            pids << pid;
    }
    return pids;
}

bool waitUntilNoProcessRunsFrom(const QString& dir, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!processesRunningFrom(dir).isEmpty()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}
