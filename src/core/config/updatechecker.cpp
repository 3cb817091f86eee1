#include "updatechecker.h"

#include "httpdownloader.h"
#include "versionsinfo.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QUrl>

int UpdateChecker::s_TimeoutMs = 30000;
int UpdateChecker::s_DeadlineMs = 60000;

UpdateChecker::UpdateChecker(QObject* parent) : QObject(parent)
{
}

QByteArray UpdateChecker::versionServerUrl()
{
    const QByteArray overridden = qgetenv("QC3_VERSION_URL");
    return overridden.isEmpty() ? QByteArrayLiteral(QC3_VERSION_SERVER_URL) : overridden;
}

void UpdateChecker::checkForUpdate()
{
    QNetworkRequest request(QUrl(QString::fromUtf8(versionServerUrl()), QUrl::TolerantMode));
    // A server that accepts the connection and never answers would otherwise stall the start forever.
    request.setTransferTimeout(s_TimeoutMs);
    auto* downloader = new HTTPDownloader(request, s_MaxAnswerBytes, s_DeadlineMs);
    connect(downloader, &HTTPDownloader::download_available, this, &UpdateChecker::on_updateCheckAvailable);
    downloader->start(QThread::InheritPriority);
}

void UpdateChecker::on_updateCheckAvailable(QByteArray updateData)
{
    UpdateVersions versions;
    quillcast::VersionsInfo info;
    if (quillcast::parseVersions(updateData.constData(), static_cast<std::size_t>(updateData.size()), &info) ==
        quillcast::ParseVersions_Ok) {
        for (const std::string& name : info.channelNames) {
            const quillcast::ChannelVersion& channel = info.channels.at(name);
            versions.insert(QString::fromStdString(name),
                            qMakePair(QString::number(channel.versionNumber),
                                      QString::fromStdString(channel.versionText)));
        }
    }
    emit update_available(versions);
    deleteLater();
}
