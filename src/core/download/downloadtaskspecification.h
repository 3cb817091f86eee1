#ifndef DOWNLOADTASKSPECIFICATION_H
#define DOWNLOADTASKSPECIFICATION_H

#include "taskspecification.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches one file of the target version's folder on the update file server into a local file.
// A failed attempt is retried up to four times; one that moved the file forward by a good piece is
// not counted. The task's own tick judges whether its transfer lives: 15 s without data, or too low
// an average rate, fail the attempt; polling its figures changes nothing. A retry asks for the rest
// of the file (Range, with If-Range on the validator the first answer gave), at the address a
// redirect led the first answer to, and appends only a 206 of exactly that range; a partial file a
// killed run left is resumed the same way. The task does not check what it fetched, and a failed or
// canceled download leaves no file behind.
class DownloadTaskSpecification : public TaskSpecification {
    Q_OBJECT
public:
    // Bounds of one attempt. A body longer than the expected size, or than unknownSizeCap when the
    // size is not known, fails the attempt; so does idleMs without data. So does an attempt whose
    // average rate stays below minBytesPerSecond once graceMs have passed: a server that drips a
    // byte now and then never stalls, but must not hold the update forever. 0 switches the rate
    // rule off.
    struct Limits {
        qint64 unknownSizeCap = 64 * 1024 * 1024;
        qint64 idleMs = 15 * 1000;
        qint64 graceMs = 120 * 1000;
        qint64 minBytesPerSecond = 1024;
    };

    DownloadTaskSpecification(QNetworkAccessManager* manager, const QString& remotePath, int versionNr,
                              const QString& localPath, qint64 expectedSize, QObject* parent, double weight);
    ~DownloadTaskSpecification() override;

    void execute() override;
    void reset() override;
    void getDownloadProgress(quint64& done, quint64& total, quint64& speed, bool& downloading) override;
    void cancel() override;
    void handleOtherTaskCancelled(TaskSpecification* canceledTask) override;

    virtual void downloadFinished();

    void setLimits(const Limits& limits) { m_Limits = limits; }
    QString remotePath() const { return m_RemotePath; }
    // How the file is named in what the user reads; the remote path unless set.
    void setDisplayName(const QString& name) { m_DisplayName = name; }
    QString displayName() const { return m_DisplayName.isEmpty() ? m_RemotePath : m_DisplayName; }
    QString localPath() const { return m_LocalPath; }
    // The pause before the first retry; each further retry waits twice as long.
    static int s_RetryPauseMs;
    // How often a running transfer measures its rate and judges whether it still lives.
    static int s_TickMs;
    qint64 expectedSize() const { return m_ExpectedSize; }

private slots:
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();
    void onTick();

private:
    void startDownload();
    void failAttempt(const QString& reason);
    QString networkFailure() const;
    void abortDownload();
    void stopTransfer();
    void rememberValidator();
    QByteArray readValidator() const;
    QString validatorPath() const;
    void forgetPartialFile();
    bool readAvailable();
    void reportProgress();
    bool tooSlow() const;

    QNetworkAccessManager* m_Manager;
    // Guarded: the manager owns its replies and may go first when the session is torn down.
    QPointer<QNetworkReply> m_Reply;
    QString m_RemotePath;
    QString m_DisplayName;
    int m_VersionNr;
    QString m_LocalPath;
    // The transfer goes to a file beside the final name, renamed only when it is complete.
    QFile m_File;
    int m_Retries = 0;
    QTimer* m_RetryTimer;
    QTimer* m_Tick;
    qint64 m_BytesTotal;
    qint64 m_ExpectedSize;
    quint64 m_BytesReceived = 0;
    // Where this attempt's answer starts in the file: past what earlier attempts received.
    qint64 m_ResumeFrom = 0;
    QByteArray m_Validator;
    // Where the answer that began the partial file came from, after its redirects.
    QUrl m_ResumeUrl;
    Limits m_Limits;
    QElapsedTimer m_AttemptTime;
    QElapsedTimer m_SinceData;
    QElapsedTimer m_SinceTick;
    quint64 m_BytesAtTick = 0;
    quint64 m_Speed = 0;
};

#endif
