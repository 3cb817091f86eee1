#ifndef UPDATECHECKER_H
#define UPDATECHECKER_H

#include "updateversions.h"

#include <QByteArray>
#include <QObject>

// Asks the version server once for the current version of every channel.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    explicit UpdateChecker(QObject* parent);

    // Returns at once; update_available follows exactly once, empty when no usable answer came.
    void checkForUpdate();

    static QByteArray versionServerUrl();
    // How long the query may go without receiving anything before it counts as failed.
    static int s_TimeoutMs;
    // How long the whole query may take, however the server trickles its answer.
    static int s_DeadlineMs;
    // A longer answer is no answer: the real one is a few hundred bytes.
    static constexpr qint64 s_MaxAnswerBytes = 1024 * 1024;

signals:
    void update_available(UpdateVersions versions);

private slots:
    void on_updateCheckAvailable(QByteArray updateData);
};

#endif
