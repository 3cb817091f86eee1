#ifndef FILEUNPACKTASKSPECIFICATION_ZIP_H
#define FILEUNPACKTASKSPECIFICATION_ZIP_H

#include "slowfileopspecification.h"

// Inflates a gzip file. The result is written beside the target and renamed into place only when
// the whole stream inflated, so a failed unpack leaves the target exactly as it was.
class FileUnpackFunc_Zip : public SlowFileOpFunc {
    Q_OBJECT
public:
    FileUnpackFunc_Zip(const QString& sourcePath, const QString& targetPath, quint64 expectedSize = s_SizeUnknown);
    bool run() override;

private:
    quint64 m_ExpectedSize;
};

class FileUnpackTaskSpecification_zip : public SlowFileOpSpecification {
    Q_OBJECT
public:
    // A known unpacked size (from the product ini) bounds what is written, and the result must have
    // exactly that size: a small gzip bomb cannot fill the disk, also behind a size of 0.
    FileUnpackTaskSpecification_zip(RollbackDataList* rollback, const QString& source, const QString& target,
                                    QObject* parent, double weight, quint64 expectedSize = SlowFileOpFunc::s_SizeUnknown);
    ASyncFunc* createFunc() override;

private:
    quint64 m_ExpectedSize;
};

#endif
