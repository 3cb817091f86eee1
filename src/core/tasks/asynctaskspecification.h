#ifndef ASYNCTASKSPECIFICATION_H
#define ASYNCTASKSPECIFICATION_H

#include "taskspecification.h"

#include <QRunnable>

#include <condition_variable>
#include <memory>
#include <mutex>

// Work that runs in a pool thread. It carries copies of everything it needs and touches no
// GUI-thread object; it reports only through its signals, which reach the task queued.
class ASyncFunc : public QObject {
    Q_OBJECT
public:
    ASyncFunc() = default;
    virtual bool run() = 0;

signals:
    void runResult(bool res);
    void message(QString message);
    void error(QString errorMessage);
    void progress(double progress);
};

// Tells the task when the work of one of its runs has ended, so that a reset waits for its own
// work and nothing else in the pool.
class ASyncRunEnd {
public:
    void markEnded();
    // False when the work is still running after timeoutMs.
    bool waitFor(int timeoutMs);

private:
    std::mutex m_Mutex;
    std::condition_variable m_Ended;
    bool m_Done = false;
};

// Runs one work object in the pool and reports its result; owns the work object.
class ASyncRun : public QRunnable {
public:
    ASyncRun(ASyncFunc* func, std::shared_ptr<ASyncRunEnd> end);
    ~ASyncRun() override;
    ASyncRun(const ASyncRun&) = delete;
    ASyncRun& operator=(const ASyncRun&) = delete;

    void run() override;

private:
    ASyncFunc* m_Func;
    std::shared_ptr<ASyncRunEnd> m_End;
};

// A task whose work runs in Qt's global thread pool. The work is never interrupted: cancel() keeps
// the base behaviour and the task ends by the work's result. A reset, and the task's destruction,
// wait for the running work (at most s_ResetWaitMs), so that whatever undoes a run's changes comes
// after them.
class ASyncTaskSpecification : public TaskSpecification {
    Q_OBJECT
public:
    ASyncTaskSpecification(QObject* parent, double weight);
    ~ASyncTaskSpecification() override;

    static int s_ResetWaitMs;

    void execute() override;
    void reset() override;

    virtual ASyncFunc* createFunc() = 0;
    virtual void connectFunc(ASyncFunc* func);
    virtual void runDone(bool ok);

protected slots:
    void onRunResult(bool res);
    void onProgress(double progress);

private:
    // False when the work did not end in time; its results are dropped all the same.
    bool waitForWork();

    // Results, texts and progress queued by the work of a run that was reset since are dropped.
    quint64 m_Run = 0;
    std::shared_ptr<ASyncRunEnd> m_WorkEnd;
};

#endif
