#ifndef SLOWFILEOPSPECIFICATION_H
#define SLOWFILEOPSPECIFICATION_H

#include "asynctaskspecification.h"
#include "rollback.h"

// File work done in the pool (copy, unpack, patch). The work object cleans up after its own
// failure; on success the task records the created target for rollback.
class SlowFileOpFunc : public ASyncFunc {
    Q_OBJECT
public:
    SlowFileOpFunc(const QString& sourcePath, const QString& targetPath, const QString& patchPath = QString());
    // An unpacked size nobody vouches for; any other value, 0 included, is the exact size.
    static constexpr quint64 s_SizeUnknown = ~quint64(0);

protected:
    QString m_SourcePath;
    QString m_PatchPath;
    QString m_TargetPath;
};

class SlowFileOpSpecification : public ASyncTaskSpecification {
    Q_OBJECT
public:
    SlowFileOpSpecification(const QString& failureText, RollbackDataList* rollbackList, const QString& sourcePath,
                            const QString& targetPath, QObject* parent, double weight);

    void execute() override;
    void runDone(bool ok) override;

protected:
    RollbackDataList* m_RollbackList;
    QString m_SourcePath;
    QString m_PatchPath;
    QString m_TargetPath;
    QString m_FailureText;
};

#endif
