#ifndef FILEREPLACELISTTASKSPECIFICATION_H
#define FILEREPLACELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "rollback.h"

class Configuration;

// Writes the new files into the installation: missing directories first, then the files, two at a
// time. When anything fails, every change of the whole stage is undone.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    FileReplaceListTaskSpecification(QList<ReplaceData>* replaces, QList<DeleteData>* deletes,
                                     Configuration* configuration, QObject* parent, double weight);

    void execute() override;
    void reset() override;
    void subtasksDone() override;

    int addDirectoryTasks();
    void addFileTasks(bool hasDirectoryTasks);

private:
    QList<ReplaceData>* m_Replaces;
    QList<DeleteData>* m_Deletes;
    RollbackDataList m_UpdateRollback;
    Configuration* m_Configuration;
};

#endif
