#ifndef FILEDELETELISTTASKSPECIFICATION_H
#define FILEDELETELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "rollback.h"

class Configuration;

// Carries out the product ini's deletions, one at a time. Each is recorded in the session's
// rollback log; a deletion that fails fails the stage, and the session then undoes it all.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    FileDeleteListTaskSpecification(QList<DeleteData>* deletes, RollbackDataList* rollback,
                                    Configuration* configuration, QObject* parent, double weight);
    void execute() override;
    void reset() override;

private:
    QList<DeleteData>* m_Deletes;
    RollbackDataList* m_Rollback;
    Configuration* m_Configuration;
};

#endif
