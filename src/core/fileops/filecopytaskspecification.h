#ifndef FILECOPYTASKSPECIFICATION_H
#define FILECOPYTASKSPECIFICATION_H

#include "slowfileopspecification.h"

// Copies a file into place: an existing target is replaced in one step, never overwritten in place.
class FileCopyFunc : public SlowFileOpFunc {
    Q_OBJECT
public:
    FileCopyFunc(const QString& sourcePath, const QString& targetPath);
    bool run() override;
};

class FileCopyTaskSpecification : public SlowFileOpSpecification {
    Q_OBJECT
public:
    FileCopyTaskSpecification(RollbackDataList* rollback, const QString& source, const QString& target,
                              QObject* parent, double weight);
    ASyncFunc* createFunc() override;
};

#endif
