#include "filedeletetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool failOnError, const QString& path, bool recursive,
                                                         QObject* parent, double weight)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight), m_FailOnError(failOnError), m_Recursive(recursive)
{
}

bool FileDeleteTaskSpecification::doOp()
{
    const QFileInfo info(m_Path);
    // A symbolic link is removed as a link, never followed into what it points to.
    const bool directory = info.isDir() && !info.isSymLink();
    bool ok = false;
    if (directory && m_Recursive) {
        ok = QDir(m_Path).removeRecursively();
        qDebug() << "Recursively deleted directory" << m_Path << boolText(ok);
        if (ok)
            emit message(QStringLiteral("Recursively deleted directory '%1'").arg(m_Path));
    } else if (directory) {
        ok = QDir().rmpath(m_Path);
        qDebug() << "Deleted directory" << m_Path << boolText(ok);
        if (ok)
            emit message(QStringLiteral("Deleted directory '%1'").arg(m_Path));
    } else {
        ok = QFile::remove(m_Path);
        qDebug() << "Deleted file" << m_Path << boolText(ok);
        if (ok)
            emit message(QStringLiteral("Deleted file '%1'").arg(m_Path));
    }
    if (ok)
        return true;
    if (!m_FailOnError)
        return true;
    emit message(QStringLiteral("Could not delete '%1'").arg(m_Path));
    return false;
}
