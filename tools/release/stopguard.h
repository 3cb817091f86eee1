#ifndef QC3_RELEASE_STOPGUARD_H
#define QC3_RELEASE_STOPGUARD_H

#include <QList>
#include <QMutex>
#include <QString>

// When SIGINT, SIGTERM, SIGHUP or SIGQUIT stops a publish, a thread of its own ends the child
// processes, removes the folders registered here (the half-made version folder, the scratch
// space) and lets the signal end the process as it would have. The tree's final changes (the
// folder renamed into place, the version answer written) hold `treeChanges()`, so a signal
// waits for them and never removes half of a placed folder.
class StopGuard {
public:
    // Before any other thread starts.
    static bool install(QString* error);

    static void removeOnStop(const QString& dir);
    static void keepOnStop(const QString& dir);
    static void childStarted(qint64 pid);
    static void childEnded(qint64 pid);
    // The children a stop would end now.
    static QList<qint64> runningChildren();
    static QMutex& treeChanges();
    // On the way out: while a signal is being handled, waits for it to end the process, so that
    // a failure its removals caused does not end it first with another status.
    static void waitForStop();
};

#endif
