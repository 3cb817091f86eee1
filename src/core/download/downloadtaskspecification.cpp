#include "downloadtaskspecification.h"

#include "configuration.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr qint64 kChunkSize = 4096;
constexpr int kStallPolls = 15;
constexpr int kMaxRetries = 4;
// What Qt may hold for us before it stops reading the socket: memory stays flat however fast the
// server sends and however busy the GUI thread is.
constexpr qint64 kReplyBufferSize = 1024 * 1024;

} // namespace

int DownloadTaskSpecification::s_RetryPauseMs = 1000;

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager* manager, const QString& remotePath,
                                                     int versionNr, const QString& localPath,
                                                     qint64 expectedSize, QObject* parent, double weight)
    : TaskSpecification(parent, weight),
      m_Manager(manager),
      m_RemotePath(remotePath),
      m_VersionNr(versionNr),
      m_LocalPath(localPath),
      m_File(localPath + QStringLiteral(".part")),
      m_RetryTimer(new QTimer(this)),
      m_BytesTotal(expectedSize),
      m_ExpectedSize(expectedSize)
{
    m_RetryTimer->setSingleShot(true);
    m_RetryTimer->setTimerType(Qt::PreciseTimer);
    connect(m_RetryTimer, &QTimer::timeout, this, &DownloadTaskSpecification::startDownload);
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    abortDownload();
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_RemotePath;
    emit message(QString("Downloading %1").arg(displayName()));
    m_State = Running;
    // Whatever stands under the final name is what this download replaces; it must not outlive a
    // failed attempt as if it were the download.
    QFile::remove(m_LocalPath);
    startDownload();
}

void DownloadTaskSpecification::startDownload()
{
    if (!m_File.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        emit error(QString("Unable to create file %1 for saving").arg(m_LocalPath));
        setFailed();
        return;
    }
    const QUrl url(Configuration::s_UpdateUrl + QString::number(m_VersionNr) + "/" + m_RemotePath,
                   QUrl::TolerantMode);
    qDebug() << "Requesting download of" << url;
    QNetworkRequest request(url);
    // The file as stored: Qt would otherwise inflate a compressed body on its own, without a bound.
    request.setRawHeader("Accept-Encoding", "identity");
    m_AttemptTime.start();
    m_Reply = m_Manager->get(request);
    if (!m_Reply) {
        m_File.close();
        m_File.remove();
        emit error("Download failed to initialize");
        setFailed();
        return;
    }
    m_Reply->setReadBufferSize(kReplyBufferSize);
    if (!m_Reply->isRunning()) {
        failAttempt(networkFailure());
        return;
    }
    connect(m_Reply, &QNetworkReply::downloadProgress, this, &DownloadTaskSpecification::onDownloadProgress);
    connect(m_Reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(m_Reply, &QNetworkReply::finished, this, &DownloadTaskSpecification::onDownloadFinished);
    connect(m_Reply, &QNetworkReply::metaDataChanged, this, &DownloadTaskSpecification::onMetaDataChanged);
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!m_Reply)
        return;
    const QVariant status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    if (status.toInt() != 200) {
        failAttempt(QString("%1 returned %2").arg(m_RemotePath).arg(status.toInt()));
        return;
    }
    // Qt chokes its progress signal to a few a second, and a small file may be over before the first.
    bool known = false;
    const qint64 length = m_Reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known)
        onDownloadProgress(0, length);
}

void DownloadTaskSpecification::onDownloadProgress(qint64, qint64 bytesTotal)
{
    if (bytesTotal < 1 || m_BytesTotal != -1)
        return;
    m_BytesTotal = bytesTotal;
    reportProgress();
}

void DownloadTaskSpecification::onReadyRead()
{
    readAvailable();
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!m_Reply)
        return;
    if (m_Reply->error() != QNetworkReply::NoError) {
        if (m_Reply->error() == QNetworkReply::AuthenticationRequiredError)
            m_Reply->close();
        failAttempt(networkFailure());
        return;
    }
    // A reply can end without its headers having been announced; only 200 carries the file.
    const int status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200) {
        failAttempt(QString("%1 returned %2").arg(m_RemotePath).arg(status));
        return;
    }
    if (!readAvailable())
        return;
    m_Reply->close();
    m_Reply->deleteLater();
    m_Reply = nullptr;
    const bool complete = m_File.flush() && m_File.error() == QFileDevice::NoError;
    m_File.close();
    if (!complete || std::rename(QFile::encodeName(m_File.fileName()).constData(),
                                 QFile::encodeName(m_LocalPath).constData()) != 0) {
        failAttempt(QString("Could not store %1: %2").arg(m_LocalPath, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    const bool exists = QFile::exists(m_LocalPath);
    qDebug() << "Download finished:" << m_RemotePath << m_LocalPath << (exists ? "true" : "false");
    if (!exists) {
        emit message(QString("Unable to download %1").arg(displayName()));
        setFailed();
        return;
    }
    emit message(QString("Downloading %1 finished").arg(displayName()));
    setFinished();
}

bool DownloadTaskSpecification::readAvailable()
{
    if (!m_Reply)
        return true;
    const qint64 limit = m_ExpectedSize >= 0 ? m_ExpectedSize : m_Limits.unknownSizeCap;
    char buffer[kChunkSize];
    while (m_Reply) {
        m_IdleTicks = 0;
        const qint64 available = m_Reply->bytesAvailable();
        if (available == 0)
            return true;
        const qint64 count = m_Reply->read(buffer, qMin(available, kChunkSize));
        if (count == 0)
            return true;
        if (count < 0) {
            failAttempt(m_Reply->errorString());
            return false;
        }
        if (static_cast<quint64>(count) > static_cast<quint64>(limit) - m_BytesReceived) {
            failAttempt(QString("%1 returned more data than expected").arg(m_RemotePath));
            return false;
        }
        const qint64 written = m_File.write(buffer, count);
        if (written < 0) {
            failAttempt(m_File.errorString());
            return false;
        }
        if (written != count) {
            failAttempt(QString("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                            .arg(m_File.fileName())
                            .arg(count)
                            .arg(written));
            return false;
        }
        m_BytesReceived += static_cast<quint64>(written);
        reportProgress();
    }
    return true;
}

void DownloadTaskSpecification::reportProgress()
{
    if (m_BytesTotal >= 1)
        setProgress(qMin(1.0, static_cast<double>(m_BytesReceived) / static_cast<double>(m_BytesTotal)));
}

bool DownloadTaskSpecification::tooSlow() const
{
    if (m_Limits.minBytesPerSecond <= 0)
        return false;
    const qint64 earned = static_cast<qint64>(m_BytesReceived * 1000 / static_cast<quint64>(m_Limits.minBytesPerSecond));
    return m_AttemptTime.elapsed() >= m_Limits.graceMs + earned;
}

void DownloadTaskSpecification::getDownloadProgress(quint64& done, quint64& total, quint64& speed,
                                                    bool& downloading)
{
    done = m_BytesReceived;
    total = m_BytesTotal < 0 ? 0 : static_cast<quint64>(m_BytesTotal);
    speed = m_BytesReceived - m_LastPolled;
    m_LastPolled = m_BytesReceived;
    downloading = false;
    if (m_State != Running || !m_Reply)
        return;
    const int idle = m_IdleTicks++;
    if (idle >= kStallPolls) {
        failAttempt(QString("file %1 timed out").arg(m_RemotePath));
        return;
    }
    if (tooSlow()) {
        qDebug() << "Download of" << m_RemotePath << "below" << m_Limits.minBytesPerSecond << "bytes per second";
        failAttempt(QString("file %1 timed out").arg(m_RemotePath));
        return;
    }
    downloading = true;
}

void DownloadTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (m_State != Running)
        return;
    abortDownload();
    setCanceled();
}

void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification*)
{
    if (m_Reply) {
        emit message(QString("Abort downloading %1").arg(displayName()));
        abortDownload();
    }
    setFailed();
}

void DownloadTaskSpecification::reset()
{
    abortDownload();
    m_Retries = 0;
    TaskSpecification::reset();
}

void DownloadTaskSpecification::failAttempt(const QString& reason)
{
    abortDownload();
    emit message(reason);
    if (m_Retries < kMaxRetries) {
        // A server that is briefly unreachable is waited for: 1, 2, 4, 8 s.
        m_RetryTimer->start(s_RetryPauseMs << m_Retries);
        ++m_Retries;
        return;
    }
    emit message(QString("Unable to download %1: %2").arg(displayName(), reason));
    setFailed();
}

// Qt's texts ("Connection refused") do not say where; the user needs the address to act on it.
QString DownloadTaskSpecification::networkFailure() const
{
    return QString("%1 (%2)").arg(m_Reply->errorString(), m_Reply->url().toString(QUrl::RemoveUserInfo));
}

void DownloadTaskSpecification::abortDownload()
{
    m_RetryTimer->stop();
    if (m_Reply) {
        disconnect(m_Reply, nullptr, this, nullptr);
        m_Reply->deleteLater();
        m_Reply = nullptr;
    }
    m_IdleTicks = 0;
    if (m_File.isOpen())
        m_File.close();
    m_File.remove();
    m_LastPolled = 0;
    m_BytesTotal = m_ExpectedSize;
    m_BytesReceived = 0;
    setProgress(0);
}
