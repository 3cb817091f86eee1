/*
 * Deletes a list of installed paths as one composed task, with one FileDeleteTaskSpecification per
 * entry sharing the configuration and the rollback log. The subtasks are built on each execute()
 * and dropped by reset().
 */
#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "filedeletetaskspecification.h"


FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteData>* deletes,
                                                                 RollbackDataList* rollback,
                                                                 Configuration* configuration, QObject* parent,
                                                                 double weight)
    : ComposedTaskSpecification(1, weight, parent),
      m_Deletes(deletes),
      m_Rollback(rollback),
      m_Configuration(configuration)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting deleting files"));
    // Every subtask gets an equal share of the work, so four deletes give each 0.25; an empty list
    // avoids dividing by zero.
    const double weight = m_Deletes->isEmpty() ? 0.0 : 1.0 / m_Deletes->size();
    for (const DeleteData& entry : qAsConst(*m_Deletes))
        addSubTask(new FileDeleteTaskSpecification(m_Configuration, m_Rollback, entry.path, entry.recursive, this,
                                                    weight));
    m_State = Running;
    startSubTasks();
}

void FileDeleteListTaskSpecification::reset()
{
    // Removing the subtasks first means the next execute() builds a fresh set instead of adding a
    // second one.
    clearSubTasks();
    TaskSpecification::reset();
}
