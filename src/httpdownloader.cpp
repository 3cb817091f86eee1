#include "httpdownloader.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

HTTPDownloader::HTTPDownloader(const QNetworkRequest& request) : m_Request(request)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void HTTPDownloader::run()
{
    QNetworkAccessManager manager;
    // Direct: this object lives in the GUI thread, the reply must be read in this one.
    connect(&manager, &QNetworkAccessManager::finished, this, &HTTPDownloader::on_downloadFinished,
            Qt::DirectConnection);
    manager.get(m_Request);
    exec();
}

void HTTPDownloader::on_downloadFinished(QNetworkReply* reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Redirects are not followed; like error statuses they carry no answer.
    const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
    emit download_available(ok ? reply->readAll() : QByteArray());
    reply->deleteLater();
    quit();
}
