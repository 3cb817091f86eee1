#include "rollback.h"

#include "journal.h"
#include "stagedfile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool sameFile(const QByteArray& a, const QByteArray& b)
{
    struct stat sa, sb;
    return ::lstat(a.constData(), &sa) == 0 && ::lstat(b.constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// rename(2) replaces the destination in one step, so the path never stands empty. A backup that is
// a second link of the file still in place (nothing replaced it yet) only needs to go; a backup on
// another file system (a tmpfs temporary directory) is copied instead.
QString restoreBackup(const QByteArray& backup, const QByteArray& destination)
{
    if (sameFile(backup, destination))
        return ::unlink(backup.constData()) == 0 ? QString() : systemError(errno);
    if (std::rename(backup.constData(), destination.constData()) == 0)
        return QString();
    if (errno != EXDEV)
        return systemError(errno);
    struct stat st;
    if (::stat(backup.constData(), &st) != 0)
        return systemError(errno);
    const QString failure = StagedFile::copyIntoPlace(QFile::decodeName(backup), QFile::decodeName(destination),
                                                      st.st_mode);
    if (failure.isEmpty())
        ::unlink(backup.constData());
    return failure;
}

} // namespace

RollbackData::RollbackData(RollbackOp op, const QString& path, const QString& backupPath)
    : path(path), op(op), backupPath(backupPath)
{
}

// An entry may describe a change that never happened (a journal's entry is written before its
// change) or one already undone (by the file's own rollback before a kill): what is gone already
// counts as undone.
bool RollbackData::rollback(QObject* messageTarget) const
{
    struct stat st;
    switch (op) {
    case FILE_CREATE:
        if (!QFile::remove(path) && ::lstat(QFile::encodeName(path).constData(), &st) == 0) {
            message(messageTarget, QStringLiteral("warning: rollback create file %1 failed").arg(path));
            return false;
        }
        return true;
    case DIR_CREATE: {
        const QFileInfo dir(QDir::cleanPath(path));
        if (!dir.absoluteDir().rmdir(dir.fileName())
            && ::lstat(QFile::encodeName(dir.filePath()).constData(), &st) == 0) {
            message(messageTarget, QStringLiteral("warning: rollback create dir %1 failed").arg(path));
            return false;
        }
        return true;
    }
    case FILE_REPLACE: {
        if (::lstat(QFile::encodeName(backupPath).constData(), &st) != 0 && errno == ENOENT)
            return true;
        const QString failure = restoreBackup(QFile::encodeName(backupPath), QFile::encodeName(path));
        if (!failure.isEmpty()) {
            message(messageTarget, QStringLiteral("warning: rollback restore file %1 failed: %2").arg(path, failure));
            return false;
        }
        return true;
    }
    }
    qFatal("Should not reach here");
    return false;
}

void RollbackData::message(QObject* messageTarget, QString text)
{
    if (!messageTarget)
        return;
    if (!QMetaObject::invokeMethod(messageTarget, "message", Qt::AutoConnection, Q_ARG(QString, text)))
        qDebug() << "Warning: message signal was not found in RollbackData::message";
}

void RollbackDataList::keepInJournal(qint64 earlierEntries)
{
    QList<RollbackData>::clear();
    m_InJournal = true;
    m_Counted = earlierEntries;
}

void RollbackDataList::add(const RollbackData& entry)
{
    if (m_InJournal)
        ++m_Counted;
    else
        append(entry);
}

void RollbackDataList::addAll(RollbackDataList& entries)
{
    if (m_InJournal)
        m_Counted += entries.size();
    else
        append(entries);
    entries.clear();
}

void RollbackDataList::clear()
{
    QList<RollbackData>::clear();
    m_Counted = 0;
}

bool RollbackDataList::rollback(QObject* messageTarget, const std::function<void(int, int)>& progress)
{
    if (m_InJournal) {
        if (m_Counted == 0)
            return true;
        RollbackDataList entries;
        QString error;
        if (!Journal::readActive(&entries, &error)) {
            RollbackData::message(messageTarget, QStringLiteral("Cannot read the session's journal: %1").arg(error));
            return false;
        }
        m_Counted = 0;
        return entries.rollback(messageTarget, progress);
    }
    // Looked up once: a session of many files must not search the whole list per entry.
    QSet<QString> replaced;
    for (const RollbackData& data : qAsConst(*this)) {
        if (data.op == FILE_REPLACE)
            replaced.insert(data.path);
    }
    int files = 0;
    for (const RollbackData& data : qAsConst(*this))
        files += data.op == FILE_REPLACE || (data.op == FILE_CREATE && !replaced.contains(data.path));
    bool result = true;
    int done = 0;
    while (!isEmpty()) {
        const RollbackData data = takeLast();
        // The kept file is renamed over the new one; removing the new one first would leave the
        // path empty for a moment.
        if (data.op == FILE_CREATE && replaced.contains(data.path))
            continue;
        if (!data.rollback(messageTarget))
            result = false;
        if (progress && data.op != DIR_CREATE)
            progress(++done, files);
    }
    return result;
}
