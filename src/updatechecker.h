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

signals:
    void update_available(UpdateVersions versions);

private slots:
    void on_updateCheckAvailable(QByteArray updateData);
};

#endif
