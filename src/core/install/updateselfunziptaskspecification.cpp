/*
 * Assembles the new updater inside the temporary directory before it is run. Plain files already
 * lie there as downloaded. Each packed entry becomes a subtask that unpacks it, or patches a copy
 * of the installed file, into the temporary tree under its target path. When the subtasks end,
 * subtasksDone makes the update program executable, writes its update.ini, and copies the running
 * updater's translations. No subtask receives a rollback log, as nothing outside the temporary
 * tree is written.
 */
#include "updateselfunziptaskspecification.h"

#include "configuration.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "updateinidata.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(QList<ReplaceData>* replaces,
                                                                   Configuration* configuration, QObject* parent,
                                                                   double weight)
    : ComposedTaskSpecification(2, weight, parent), m_Replaces(replaces), m_Configuration(configuration)
{
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    const QString temp = m_Configuration->m_TempDir;
    for (const ReplaceData& data : qAsConst(*m_Replaces)) {
        // Entries without targetPath are plain downloads, stored under their own name, so no work
        // is needed.
        if (data.targetPath.isEmpty())
            continue; // a plain file's download already lies at its place
        const QString relative = relativeTargetPath(data, QString());
        const bool hasPatch = !data.patchName.isEmpty();
        qDebug() << "Extracting updater file" << data.name << relative << (hasPatch ? "true" : "false");
        const QString newFile = temp + QLatin1Char('/') + relative;
        // The target path may name subfolders that the temporary tree does not have yet.
        QDir().mkpath(QFileInfo(newFile).absolutePath());
        if (hasPatch) {
            const QString oldCopy = newFile + QStringLiteral("_old");
            // QFile::copy does not overwrite an existing file, so a stale '_old' left by an
            // earlier run is removed first. Otherwise the patch would be applied to it instead of
            // the current installed file.
            QFile::remove(oldCopy);
            QFile::copy(m_Configuration->m_InstallDir + QLatin1Char('/') + relative, oldCopy);
            emit message(QStringLiteral("Patching %1").arg(relative));
            // The patch reads the '_old' copy, leaving the installed updater untouched while it
            // still runs.
            addSubTask(new FileTaskSpecification_patch(nullptr, oldCopy, temp + QLatin1Char('/') + data.patchName,
                                                       newFile, this, 1.0));
        } else {
            const QString packed = temp + QLatin1Char('/') + data.name;
            // The suffix is what follows the last dot of the download name; '_lzma2_' selects
            // lzma2, every other name zip.
            if (QFileInfo(data.name).suffix() == QLatin1String("_lzma2_"))
                addSubTask(new FileUnpackTaskSpecification_lzma2(nullptr, packed, newFile, this, 1.0, data.fileSize));
            else
                addSubTask(new FileUnpackTaskSpecification_zip(nullptr, packed, newFile, this, 1.0, data.fileSize));
        }
    }
    m_State = Running;
    startSubTasks();
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    // The new updater's program is expected at the top of the temporary tree under the name
    // 'update'; if it is absent, no permission change is attempted.
    const QString program = m_Configuration->m_TempDir + QStringLiteral("/update");
    const bool exists = QFileInfo::exists(program);
    qDebug() << "chmod +x" << program << (exists ? "true" : "false");
    if (exists) {
        // rwxr-xr-x: the new updater must not be writable by other users.
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                           QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther);
    }
    if (!UpdateIniData::modifyTempIni(m_Configuration->m_TempDir)) {
        qDebug() << "Failed to write temp update.ini";
        emit error(QStringLiteral(
            "Failed to write temp update.ini. The updater does not seem to have the required write permissions."));
        // The tree is incomplete: the main chain must fail, so no new updater is started from it.
        setFailed();
        return;
    }
    copyTranslations();
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::copyTranslations()
{
    const QDir source(QCoreApplication::applicationDirPath() + QStringLiteral("/translations"));
    const QString destination = m_Configuration->m_TempDir + QStringLiteral("/translations");
    // Only the updater's own translation files are copied, taken from beside the running program.
    const QStringList files = source.entryList({QStringLiteral("update_*.qm")}, QDir::Files, QDir::Unsorted);
    if (!QFileInfo(destination).isDir())
        QDir().mkdir(destination);
    for (const QString& name : files) {
        const QString from = source.filePath(name);
        const QString to = destination + QLatin1Char('/') + name;
        qDebug() << "Copying qm file" << from << to;
        // A translation already in the temporary tree is left alone, so one delivered by the
        // update wins over the running updater's copy.
        if (!QFileInfo::exists(to))
            QFile::copy(from, to);
    }
}

void UpdateSelfUnzipTaskSpecification::reset()
{
    // No rollback is needed: everything this task wrote lies in the temporary directory.
    clearSubTasks();
    TaskSpecification::reset();
}
