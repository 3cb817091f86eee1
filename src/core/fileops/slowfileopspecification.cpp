#include "slowfileopspecification.h"

#include "journal.h"

SlowFileOpFunc::SlowFileOpFunc(const QString& sourcePath, const QString& targetPath, const QString& patchPath)
    : m_SourcePath(sourcePath), m_PatchPath(patchPath), m_TargetPath(targetPath)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString& failureText, RollbackDataList* rollbackList,
                                                 const QString& sourcePath, const QString& targetPath,
                                                 QObject* parent, double weight)
    : ASyncTaskSpecification(parent, weight),
      m_RollbackList(rollbackList),
      m_SourcePath(sourcePath),
      m_TargetPath(targetPath),
      m_FailureText(failureText)
{
}

void SlowFileOpSpecification::execute()
{
    // A target that may appear in the installation is on the journal before the work begins.
    QString error;
    if (m_RollbackList && !Journal::record(RollbackData(FILE_CREATE, m_TargetPath), &error)) {
        emit message(error);
        m_State = Running;
        setFailed();
        return;
    }
    ASyncTaskSpecification::execute();
}

void SlowFileOpSpecification::runDone(bool ok)
{
    // A result that arrives after a reset belongs to an earlier run.
    if (m_State != Running)
        return;
    if (ok && m_RollbackList)
        m_RollbackList->append(RollbackData(FILE_CREATE, m_TargetPath));
    if (!ok)
        emit message(m_FailureText);
    ASyncTaskSpecification::runDone(ok);
}
