#ifndef MAINTASKSPECIFICATION_H
#define MAINTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "rollback.h"
#include "rollbackrun.h"

class Configuration;
class QNetworkAccessManager;

// The root of an update's task tree: its stages, strictly one after another. Step one ends by
// assembling the new updater in the temporary directory; step two replaces the client's files.
class MainTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    MainTaskSpecification(QNetworkAccessManager* manager, Configuration* configuration, QObject* parent,
                          double weight);
    ~MainTaskSpecification() override;

    void execute() override;
    void reset() override;
    void subtasksDone() override;
    void makeSubtasksAndStart();

private:
    void rollBack(QObject* messageTarget);
    void endJournal(bool restored, QObject* messageTarget);
    QNetworkAccessManager* m_Manager;
    Configuration* m_Configuration;
    DownloadReplaceLists m_Lists;
    // Every change to the installation until the session ends, so that a failure in any later
    // stage undoes them all.
    RollbackDataList m_Rollback;
    RollbackRun m_RollbackRun;
};

#endif
