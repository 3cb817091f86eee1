/*
 * Applies an ensemble patch through binpatch::ApplyEnsemblePatch. FileTaskSpecification_patch
 * stores the source, patch and target paths, and createFunc hands them to a FileFuncPatch, whose
 * run() calls patchFile. The patch path is set in the constructor body, because the base
 * constructor takes only the source and the target.
 */
#include "filetaskspecification_patch.h"

#include "ensemble/ensemblepatch.h"

#include <QDebug>

FileFuncPatch::FileFuncPatch(const QString& srcFile, const QString& patchFile, const QString& dstFile)
    : SlowFileOpFunc(srcFile, dstFile, patchFile)
{
}

bool FileFuncPatch::run()
{
    return patchFile(m_SourcePath, m_PatchPath, m_TargetPath);
}

bool FileFuncPatch::patchFile(const QString& srcFile, const QString& patchFile, const QString& dstFile)
{
    // The three paths are passed as UTF-8 bytes.
    const int status = binpatch::ApplyEnsemblePatch(srcFile.toUtf8().constData(), patchFile.toUtf8().constData(),
                                                    dstFile.toUtf8().constData());
    qDebug() << "ApplyEnsemblePatch status =" << status << srcFile << patchFile << dstFile;
    // The named statuses only add a log line; they do not change the result.
    switch (status) {
    case 5:
        qDebug() << "Not an ensemble patch";
        break;
    case 6:
        qDebug() << "Wrong version patch";
        break;
    case 7:
        qDebug() << "Corrupt patch";
        break;
    case 20:
        qDebug() << "Stream error (likely out of memory or disk space)";
        break;
    case 25:
        qDebug() << "Disassembly failed (could be because of memory issues)";
        break;
    default:
        break;
    }
    // Only status 1 counts as success. Every other value fails the task, whether it is named above
    // or not.
    const bool ok = status == 1;
    qDebug() << "Patch result" << (ok ? "true" : "false");
    return ok;
}

FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList* rollback, const QString& srcFile,
                                                         const QString& patchFile, const QString& dstFile,
                                                         QObject* parent, double weight)
    : SlowFileOpSpecification(QStringLiteral("Could not patch '%1' to '%2'").arg(srcFile, dstFile), rollback,
                              srcFile, dstFile, parent, weight)
{
    m_PatchPath = patchFile;
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << srcFile << "patchFile:" << patchFile << "dstFile:" << dstFile;
}

ASyncFunc* FileTaskSpecification_patch::createFunc()
{
    return new FileFuncPatch(m_SourcePath, m_PatchPath, m_TargetPath);
}
