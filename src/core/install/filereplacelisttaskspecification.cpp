/*
 * Runs the file stage of an installation. execute first queues one create task for each missing
 * parent folder, then declares one work item for each planned replacement, and createWorkItem
 * builds each item only when asked. Every subtask records into the shared session rollback log. On
 * success the list finishes at once. On failure m_RollbackRun replays that log, and the list only
 * reports done once the run's finished signal arrives.
 */
#include "filereplacelisttaskspecification.h"

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filereplacetaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "stagedfile.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<ReplaceData>* replaces,
                                                                   RollbackDataList* rollback,
                                                                   Configuration* configuration, QObject* parent,
                                                                   double weight)
    : ComposedTaskSpecification(2, weight, parent),
      m_Replaces(replaces),
      m_UpdateRollback(rollback),
      m_Configuration(configuration)
{
    // The base is finished from this slot rather than from subtasksDone, so a failed list ends
    // only once its rollback run has ended.
    connect(&m_RollbackRun, &RollbackRun::finished, this, [this] { ComposedTaskSpecification::subtasksDone(); });
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting file updates"));
    // Folder tasks are added before the file items are declared, and their count decides how the
    // weight is split in addFileTasks.
    const int directories = addDirectoryTasks();
    addFileTasks(directories > 0);
    m_State = Running;
    startSubTasks();
}

int FileReplaceListTaskSpecification::addDirectoryTasks()
{
    // Files usually share folders, so seen ensures each folder is handled once: ten new files in
    // one folder give one create task or one temporary sweep.
    QSet<QString> seen;
    QStringList missing;
    for (const ReplaceData& data : qAsConst(*m_Replaces)) {
        const QString destination = QDir(m_Configuration->m_InstallDir).filePath(relativeTargetPath(data, QString()));
        const QString directory = QFileInfo(destination).absolutePath();
        if (seen.contains(directory))
            continue;
        seen.insert(directory);
        if (!QFileInfo(directory).exists())
            missing << directory;
        else
            removeTemporaries(directory);
    }
    // Sorted, a parent comes before its subdirectories.
    std::sort(missing.begin(), missing.end());
    for (const QString& directory : qAsConst(missing))
        addSubTask(new DirCreateTaskSpecification(directory, m_UpdateRollback, this, 0.1 / missing.size()));
    return missing.size();
}

// What an earlier run's writers left when it was killed; only this updater's names, only regular
// files of this user.
void FileReplaceListTaskSpecification::removeTemporaries(const QString& directory)
{
    const int removed = StagedFile::removeTemporaries(directory);
    if (removed > 0)
        emit message(QStringLiteral("Removed %1 temporary files of an interrupted update in '%2'").arg(removed).arg(directory));
}

void FileReplaceListTaskSpecification::addFileTasks(bool hasDirectoryTasks)
{
    // Files get the rest, split evenly: 10 files after folder tasks get 0.09 each, and without
    // folder tasks 0.1 each. An empty list gets 0 instead of dividing by zero.
    m_FileShare = m_Replaces->isEmpty() ? 0.0 : (hasDirectoryTasks ? 0.9 : 1.0) / m_Replaces->size();
    setWorkItemCount(m_Replaces->size());
}

TaskSpecification* FileReplaceListTaskSpecification::createWorkItem(int index)
{
    return new FileReplaceTaskSpecification(m_Replaces->at(index), m_UpdateRollback, m_Configuration, this,
                                            m_FileShare);
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    // Only a failed list goes on to roll back; subTasksResult is read once all subtasks have
    // ended.
    if (subTasksResult() == Finished) {
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    emit message(QStringLiteral("rolling back file updates"));
    // The list ends once every file is back.
    m_RollbackRun.start(m_UpdateRollback, this);
}

void FileReplaceListTaskSpecification::reset()
{
    // Waits for a background rollback first, so two rollbacks never walk the same log at once.
    // Subtasks are dropped before the log is replayed.
    m_RollbackRun.wait();
    clearSubTasks();
    m_UpdateRollback->rollback(this);
    TaskSpecification::reset();
}

FileReplaceListTaskSpecification::~FileReplaceListTaskSpecification()
{
    // Its texts are addressed to this task.
    m_RollbackRun.wait();
}
