/*
 * Runs the download stage over the plan's list: an empty list finishes at once, otherwise the
 * folders the files need are made under the temporary directory, the planned sizes are summed and
 * the work item count is set to the list's length. createWorkItem builds one file task per index,
 * weighted by itemWeight. The same sum is reported as the total while downloads run.
 */
#include "downloadfilelisttaskspecification.h"

#include "configuration.h"
#include "downloadfiletaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(const QList<DownloadData>* downloads,
                                                                     QNetworkAccessManager* manager,
                                                                     Configuration* config, QObject* parent,
                                                                     double weight)
    : ComposedTaskSpecification(config->m_Streams, weight, parent),
      m_Downloads(downloads),
      m_Manager(manager),
      m_Config(config)
{
}

void DownloadFileListTaskSpecification::execute()
{
    if (m_Downloads->isEmpty()) {
        emit message("No downloads needed");
        setFinished();
        return;
    }
    // createDirectories has already reported the folder and set the task failed.
    if (!createDirectories())
        return;
    emit message("Downloading files");
    // Zeroed first so that a repeated execute does not add to an earlier sum.
    m_TotalSize = 0;
    for (const DownloadData& data : *m_Downloads)
        m_TotalSize += data.size;
    setWorkItemCount(m_Downloads->size());
    startSubTasks();
}

// Each file's share is its share of the bytes, so that the bar moves with the transfer.
double DownloadFileListTaskSpecification::itemWeight(int index) const
{
    // Sizes 300 and 100 give 0.75 and 0.25; when every size is 0, each of n files gets 1/n.
    return m_TotalSize > 0 ? static_cast<double>(m_Downloads->at(index).size) / static_cast<double>(m_TotalSize)
                           : 1.0 / m_Downloads->size();
}

TaskSpecification* DownloadFileListTaskSpecification::createWorkItem(int index)
{
    return new DownloadFileTaskSpecification(m_Downloads->at(index), m_Manager, m_Config, this, itemWeight(index));
}

bool DownloadFileListTaskSpecification::createDirectories()
{
    // QFileInfo("a.bin").path() is ".", and "lib/a.so" gives "lib": files at the top need no
    // mkpath.
    QSet<QString> made{QStringLiteral(".")};
    const QDir tempDir(m_Config->m_TempDir);
    for (const DownloadData& data : *m_Downloads) {
        const QString folder = QFileInfo(data.name).path();
        if (made.contains(folder))
            continue;
        // mkpath also makes missing parents; the set only spares repeated calls for a shared
        // folder.
        if (!tempDir.mkpath(folder)) {
            emit message(QString("Could not create dir %1").arg(tempDir.canonicalPath() + "/" + folder));
            setFailed();
            return false;
        }
        made.insert(folder);
    }
    return true;
}

void DownloadFileListTaskSpecification::getDownloadProgress(quint64& done, quint64& total, quint64& speed,
                                                            bool& downloading)
{
    ComposedTaskSpecification::getDownloadProgress(done, total, speed, downloading);
    total = m_TotalSize;
}

void DownloadFileListTaskSpecification::reset()
{
    // Sub-tasks left running until their deletion would go on writing into the temporary directory.
    ComposedTaskSpecification::reset();
    clearSubTasks();
    m_TotalSize = 0;
}
