/*
 * Creates a directory path level by level: createDirectoryPath recurses up to the first parent
 * that already exists, then creates each missing level on the way back down. Each level is
 * journaled before its mkdir and added to the task's rollback list only after the mkdir succeeds.
 */
#include "dircreatetaskspecification.h"

#include "journal.h"

#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString& path, RollbackDataList* rollback,
                                                       QObject* parent, double weight)
    : FastFileOpTaskSpecification(path, rollback, parent, weight)
{
}

bool DirCreateTaskSpecification::doOp()
{
    return createDirectoryPath(this, m_Path);
}

bool DirCreateTaskSpecification::createDirectoryPath(FastFileOpTaskSpecification* task, const QString& path)
{
    const QString cleaned = QDir::cleanPath(path);
    const QFileInfo info(cleaned);
    // Any existing entry, or a dangling symlink, ends the walk here; it is success only when it
    // resolves to a directory.
    if (info.exists() || info.isSymLink()) {
        if (info.isDir())
            return true;
        emit task->message(
            QStringLiteral("Could not create dir '%1' because it already exists and is not a dir").arg(path));
        return false;
    }
    const QString parent = info.path();
    // Ends the recursion when no parent is left: a bare relative name such as "a" has the parent
    // ".", and the root has no parent to create.
    if (parent == QLatin1String(".") || info.isRoot() || parent == cleaned) {
        emit task->message(QStringLiteral("Could not create dir %1").arg(task->path()));
        return false;
    }
    if (!QFileInfo(parent).isDir() && !createDirectoryPath(task, parent))
        return false;
    QString error;
    // Journaled first, so a record of the new directory exists even if the process stops right
    // after mkdir.
    if (!Journal::record(RollbackData(DIR_CREATE, cleaned), &error)) {
        emit task->message(error);
        return false;
    }
    if (!QDir(parent).mkdir(info.fileName())) {
        emit task->message(QStringLiteral("unable to create dir %1").arg(path));
        return false;
    }
    task->addRollbackData(RollbackData(DIR_CREATE, cleaned));
    return true;
}
