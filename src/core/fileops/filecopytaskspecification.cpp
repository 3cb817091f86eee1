/*
 * FileCopyTaskSpecification only builds a FileCopyFunc from its stored paths; the func's run()
 * does the copy through StagedFile::copyIntoPlace.
 */
#include "filecopytaskspecification.h"

#include "stagedfile.h"

#include <QDebug>
#include <QFile>

FileCopyFunc::FileCopyFunc(const QString& sourcePath, const QString& targetPath)
    : SlowFileOpFunc(sourcePath, targetPath)
{
}

bool FileCopyFunc::run()
{
    // The mode is the existing target's, else the source's, else 0644.
    const mode_t mode = StagedFile::replacementMode(m_TargetPath, StagedFile::replacementMode(m_SourcePath, 0644));
    const QString failure = StagedFile::copyIntoPlace(m_SourcePath, m_TargetPath, mode);
    qDebug() << "copy" << m_SourcePath << m_TargetPath << failure;
    // An empty failure string from copyIntoPlace means success.
    return failure.isEmpty();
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
