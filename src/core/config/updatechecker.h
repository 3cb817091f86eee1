#ifndef UPDATECHECKER_H
#define UPDATECHECKER_H

#include "updateversions.h"

#include <QByteArray>
#include <QObject>
#include <QUrl>

namespace quillcast {
struct VersionsInfo;
}

// Asks the version server once for the current version of every channel. An updater that insists
// on signed answers also fetches the signature beside the answer and uses the answer only when
// it verifies with a built-in key, is not past its expiry and is no older than the newest answer
// accepted before.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    explicit UpdateChecker(QObject* parent);

    // Returns at once; exactly one of update_available and update_refused follows.
    void checkForUpdate();
    // update.ini's proxy; empty lets the environment decide.
    void setProxySetting(const QString& proxy) { m_ProxySetting = proxy; }

    static QByteArray versionServerUrl();
    // How long the query may go without receiving anything before it counts as failed.
    static int s_TimeoutMs;
    // How long the whole query may take, however the server trickles its answer.
    static int s_DeadlineMs;
    // A longer answer is no answer: the real one is a few hundred bytes.
    static constexpr qint64 s_MaxAnswerBytes = 1024 * 1024;
    // How far ahead of this clock an answer may be issued: clocks differ, but not by days.
    static constexpr qint64 s_MaxIssuedAheadS = 24 * 3600;
    static qint64 acceptedIssued(qint64 now);
    // Set before main by programs built with QC3_REQUIRE_SIGNED_VERSIONS (src/app); nothing read at
    // run time changes it.
    static bool s_RequireSignedVersions;

signals:
    // Empty when no usable answer came.
    void update_available(UpdateVersions versions);
    // A signed answer that must not be used, with the reason for the user.
    void update_refused(QString reason);

private slots:
    void on_updateCheckAvailable(QByteArray updateData);
    void on_signatureAvailable(QByteArray signature);

private:
    void startDownload(const QUrl& url, qint64 maxBytes, void (UpdateChecker::*slot)(QByteArray));
    void answerWhenComplete();
    QString refusalOf(const QByteArray& answer, const quillcast::VersionsInfo& info) const;

    QString m_ProxySetting;
    QByteArray m_Answer;
    QByteArray m_Signature;
    int m_Pending = 0;
    bool m_RequireSigned = false;
};

#endif
