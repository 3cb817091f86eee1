// One bounded GET in a thread of its own.
#include "httpdownloader.h"

#include "proxyfactory.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

HTTPDownloader::HTTPDownloader(const QNetworkRequest& request, const QString& proxySetting, qint64 maxBytes,
                               int deadlineMs)
    : m_Request(request), m_ProxySetting(proxySetting), m_MaxBytes(maxBytes), m_DeadlineMs(deadlineMs)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void HTTPDownloader::run()
{
    QNetworkAccessManager manager;
    // An invalid setting is the update engine's to report; until then the query goes direct.
    manager.setProxyFactory(new ProxyFactory(m_ProxySetting));
    // Direct: this object lives in the GUI thread, the reply must be read in this one.
    connect(&manager, &QNetworkAccessManager::finished, this, &HTTPDownloader::on_downloadFinished,
            Qt::DirectConnection);
    QNetworkReply* reply = manager.get(m_Request);
    // Read as it arrives, so that Qt's own buffer stays small and the size bound is checked early.
    reply->setReadBufferSize(64 * 1024);
    connect(
        reply, &QNetworkReply::readyRead, this, [this, reply] { readAvailable(reply); }, Qt::DirectConnection);
    // An idle time-out alone lets a server that drips a byte now and then hold the query forever.
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(
        &deadline, &QTimer::timeout, this,
        [this, reply] {
            m_Failed = true;
            reply->abort();
        },
        Qt::DirectConnection);
    deadline.start(m_DeadlineMs);
    exec();
}

void HTTPDownloader::readAvailable(QNetworkReply* reply)
{
    if (m_Failed)
        return;
    m_Body += reply->read(m_MaxBytes + 1 - m_Body.size());
    if (m_Body.size() > m_MaxBytes) {
        m_Failed = true;
        reply->abort();
    }
}

void HTTPDownloader::on_downloadFinished(QNetworkReply* reply)
{
    readAvailable(reply);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Redirects are followed by the request; an error status carries no answer.
    const bool ok = !m_Failed && reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
    emit download_available(ok ? m_Body : QByteArray());
    m_Body.clear();
    reply->deleteLater();
    quit();
}
