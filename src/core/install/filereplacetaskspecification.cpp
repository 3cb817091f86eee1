/*
 * Installs a single planned file and owns its own rollback log. makeSubtasksAndStart first keeps
 * any installed file aside and records that in m_FileRollback, then queues a copy or an unpack or
 * patch, plus a signature check for packed results. Each of these writes into the same per-file
 * log. On success, subtasksDone moves that log into the session log and sets permissions. On
 * failure, reset, or destruction, only this file's own log is replayed, so one failed file does
 * not disturb the others.
 */
#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "installedfilebackup.h"
#include "makedownloadreplacelisttaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/statvfs.h>

namespace {

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// QFileInfo::exists follows links, so a dangling symlink reports false; isSymLink catches it, so a
// broken link still counts as occupying the path and is kept aside.
bool existsOrDangles(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceData& data, RollbackDataList* updateRollback,
                                                           Configuration* configuration, QObject* parent,
                                                           double weight)
    : ComposedTaskSpecification(1, weight, parent),
      m_Data(data),
      m_UpdateRollback(updateRollback),
      m_Configuration(configuration)
{
}

void FileReplaceTaskSpecification::execute()
{
    emit fileStarted(relativeTargetPath(m_Data, QString()));
    emit message(QStringLiteral("add/replace %1 (%2)")
                     .arg(relativeTargetPath(m_Data, QString()),
                          m_Data.patchName.isEmpty() ? QStringLiteral("whole file") : QStringLiteral("patch")));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString relative = relativeTargetPath(m_Data, QString());
    const QString source = QDir(m_Configuration->m_TempDir).filePath(m_Data.name);
    const QString destination = QDir(m_Configuration->m_InstallDir).filePath(relative);
    const QString patchFile = QDir(m_Configuration->m_TempDir).filePath(m_Data.patchName);
    // A non-empty targetPath marks a packed entry: the download is an archive or patch, and the
    // name it is installed under comes from targetPath.
    const bool packed = !m_Data.targetPath.isEmpty();
    const bool hasPatch = !m_Data.patchName.isEmpty();
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Data.name << " src:" << source << " dstFile:" << destination
             << " hasPatch:" << boolText(hasPatch) << " patchFile:" << patchFile;

    m_State = Running;
    QString kept;
    // The installed file must be recorded before any subtask runs, so that a failing first write
    // can still be undone.
    if (!keepInstalledFile(destination, relative, &kept)) {
        setFailed();
        return;
    }
    // A plain file is copied as is and carries the whole weight; nothing here checks its hash.
    if (!packed) {
        addSubTask(new FileCopyTaskSpecification(&m_FileRollback, source, destination, this, 1.0));
    } else {
        if (hasPatch) {
            // The kept link is the installed file as it was, whatever happens at the destination.
            addSubTask(new FileTaskSpecification_patch(&m_FileRollback, kept, patchFile, destination, this, 0.8));
        } else if (QFileInfo(source).suffix() == QLatin1String("_lzma2_")) {
            addSubTask(new FileUnpackTaskSpecification_lzma2(&m_FileRollback, source, destination, this, 0.8,
                                                             m_Data.fileSize));
        } else {
            addSubTask(new FileUnpackTaskSpecification_zip(&m_FileRollback, source, destination, this, 0.8,
                                                           m_Data.fileSize));
        }
        // Only the packed path checks the result against the product ini's fileSha512, because an
        // unpack or patch produces content the download hash does not cover.
        addSubTask(new CheckSignatureTaskSpecification(destination, m_Data.fileSha512, true, this, 0.2));
    }
    startSubTasks();
}

// Keeps the installed file (it stays in place until its replacement is renamed over it) and
// records how to bring it back, before any new content exists.
bool FileReplaceTaskSpecification::keepInstalledFile(const QString& destination, const QString& relative,
                                                     QString* kept)
{
    // Nothing at the destination means there is nothing to restore, and kept stays empty.
    if (!existsOrDangles(destination))
        return true;
    const QFileInfo info(destination);
    // A symlink pointing at a directory passes this test and is kept aside like a file.
    if (info.isDir() && !info.isSymLink()) {
        // Whatever the user keeps in it would go with the backup once the session ends.
        emit message(QStringLiteral("Could not replace '%1': a directory is in its place").arg(destination));
        return false;
    }
    QString error;
    *kept = InstalledFileBackup::keep(*m_Configuration, destination, relative, &error);
    qDebug() << "Keep installed file" << destination << "as" << *kept << error;
    if (kept->isEmpty()) {
        emit message(QStringLiteral("Could not keep '%1' aside: %2").arg(destination, error));
        return false;
    }
    // The FILE_REPLACE entry pairs the destination with its kept copy, which the rollback uses to
    // put the installed file back.
    m_FileRollback.append(RollbackData(FILE_REPLACE, destination, *kept));
    return true;
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (subTasksResult() == Finished) {
        // Success moves this file's entries into the session log, so a later failure elsewhere
        // still undoes this file. The executable check runs after that move.
        m_UpdateRollback->addAll(m_FileRollback);
        makeSingleFileExecutable(QDir(m_Configuration->m_InstallDir).filePath(relativeTargetPath(m_Data, QString())),
                                 m_Data.executable);
    } else {
        reportMissingSpace();
        // A failed file rolls back only its own entries and reports to this task; the session log
        // never sees them.
        m_FileRollback.rollback(this);
    }
    ComposedTaskSpecification::subtasksDone();
}

FileReplaceTaskSpecification::~FileReplaceTaskSpecification()
{
    // The work in the pool ends first, so that nothing is renamed into place after the rollback.
    clearSubTasks();
    m_FileRollback.rollback(nullptr);
}

// A write that failed for want of space says so, with the folder and how much more it needs.
void FileReplaceTaskSpecification::reportMissingSpace()
{
    const QString destination = QDir(m_Configuration->m_InstallDir).filePath(relativeTargetPath(m_Data, QString()));
    const QString folder = QFileInfo(destination).absolutePath();
    // For a plain file the need is the downloaded file's size on disk. For a packed one it is the
    // unpacked size signed in the ini.
    const quint64 needed = m_Data.targetPath.isEmpty()
        ? quint64(QFileInfo(QDir(m_Configuration->m_TempDir).filePath(m_Data.name)).size())
        : m_Data.fileSize;
    struct statvfs fs;
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return;
    // Free space is taken as blocks available to unprivileged users times the fragment size: 1000
    // blocks of 4096 bytes give 4,096,000 bytes. A need of 5,000,000 then reports 904,000 more. If
    // statvfs fails, nothing is reported.
    const quint64 available = quint64(fs.f_bavail) * fs.f_frsize;
    if (available >= needed)
        return;
    emit message(QStringLiteral("No space left on device: '%1' needs %2 more bytes for '%3'")
                     .arg(folder)
                     .arg(needed - available)
                     .arg(destination));
}

void FileReplaceTaskSpecification::reset()
{
    // Subtasks are cleared before the rollback, the same order the destructor keeps.
    clearSubTasks();
    m_FileRollback.rollback(this);
    TaskSpecification::reset();
}

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString& path, bool listed)
{
    static const QStringList executableNames{
        QStringLiteral("qc3client_linux_x86"), QStringLiteral("qc3client_linux_amd64"),
        QStringLiteral("qc3client_runscript.sh"), QStringLiteral("update"), QStringLiteral("fault_report"),
        QStringLiteral("bundle_inst"), QStringLiteral("QtWebEngineProcess")};
    static const QStringList executableSuffixes{QStringLiteral("so"), QStringLiteral("so.0"), QStringLiteral("so.1"),
                                                QStringLiteral("so.4"), QStringLiteral("so.5")};
    const QFileInfo info(path);
    qDebug() << "Executable check" << path << info.fileName() << info.completeSuffix();
    // completeSuffix is everything after the first dot, so 'libx.so.5' matches 'so.5' while
    // 'libx.so.5.2' gives 'so.5.2' and matches nothing. A file that is listed, named, or suffixed
    // gets the mode; any other file keeps what its writer set.
    if (!listed && !executableNames.contains(info.fileName()) && !executableSuffixes.contains(info.completeSuffix()))
        return;
    // Never writable by others: a program anyone can replace hands the client to any local user.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
    qDebug() << "Set executable flag on" << path;
}
