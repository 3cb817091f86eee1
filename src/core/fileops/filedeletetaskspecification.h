#ifndef FILEDELETETASKSPECIFICATION_H
#define FILEDELETETASKSPECIFICATION_H

#include "fastfileoptaskspecification.h"

// Deletes a file or a directory; deletions are not recorded and cannot be undone.
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification {
    Q_OBJECT
public:
    FileDeleteTaskSpecification(bool failOnError, const QString& path, bool recursive, QObject* parent,
                                double weight);
    bool doOp() override;

private:
    bool m_FailOnError;
    bool m_Recursive;
};

#endif
