#ifndef FASTFILEOPTASKSPECIFICATION_H
#define FASTFILEOPTASKSPECIFICATION_H

#include "rollback.h"
#include "taskspecification.h"

// A short file operation done synchronously in the GUI thread: the task has ended when execute()
// returns. doOp() records each change it made with addRollbackData().
class FastFileOpTaskSpecification : public TaskSpecification {
    Q_OBJECT
public:
    FastFileOpTaskSpecification(const QString& path, RollbackDataList* rollbackList, QObject* parent,
                                double weight);

    void execute() override;
    virtual bool doOp() = 0;

    void addRollbackData(const RollbackData& data);
    const QString& path() const { return m_Path; }

protected:
    RollbackDataList* m_RollbackList;
    QString m_Path;
};

#endif
