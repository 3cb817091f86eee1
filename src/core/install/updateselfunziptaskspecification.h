#ifndef UPDATESELFUNZIPTASKSPECIFICATION_H
#define UPDATESELFUNZIPTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;

// Step one: completes the new updater in the temporary directory (unpacking or patching its
// packed files), then makes it runnable there: permissions, its update.ini, its translations.
// Nothing outside the temporary directory changes.
class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    UpdateSelfUnzipTaskSpecification(QList<ReplaceData>* replaces, Configuration* configuration, QObject* parent,
                                     double weight);

    void execute() override;
    void reset() override;
    void subtasksDone() override;
    void makeSubtasksAndStart();

private:
    void copyTranslations();

    QList<ReplaceData>* m_Replaces;
    Configuration* m_Configuration;
};

#endif
