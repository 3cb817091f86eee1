#ifndef FILEREPLACELISTTASKSPECIFICATION_H
#define FILEREPLACELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "rollback.h"
#include "rollbackrun.h"

class Configuration;

// Writes the new files into the installation: missing directories first, then the files, two at a
// time, each change recorded in the session's rollback log. When anything fails, every change of
// the log is undone, off the window's thread, before the list ends.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    FileReplaceListTaskSpecification(QList<ReplaceData>* replaces, RollbackDataList* rollback,
                                     Configuration* configuration, QObject* parent, double weight);
    ~FileReplaceListTaskSpecification() override;

    void execute() override;
    void reset() override;
    void subtasksDone() override;

    int addDirectoryTasks();
    void addFileTasks(bool hasDirectoryTasks);
    double fileShare() const { return m_FileShare; }

protected:
    TaskSpecification* createWorkItem(int index) override;

private:
    void removeTemporaries(const QString& directory);

    QList<ReplaceData>* m_Replaces;
    RollbackDataList* m_UpdateRollback;
    Configuration* m_Configuration;
    double m_FileShare = 0.0;
    RollbackRun m_RollbackRun;
};

#endif
