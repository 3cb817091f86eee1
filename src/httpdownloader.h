#ifndef HTTPDOWNLOADER_H
#define HTTPDOWNLOADER_H

#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>

class QNetworkReply;

// One GET in a thread of its own, with its own network access manager. Emits the body once (empty
// on any failure) and deletes itself when its thread has ended.
class HTTPDownloader : public QThread {
    Q_OBJECT
public:
    explicit HTTPDownloader(const QNetworkRequest& request);

signals:
    void download_available(QByteArray data);

protected:
    void run() override;

private slots:
    void on_downloadFinished(QNetworkReply* reply);

private:
    QNetworkRequest m_Request;
};

#endif
