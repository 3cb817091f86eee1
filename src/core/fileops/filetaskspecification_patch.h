#ifndef FILETASKSPECIFICATION_PATCH_H
#define FILETASKSPECIFICATION_PATCH_H

#include "slowfileopspecification.h"

// Rebuilds a new version of a file from the old one and an ensemble patch.
class FileFuncPatch : public SlowFileOpFunc {
    Q_OBJECT
public:
    FileFuncPatch(const QString& srcFile, const QString& patchFile, const QString& dstFile);
    bool run() override;
    static bool patchFile(const QString& srcFile, const QString& patchFile, const QString& dstFile);
};

class FileTaskSpecification_patch : public SlowFileOpSpecification {
    Q_OBJECT
public:
    FileTaskSpecification_patch(RollbackDataList* rollback, const QString& srcFile, const QString& patchFile,
                                const QString& dstFile, QObject* parent, double weight);
    ASyncFunc* createFunc() override;
};

#endif
