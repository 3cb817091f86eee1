// Fetches one file of the update file server into a local file, resuming and retrying.
#include "downloadtaskspecification.h"

#include "configuration.h"
#include "serveraddress.h"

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
constexpr int kMaxRetries = 4;
// An attempt that added this much to the partial file is progress, not a failure to count: a line
// that drops every minute still brings a large file, while a server that sends a few bytes a
// connection still runs out of attempts.
constexpr quint64 kProgressBytes = 1024 * 1024;
// What Qt may hold for us before it stops reading the socket: memory stays flat however fast the
// server sends and however busy the GUI thread is. It is also about what a connection that breaks
// loses (Qt drops what it has not handed over), which a resumed transfer fetches again: at 1 MiB a
// 64 MiB file cut every 8 MiB cost up to 1.09 times its size, at 256 KiB 1.02, at the same speed.
constexpr qint64 kReplyBufferSize = 256 * 1024;
// ETags and HTTP dates are short; a longer one is not kept.
constexpr int kMaxValidatorBytes = 256;

} // namespace

int DownloadTaskSpecification::s_RetryPauseMs = 1000;
int DownloadTaskSpecification::s_TickMs = 1000;

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager* manager, const QString& remotePath,
                                                     int versionNr, const QString& localPath, qint64 expectedSize,
                                                     QObject* parent, double weight)
    : TaskSpecification(parent, weight), m_Manager(manager), m_RemotePath(remotePath), m_VersionNr(versionNr),
      m_LocalPath(localPath), m_File(localPath + QStringLiteral(".part")), m_RetryTimer(new QTimer(this)),
      m_Tick(new QTimer(this)), m_BytesTotal(expectedSize), m_ExpectedSize(expectedSize)
{
    m_RetryTimer->setSingleShot(true);
    m_RetryTimer->setTimerType(Qt::PreciseTimer);
    connect(m_RetryTimer, &QTimer::timeout, this, &DownloadTaskSpecification::startDownload);
    connect(m_Tick, &QTimer::timeout, this, &DownloadTaskSpecification::onTick);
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
    // The rest of what an earlier attempt (or a killed run) received, where the server can say
    // that its file is still the same one.
    if (m_Validator.isEmpty())
        m_Validator = readValidator();
    const qint64 have = m_Validator.isEmpty() ? 0 : m_File.size();
    m_ResumeFrom = have > 0 && (m_ExpectedSize < 0 || have < m_ExpectedSize) ? have : 0;
    QUrl url = ServerAddress::of(Configuration::s_UpdateUrl, QString::number(m_VersionNr) + "/" + m_RemotePath);
    if (!url.isValid()) {
        // No later attempt can do better.
        emit message(
            QString("Unable to download %1: %2 is no valid address")
                .arg(displayName(), Configuration::s_UpdateUrl + QString::number(m_VersionNr) + "/" + m_RemotePath));
        abortDownload();
        setFailed();
        return;
    }
    if (m_ResumeFrom > 0 && m_ResumeUrl.isValid())
        url = m_ResumeUrl;
    const QIODevice::OpenMode mode = m_ResumeFrom > 0 ? QIODevice::Append : QIODevice::Truncate;
    if (!m_File.open(QIODevice::WriteOnly | mode)) {
        emit error(QString("Unable to create file %1 for saving").arg(m_LocalPath));
        setFailed();
        return;
    }
    m_BytesReceived = static_cast<quint64>(m_ResumeFrom);
    qDebug() << "Requesting download of" << url;
    QNetworkRequest request = ServerAddress::request(url);
    if (m_ResumeFrom > 0) {
        qDebug() << "Resuming" << m_RemotePath << "at" << m_ResumeFrom;
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_ResumeFrom) + "-");
        request.setRawHeader("If-Range", m_Validator);
    }
    m_AttemptTime.start();
    m_SinceData.start();
    m_SinceTick.start();
    m_BytesAtTick = m_BytesReceived;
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
    connect(m_Reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
    connect(m_Reply, &QNetworkReply::finished, this, &DownloadTaskSpecification::onDownloadFinished);
    connect(m_Reply, &QNetworkReply::metaDataChanged, this, &DownloadTaskSpecification::onMetaDataChanged);
    m_Tick->start(s_TickMs);
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!m_Reply)
        return;
    const QVariant status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    // A redirect Qt follows has no body for us; one it does not follow ends the reply in error, or
    // with its status, which the end of the reply reports.
    if (status.toInt() / 100 == 3)
        return;
    bool known = false;
    qint64 length = m_Reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (status.toInt() == 206 && m_ResumeFrom > 0) {
        // Only the very range asked for is appended; anything else starts over at the next attempt.
        const QByteArray range = m_Reply->rawHeader("Content-Range");
        if (!range.startsWith("bytes " + QByteArray::number(m_ResumeFrom) + "-")) {
            forgetPartialFile();
            failAttempt(QString("%1 returned another range than asked for").arg(m_RemotePath));
            return;
        }
        length += m_ResumeFrom;
        m_ResumeUrl = m_Reply->url();
    } else if (status.toInt() == 200) {
        // The whole file, because the server has no ranges or its file changed.
        if (m_ResumeFrom > 0) {
            qDebug() << "Starting" << m_RemotePath << "over: the server sent the whole file";
            m_ResumeFrom = 0;
            m_BytesReceived = 0;
            if (!m_File.resize(0)) {
                failAttempt(m_File.errorString());
                return;
            }
        }
        rememberValidator();
        // Where the rest is asked for: the redirect's address, not the one that redirected.
        m_ResumeUrl = m_Reply->url();
    } else {
        // A range the server cannot satisfy is past its file: what we have is of no use.
        if (status.toInt() == 416 && m_ResumeFrom > 0)
            forgetPartialFile();
        // The address that served the beginning may be gone; the next attempt starts where we began.
        m_ResumeUrl.clear();
        failAttempt(QString("%1 returned %2").arg(m_RemotePath).arg(status.toInt()));
        return;
    }
    // The size comes from the answer that carries the file: Qt's progress signal also reports the
    // bodies of redirects, and the length of a range where the file's is needed.
    if (known)
        onDownloadProgress(0, length);
}

// What identifies the server's file (its ETag, else its modification time), kept beside the
// partial file so that a later attempt, also of a later run, asks for the rest of the same file.
void DownloadTaskSpecification::rememberValidator()
{
    QByteArray validator = m_Reply->rawHeader("ETag");
    if (validator.isEmpty() || validator.startsWith("W/"))
        validator = m_Reply->rawHeader("Last-Modified");
    m_Validator = validator.size() <= kMaxValidatorBytes ? validator : QByteArray();
    QFile file(validatorPath());
    if (m_Validator.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(m_Validator) != m_Validator.size())
        file.remove();
}

QByteArray DownloadTaskSpecification::readValidator() const
{
    QFile file(validatorPath());
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray validator = file.read(kMaxValidatorBytes + 1);
    return validator.size() <= kMaxValidatorBytes && !validator.contains('\n') ? validator : QByteArray();
}

QString DownloadTaskSpecification::validatorPath() const
{
    return m_File.fileName() + QStringLiteral(".validator");
}

void DownloadTaskSpecification::forgetPartialFile()
{
    if (m_File.isOpen())
        m_File.close();
    m_File.remove();
    QFile::remove(validatorPath());
    m_Validator.clear();
    m_ResumeUrl.clear();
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
        // What arrived before the connection broke is kept for the next attempt to resume from.
        const int status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if ((status == 200 || (status == 206 && m_ResumeFrom > 0)) && !readAvailable())
            return;
        if (m_Reply->error() == QNetworkReply::AuthenticationRequiredError)
            m_Reply->close();
        failAttempt(networkFailure());
        return;
    }
    // A reply can end without its headers having been announced; only 200, or the 206 of a resumed
    // transfer, carries the file.
    const int status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200 && !(status == 206 && m_ResumeFrom > 0)) {
        m_ResumeUrl.clear();
        failAttempt(QString("%1 returned %2").arg(m_RemotePath).arg(status));
        return;
    }
    if (!readAvailable())
        return;
    // A connection that closes early may end the reply without an error; fewer bytes than the
    // answer announced are an attempt cut short, whose rest the next attempt asks for.
    if (m_BytesTotal > 0 && m_BytesReceived < static_cast<quint64>(m_BytesTotal)) {
        failAttempt(QString("%1 ended after %2 of %3 bytes").arg(m_RemotePath).arg(m_BytesReceived).arg(m_BytesTotal));
        return;
    }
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
    QFile::remove(validatorPath());
    m_Validator.clear();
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
        m_SinceData.start();
        if (static_cast<quint64>(count) > static_cast<quint64>(limit) - m_BytesReceived) {
            // The server's file is not the one expected: nothing of it is worth resuming.
            forgetPartialFile();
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
    // Only this attempt's bytes count: what earlier ones brought says nothing of this connection.
    const quint64 attemptBytes = m_BytesReceived - qMin(m_BytesReceived, static_cast<quint64>(m_ResumeFrom));
    const qint64 earned = static_cast<qint64>(attemptBytes * 1000 / static_cast<quint64>(m_Limits.minBytesPerSecond));
    return m_AttemptTime.elapsed() >= m_Limits.graceMs + earned;
}

void DownloadTaskSpecification::getDownloadProgress(quint64& done, quint64& total, quint64& speed,
                                                    bool& downloading)
{
    done = m_BytesReceived;
    total = m_BytesTotal < 0 ? 0 : static_cast<quint64>(m_BytesTotal);
    speed = m_Speed;
    downloading = m_State == Running && m_Reply;
}

// The transfer's own judgement of whether it still lives; nobody needs to watch it for it to end.
void DownloadTaskSpecification::onTick()
{
    if (!m_Reply)
        return;
    const qint64 elapsed = qMax<qint64>(1, m_SinceTick.restart());
    // A resumed transfer that starts over drops what it had: no bytes came in that tick.
    m_Speed = m_BytesReceived > m_BytesAtTick ? (m_BytesReceived - m_BytesAtTick) * 1000 / static_cast<quint64>(elapsed)
                                              : 0;
    m_BytesAtTick = m_BytesReceived;
    if (m_SinceData.elapsed() >= m_Limits.idleMs) {
        failAttempt(QString("file %1 timed out").arg(m_RemotePath));
        return;
    }
    if (tooSlow()) {
        qDebug() << "Download of" << m_RemotePath << "below" << m_Limits.minBytesPerSecond << "bytes per second";
        failAttempt(QString("file %1 timed out").arg(m_RemotePath));
    }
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
    // Only bytes the next attempt resumes after count.
    const bool progressed = !m_Validator.isEmpty()
                            && m_BytesReceived >= static_cast<quint64>(m_ResumeFrom) + kProgressBytes
                            && (m_ExpectedSize < 0 || m_BytesReceived < static_cast<quint64>(m_ExpectedSize));
    // What arrived stays for the next attempt, which asks for the rest.
    stopTransfer();
    emit message(reason);
    if (progressed) {
        // A connection that broke after bringing a good piece is most likely to bring the next one.
        m_Retries = 0;
        m_RetryTimer->start(0);
        return;
    }
    if (m_Retries < kMaxRetries) {
        // A server that is briefly unreachable is waited for: 1, 2, 4, 8 s.
        m_RetryTimer->start(s_RetryPauseMs << m_Retries);
        ++m_Retries;
        return;
    }
    emit message(QString("Unable to download %1: %2").arg(displayName(), reason));
    abortDownload();
    setFailed();
}

// Qt's texts ("Connection refused") do not say where; the user needs the address to act on it.
QString DownloadTaskSpecification::networkFailure() const
{
    return QString("%1 (%2)").arg(m_Reply->errorString(), m_Reply->url().toString(QUrl::RemoveUserInfo));
}

void DownloadTaskSpecification::stopTransfer()
{
    m_RetryTimer->stop();
    m_Tick->stop();
    m_Speed = 0;
    if (m_Reply) {
        disconnect(m_Reply, nullptr, this, nullptr);
        m_Reply->deleteLater();
        m_Reply = nullptr;
    }
    if (m_File.isOpen()) {
        m_File.flush();
        m_File.close();
    }
    m_BytesTotal = m_ExpectedSize;
    if (!m_Validator.isEmpty())
        return;
    // Nothing to resume from: the next attempt starts at the first byte.
    m_File.remove();
    m_BytesReceived = 0;
    setProgress(0);
}

void DownloadTaskSpecification::abortDownload()
{
    stopTransfer();
    forgetPartialFile();
    m_BytesReceived = 0;
    setProgress(0);
}
