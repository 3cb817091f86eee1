#ifndef FILEDELETETASKSPECIFICATION_H
#define FILEDELETETASKSPECIFICATION_H

#include "fastfileoptaskspecification.h"

class Configuration;

// Removes an installed file or directory by moving it aside and records how to bring it back, so
// that a failure later in the session restores it. Only "already gone" counts as done without
// removing anything; a directory kept because it is not empty and not to be removed recursively
// stays with a message. Anything else that stops the removal fails the task.
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification {
    Q_OBJECT
public:
    FileDeleteTaskSpecification(Configuration* configuration, RollbackDataList* rollback, const QString& relative,
                                bool recursive, QObject* parent, double weight);
    bool doOp() override;

private:
    Configuration* m_Configuration;
    QString m_Relative;
    bool m_Recursive;
};

#endif
