/*
 * Runs a file operation synchronously: execute() marks the task Running, calls the subclass's
 * doOp(), and ends the task Finished or Failed on its result.
 */
#include "fastfileoptaskspecification.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString& path, RollbackDataList* rollbackList,
                                                         QObject* parent, double weight)
    : TaskSpecification(parent, weight), m_RollbackList(rollbackList), m_Path(path)
{
}

void FastFileOpTaskSpecification::execute()
{
    m_State = Running;
    if (doOp())
        setFinished();
    else
        setFailed();
}

void FastFileOpTaskSpecification::addRollbackData(const RollbackData& data)
{
    // With no list, the rollback data is dropped.
    if (m_RollbackList)
        m_RollbackList->add(data);
}
