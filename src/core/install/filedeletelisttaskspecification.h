#ifndef FILEDELETELISTTASKSPECIFICATION_H
#define FILEDELETELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;

// Carries out the product ini's deletions, one at a time; none of them can fail the update.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    FileDeleteListTaskSpecification(QList<DeleteData>* deletes, Configuration* configuration, QObject* parent,
                                    double weight);
    void execute() override;
    void reset() override;

private:
    QList<DeleteData>* m_Deletes;
    Configuration* m_Configuration;
};

#endif
