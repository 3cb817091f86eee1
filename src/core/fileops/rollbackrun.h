#ifndef ROLLBACKRUN_H
#define ROLLBACKRUN_H

// Undoes a rollback log on a thread of its own, so that the window stays responsive while
// thousands of files are put back.
#include "rollback.h"

#include <QObject>
#include <QPointer>

class QThread;

// One undo at a time. The log is the thread's until finished() arrives (or wait() returns): the
// owner neither reads nor changes it meanwhile. Progress goes to the message target as "Restoring
// n of m files".
class RollbackRun : public QObject {
    Q_OBJECT
public:
    explicit RollbackRun(QObject* parent = nullptr);
    ~RollbackRun() override;

    void start(RollbackDataList* log, QObject* messageTarget);
    bool running() const { return m_Thread != nullptr; }
    // Blocks until the undo has ended; finished() is then not emitted.
    void wait();

    // Entries between two progress texts.
    static int s_ReportEvery;

signals:
    void finished(bool ok);

private:
    void onThreadFinished();

    QThread* m_Thread = nullptr;
    bool m_Ok = false;
};

#endif
