#include "downloadfiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"

#include <QFile>

#include <limits>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadData& data,
                                                             QNetworkAccessManager* manager, Configuration* config,
                                                             QObject* parent, double weight)
    : ComposedTaskSpecification(1, weight, parent), m_Data(data), m_Manager(manager), m_Config(config)
{
}

QString DownloadFileTaskSpecification::localPath() const
{
    return m_Config->m_TempDir + "/" + m_Data.name;
}

void DownloadFileTaskSpecification::execute()
{
    // A size beyond what a signed 64-bit count holds is no size any server can send.
    const qint64 expectedSize = m_Data.size > static_cast<quint64>(std::numeric_limits<qint64>::max())
                                    ? std::numeric_limits<qint64>::max()
                                    : static_cast<qint64>(m_Data.size);
    m_Download = new DownloadTaskSpecification(m_Manager, m_Data.section + "/" + m_Data.name,
                                               m_Config->m_VersionNr, localPath(), expectedSize, this, 0.95);
    const QString displayName =
        m_Data.installedPath.isEmpty()
            ? QString()
            : QString("%1 (%2)").arg(m_Data.installedPath, m_Data.patch ? "patch" : "whole file");
    if (!displayName.isEmpty())
        m_Download->setDisplayName(displayName);
    addSubTask(m_Download);
    if (!m_Data.installedPath.isEmpty())
        emit fileStarted(m_Data.installedPath);
    // The bytes are the time; the check of a downloaded file is quick beside them.
    auto* check = new CheckSignatureTaskSpecification(localPath(), m_Data.sha512, true, this, 0.05);
    if (!displayName.isEmpty())
        check->setDisplayName(displayName);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &DownloadFileTaskSpecification::onSigCheckDone);
    addSubTask(check);
    startSubTasks();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification*)
{
    if (!pass)
        QFile::remove(localPath());
}

void DownloadFileTaskSpecification::reset()
{
    // Sub-tasks left running until their deletion would go on writing into the temporary directory.
    ComposedTaskSpecification::reset();
    clearSubTasks();
    m_Download = nullptr;
}
