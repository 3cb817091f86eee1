#ifndef DIRCREATETASKSPECIFICATION_H
#define DIRCREATETASKSPECIFICATION_H

#include "fastfileoptaskspecification.h"

// Creates a directory and its missing parents; every level created gets its own DIR_CREATE
// record, parents first, so that the undo removes children before their parents.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification {
    Q_OBJECT
public:
    DirCreateTaskSpecification(const QString& path, RollbackDataList* rollback, QObject* parent, double weight);
    bool doOp() override;

    static bool createDirectoryPath(FastFileOpTaskSpecification* task, const QString& path);
};

#endif
