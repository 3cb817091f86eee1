#ifndef FILEUNPACKTASKSPECIFICATION_LZMA2_H
#define FILEUNPACKTASKSPECIFICATION_LZMA2_H

#include "slowfileopspecification.h"

// Unpacks the engine's LZMA2 container; the engine writes the target only once it is verified.
class FileUnpackFunc_lzma2 : public SlowFileOpFunc {
    Q_OBJECT
public:
    FileUnpackFunc_lzma2(const QString& sourcePath, const QString& targetPath, quint64 expectedSize = s_SizeUnknown,
                         quint64 maxSize = 0);
    bool run() override;
    // expectedSize s_SizeUnknown: the unpacked size is not known in advance; maxSize 0: nor bounded.
    static bool unpackFile(const QString& source, const QString& target, quint64 expectedSize = s_SizeUnknown,
                           quint64 maxSize = 0);

private:
    quint64 m_ExpectedSize;
    quint64 m_MaxSize;
};

class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification {
    Q_OBJECT
public:
    // A known unpacked size (from the product ini) keeps a container that claims more from being decoded.
    FileUnpackTaskSpecification_lzma2(RollbackDataList* rollback, const QString& source, const QString& target,
                                      QObject* parent, double weight,
                                      quint64 expectedSize = SlowFileOpFunc::s_SizeUnknown);
    ASyncFunc* createFunc() override;
    // For data of unknown size read before anything vouches for it: more than maxSize is refused.
    void setMaxSize(quint64 maxSize) { m_MaxSize = maxSize; }
    // Besides maxSize: no more than ratio times the container's own size, which real data stays
    // far below and a bomb exceeds.
    void setMaxExpansion(quint64 ratio) { m_MaxExpansion = ratio; }

private:
    quint64 m_ExpectedSize;
    quint64 m_MaxSize = 0;
    quint64 m_MaxExpansion = 0;
};

#endif
