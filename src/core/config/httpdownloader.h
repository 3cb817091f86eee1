#ifndef HTTPDOWNLOADER_H
#define HTTPDOWNLOADER_H

#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>

class QNetworkReply;

// One GET in a thread of its own, with its own network access manager and the proxy update.ini or
// the environment names. Emits the body once (empty on any failure) and deletes itself when its
// thread has ended. The body is bounded in size and the whole exchange in time, so that a server can
// neither exhaust memory nor hold the caller forever.
class HTTPDownloader : public QThread {
    Q_OBJECT
public:
    HTTPDownloader(const QNetworkRequest& request, const QString& proxySetting, qint64 maxBytes, int deadlineMs);

signals:
    void download_available(QByteArray data);

protected:
    void run() override;

private slots:
    void on_downloadFinished(QNetworkReply* reply);

private:
    void readAvailable(QNetworkReply* reply);

    QNetworkRequest m_Request;
    QString m_ProxySetting;
    qint64 m_MaxBytes;
    int m_DeadlineMs;
    // Touched only by the download thread.
    QByteArray m_Body;
    bool m_Failed = false;
};

#endif
