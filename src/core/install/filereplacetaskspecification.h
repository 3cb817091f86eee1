#ifndef FILEREPLACETASKSPECIFICATION_H
#define FILEREPLACETASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "rollback.h"

class Configuration;

// Installs one file of the plan: copies, unpacks or patches it into the installation and checks
// packed results against the product ini. An installed file it replaces is kept aside first, so a
// failure brings it back byte for byte.
class FileReplaceTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    FileReplaceTaskSpecification(const ReplaceData& data, RollbackDataList* updateRollback,
                                 Configuration* configuration, QObject* parent, double weight);
    ~FileReplaceTaskSpecification() override;

    void execute() override;
    void reset() override;
    void subtasksDone() override;
    void makeSubtasksAndStart();

    // Files the product ini lists as executable, and program files by name or library suffix (for
    // trees without that list), get rwxr-xr-x.
    static void makeSingleFileExecutable(const QString& path, bool listed = false);

private:
    void reportMissingSpace();
    bool keepInstalledFile(const QString& destination, const QString& relative, QString* kept);

    ReplaceData m_Data;
    RollbackDataList* m_UpdateRollback;
    RollbackDataList m_FileRollback;
    Configuration* m_Configuration;
};

#endif
