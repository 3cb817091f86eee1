#include "filecopytaskspecification.h"

#include <QDebug>
#include <QFile>

FileCopyFunc::FileCopyFunc(const QString& sourcePath, const QString& targetPath)
    : SlowFileOpFunc(sourcePath, targetPath)
{
}

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_SourcePath << m_TargetPath;
    // QFile::copy writes beside the target and renames, and fails when the target exists.
    return QFile::copy(m_SourcePath, m_TargetPath);
}

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList* rollback, const QString& source,
                                                     const QString& target, QObject* parent, double weight)
    : SlowFileOpSpecification(QStringLiteral("Could not copy '%1' to '%2'").arg(source, target), rollback, source,
                              target, parent, weight)
{
}

ASyncFunc* FileCopyTaskSpecification::createFunc()
{
    return new FileCopyFunc(m_SourcePath, m_TargetPath);
}
