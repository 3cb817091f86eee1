/*
 * Undoes recorded file-system changes, reporting each one it cannot undo as a message to the
 * target. The list takes entries from its end, so changes are undone newest first: a file created
 * inside a new directory is removed before that directory's rmdir, which only removes an empty
 * directory. It goes on after a failure, returns false if any entry failed and is empty
 * afterwards.
 */
#include "rollback.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

RollbackData::RollbackData(RollbackOp op, const QString& path, const QString& backupPath)
    : path(path), op(op), backupPath(backupPath)
{
}

bool RollbackData::rollback(QObject* messageTarget) const
{
    switch (op) {
    case FILE_CREATE:
        if (!QFile::remove(path)) {
            message(messageTarget, QStringLiteral("warning: rollback create file %1 failed").arg(path));
            return false;
        }
        return true;
    case DIR_CREATE: {
        // cleanPath drops a trailing slash, so fileName() names the directory itself rather than
        // being empty.
        const QFileInfo dir(QDir::cleanPath(path));
        if (!dir.absoluteDir().rmdir(dir.fileName())) {
            message(messageTarget, QStringLiteral("warning: rollback create dir %1 failed").arg(path));
            return false;
        }
        return true;
    }
    case FILE_REPLACE:
        // rename(2) replaces the target in one step, so the path never stands empty.
        if (std::rename(QFile::encodeName(backupPath).constData(), QFile::encodeName(path).constData()) != 0) {
            message(messageTarget, QStringLiteral("warning: rollback restore file %1 failed").arg(path));
            return false;
        }
        return true;
    }
    qFatal("Should not reach here");
    return false;
}

void RollbackData::message(QObject* messageTarget, QString text)
{
    if (!messageTarget)
        return;
    // Looked up by name at run time; AutoConnection queues the call when the target lives in
    // another thread, and the call returns false when the target has no such method.
    if (!QMetaObject::invokeMethod(messageTarget, "message", Qt::AutoConnection, Q_ARG(QString, text)))
        qDebug() << "Warning: message signal was not found in RollbackData::message";
}

bool RollbackDataList::rollback(QObject* messageTarget)
{
    bool result = true;
    while (!isEmpty()) {
        if (!takeLast().rollback(messageTarget))
            result = false;
    }
    return result;
}
