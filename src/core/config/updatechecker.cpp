#include "updatechecker.h"

#include "crypt_exception.h"
#include "httpdownloader.h"
#include "rsahelper.h"
#include "serveraddress.h"
#include "updateinidata.h"
#include "versionsinfo.h"

#include <QDateTime>
#include <QDebug>
#include <QNetworkRequest>

namespace {

// A signature is as long as the key's modulus, which the key buffer bounds.
constexpr qint64 kMaxSignatureBytes = static_cast<qint64>(crypt_public_key_capacity);

QString utcTime(qint64 secondsSinceEpoch)
{
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::UTC).toString(Qt::ISODate);
}

bool verifiesWithEmbeddedKey(const QByteArray& message, const QByteArray& signature)
{
    try {
        return crypt_verify_with_embedded_keys(
            reinterpret_cast<const unsigned char*>(message.constData()), static_cast<std::size_t>(message.size()),
            reinterpret_cast<const unsigned char*>(signature.constData()), static_cast<std::size_t>(signature.size()));
    } catch (const crypt_exception& e) {
        qDebug() << "Version answer signature check failed, caught exception" << e.what();
        return false;
    }
}

} // namespace

int UpdateChecker::s_TimeoutMs = 30000;
int UpdateChecker::s_DeadlineMs = 60000;
bool UpdateChecker::s_RequireSignedVersions = false;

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
    m_RequireSigned = s_RequireSignedVersions;
    const QUrl answer(QString::fromUtf8(versionServerUrl()), QUrl::TolerantMode);
    startDownload(answer, s_MaxAnswerBytes, &UpdateChecker::on_updateCheckAvailable);
    if (m_RequireSigned)
        startDownload(ServerAddress::withSuffix(answer, QStringLiteral(".sig")), kMaxSignatureBytes,
                      &UpdateChecker::on_signatureAvailable);
}

void UpdateChecker::startDownload(const QUrl& url, qint64 maxBytes, void (UpdateChecker::*slot)(QByteArray))
{
    QNetworkRequest request = ServerAddress::request(url);
    // A server that accepts the connection and never answers would otherwise stall the start forever.
    request.setTransferTimeout(s_TimeoutMs);
    auto* downloader = new HTTPDownloader(request, m_ProxySetting, maxBytes, s_DeadlineMs);
    connect(downloader, &HTTPDownloader::download_available, this, slot);
    ++m_Pending;
    downloader->start(QThread::InheritPriority);
}

void UpdateChecker::on_updateCheckAvailable(QByteArray updateData)
{
    m_Answer = updateData;
    answerWhenComplete();
}

void UpdateChecker::on_signatureAvailable(QByteArray signature)
{
    m_Signature = signature;
    answerWhenComplete();
}

void UpdateChecker::answerWhenComplete()
{
    if (--m_Pending > 0)
        return;
    UpdateVersions versions;
    quillcast::VersionsInfo info;
    if (quillcast::parseVersions(m_Answer.constData(), static_cast<std::size_t>(m_Answer.size()), &info)
        == quillcast::ParseVersions_Ok) {
        if (m_RequireSigned) {
            const QString refusal = refusalOf(m_Answer, info);
            if (!refusal.isEmpty()) {
                qDebug() << "Version answer refused:" << refusal;
                emit update_refused(refusal);
                deleteLater();
                return;
            }
            // A record far ahead of the clock is replaced by the genuine time.
            if (info.issued > acceptedIssued(QDateTime::currentSecsSinceEpoch()))
                UpdateIniData::recordAcceptedAnswer(info.issued);
        }
        for (const std::string& name : info.channelNames) {
            const quillcast::ChannelVersion& channel = info.channels.at(name);
            versions.insert(QString::fromStdString(name), qMakePair(QString::number(channel.versionNumber),
                                                                    QString::fromStdString(channel.versionText)));
        }
    }
    emit update_available(versions);
    deleteLater();
}

// The issue time of the newest answer accepted here. One recorded far ahead of the clock came from
// an answer an earlier build took from a release machine with a wrong clock; counted, it would
// refuse every correctly dated answer until that time, so it counts as none and the expiry alone
// bounds a replay until the next answer is recorded.
qint64 UpdateChecker::acceptedIssued(qint64 now)
{
    const qint64 accepted = UpdateIniData::acceptedAnswerIssued();
    return accepted > now + s_MaxIssuedAheadS ? 0 : accepted;
}

// Without a signature anyone on the path could name an old version; without the times an old
// signed answer could be replayed forever, hiding every later release.
QString UpdateChecker::refusalOf(const QByteArray& answer, const quillcast::VersionsInfo& info) const
{
    if (m_Signature.isEmpty() || !verifiesWithEmbeddedKey(answer, m_Signature))
        return QObject::tr("The version answer is not signed with a key this updater trusts.");
    if (info.issued <= 0 || info.expires <= 0)
        return QObject::tr("The version answer carries no issue time or expiry.");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (now > info.expires)
        return QObject::tr("The version answer expired at %1.").arg(utcTime(info.expires));
    // Recorded, one answer from a release machine with a wrong clock would refuse every correctly
    // dated answer for years.
    if (info.issued > now + s_MaxIssuedAheadS)
        return QObject::tr("The version answer is issued at %1, more than a day ahead of this computer's clock.")
            .arg(utcTime(info.issued));
    const qint64 accepted = acceptedIssued(now);
    if (info.issued < accepted)
        return QObject::tr("The version answer issued at %1 is older than the one accepted before (issued at %2).")
            .arg(utcTime(info.issued), utcTime(accepted));
    return QString();
}
