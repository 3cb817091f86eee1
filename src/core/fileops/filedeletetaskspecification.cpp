/*
 * Deletes a path under the installation directory by moving it aside with
 * InstalledFileBackup::moveAside, then records a FILE_REPLACE rollback entry from the path to its
 * backup. The relative name builds the full path and also places the backup.
 */
#include "filedeletetaskspecification.h"

#include "configuration.h"
#include "installedfilebackup.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

FileDeleteTaskSpecification::FileDeleteTaskSpecification(Configuration* configuration, RollbackDataList* rollback,
                                                         const QString& relative, bool recursive, QObject* parent,
                                                         double weight)
    : FastFileOpTaskSpecification(QDir(configuration->m_InstallDir).filePath(relative), rollback, parent, weight),
      m_Configuration(configuration),
      m_Relative(relative),
      m_Recursive(recursive)
{
}

bool FileDeleteTaskSpecification::doOp()
{
    struct stat st;
    // lstat examines the entry itself. ENOENT means it is already gone, which counts as done. Any
    // other error fails the task.
    if (::lstat(QFile::encodeName(m_Path).constData(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        emit message(QStringLiteral("Could not delete '%1': %2").arg(m_Path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    // A symbolic link is removed as a link, never followed into what it points to.
    const bool directory = S_ISDIR(st.st_mode);
    // A non-empty directory with no recursive flag is kept, and the task still succeeds. Hidden
    // and System make dotfiles and special files count as content.
    if (directory && !m_Recursive && !QDir(m_Path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        emit message(QStringLiteral("Kept directory '%1': it is not empty").arg(m_Path));
        return true;
    }
    QString error;
    // An empty result means failure, with the reason in error.
    const QString backup = InstalledFileBackup::moveAside(*m_Configuration, m_Path, m_Relative, &error);
    qDebug() << "Delete" << m_Path << "kept as" << backup << error;
    if (backup.isEmpty()) {
        emit message(QStringLiteral("Could not delete '%1': %2").arg(m_Path, error));
        return false;
    }
    // On rollback, FILE_REPLACE from the backup puts the deleted entry back at m_Path.
    addRollbackData(RollbackData(FILE_REPLACE, m_Path, backup));
    if (directory)
        emit message((m_Recursive ? QStringLiteral("Recursively deleted directory '%1'")
                                  : QStringLiteral("Deleted directory '%1'"))
                         .arg(m_Path));
    else
        emit message(QStringLiteral("Deleted file '%1'").arg(m_Path));
    return true;
}
