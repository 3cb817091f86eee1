/*
 * Builds, dates and publishes the signed answer the version server hands to updaters.
 * updateVersionsAnswer parses an existing protobuf Versions answer, or starts a new one, and
 * points the named channels at a version. stampVersionsAnswer then sets the issue and expiry
 * times. writeSignedVersionsAnswer signs the bytes, checks the signature and writes the signature
 * file before the answer file. Each function reports failure by returning false, with the reason
 * left in error.
 */
#include "versionsanswer.h"

#include "UpdateMessage.pb.h"
#include "productini.h"
#include "rsakey.h"
#include "treefiles.h"

#include <QDateTime>

#include <algorithm>
#include <string>

bool updateVersionsAnswer(const QByteArray& previous, int version, const QString& text, const QStringList& channels,
                          QByteArray* answer, QStringList* notes, QString* error)
{
    com::quillcast::update::Versions message;
    if (previous.isEmpty()) {
        message.set_licenseagreementid(1);
    } else if (!message.ParseFromArray(previous.constData(), previous.size())) {
        *error = QStringLiteral("the existing version answer is not a complete Versions message");
        return false;
    }
    const std::string versionText = text.toStdString();
    for (const QString& channel : channels) {
        const std::string name = channel.toStdString();
        bool found = false;
        // The loop goes on past the first match, so every duplicate entry with this name gets the
        // new version.
        for (auto& entry : *message.mutable_channels()) {
            if (entry.name() != name)
                continue;
            // Only the first matching entry adds a note. For example, beta at 12 with version 10
            // gives "channel beta goes back from version 12 to 10".
            if (!found && entry.version_number() > version)
                notes->append(QStringLiteral("channel %1 goes back from version %2 to %3")
                                  .arg(channel)
                                  .arg(entry.version_number())
                                  .arg(version));
            entry.set_version_number(version);
            entry.set_version_string(versionText);
            found = true;
        }
        // A channel with no entry is appended at the end, so existing entries keep their order.
        if (!found) {
            auto* entry = message.add_channels();
            entry->set_name(name);
            entry->set_version_number(version);
            entry->set_version_string(versionText);
        }
    }
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        *error = QStringLiteral("cannot encode the version answer");
        return false;
    }
    *answer = QByteArray(bytes.data(), static_cast<int>(bytes.size()));
    return true;
}

bool stampVersionsAnswer(const QByteArray& answer, qint64 now, int days, bool reissue, QByteArray* stamped,
                         QString* warning, QString* error)
{
    com::quillcast::update::Versions message;
    if (!message.ParseFromArray(answer.constData(), answer.size())) {
        *error = QStringLiteral("the version answer is not a complete Versions message");
        return false;
    }
    // A missing issue time counts as 0, so the +1 rule below never holds back the clock.
    const qint64 previous = message.has_issued() ? static_cast<qint64>(message.issued()) : 0;
    // The issue time never falls back. With previous 1000, now 990 gives 1001, while now 2000
    // gives 2000.
    qint64 issued = std::max(now, previous + 1);
    // This triggers only when the old issue time is more than 86400 seconds ahead. For example,
    // previous 90001 against now 0 is refused unless reissue is set.
    if (previous > now + kMaxIssuedAheadSeconds) {
        const QString when = QDateTime::fromSecsSinceEpoch(previous, Qt::UTC).toString(Qt::ISODate);
        if (!reissue) {
            *error = QStringLiteral("the version answer is issued at %1, more than a day ahead of this machine's "
                                    "clock; updaters refuse such an answer. Check the clock, then date it now with "
                                    "`qc3-release refresh --reissue`")
                         .arg(when);
            return false;
        }
        // Reissuing drops the previous+1 rule and dates the answer exactly now.
        issued = now;
        *warning = QStringLiteral("the version answer was issued at %1, ahead of this clock; it is dated now. "
                                  "Updaters of this release accept it; updaters of earlier builds that accepted "
                                  "the future answer refuse every answer issued before %1")
                       .arg(when);
    }
    message.set_issued(issued);
    // days is cast before multiplying, so the product is computed in 64 bits. For example, 30 days
    // adds 2592000 seconds.
    message.set_expires(issued + static_cast<qint64>(days) * 24 * 3600);
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        *error = QStringLiteral("cannot encode the version answer");
        return false;
    }
    *stamped = QByteArray(bytes.data(), static_cast<int>(bytes.size()));
    return true;
}

bool writeSignedVersionsAnswer(const QString& answerPath, const QByteArray& answer, const RsaKey& key, QString* error)
{
    QByteArray signature;
    if (!key.sign(answer, &signature, error))
        return false;
    // Verifying right after signing catches a bad key before either file is touched.
    if (!key.verify(answer, signature)) {
        *error = QStringLiteral("the signature just made for the version answer does not verify");
        return false;
    }
    // Between the two renames an updater may fetch a pair that does not match and refuse it for
    // this once; the next query finds both new.
    return writeFileReplacing(answerPath + kSignatureSuffix, signature, error)
           && writeFileReplacing(answerPath, answer, error);
}
