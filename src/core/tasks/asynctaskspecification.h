#ifndef ASYNCTASKSPECIFICATION_H
#define ASYNCTASKSPECIFICATION_H

#include "taskspecification.h"

#include <QRunnable>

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

// Runs one work object in the pool and reports its result; owns the work object.
class ASyncRun : public QRunnable {
public:
    explicit ASyncRun(ASyncFunc* func);
    ~ASyncRun() override;
    ASyncRun(const ASyncRun&) = delete;
    ASyncRun& operator=(const ASyncRun&) = delete;

    void run() override;

private:
    ASyncFunc* m_Func;
};

// A task whose work runs in Qt's global thread pool. The work is never interrupted: cancel() keeps
// the base behaviour and the task ends by the work's result.
class ASyncTaskSpecification : public TaskSpecification {
    Q_OBJECT
public:
    ASyncTaskSpecification(QObject* parent, double weight);

    void execute() override;
    void reset() override;

    virtual ASyncFunc* createFunc() = 0;
    virtual void connectFunc(ASyncFunc* func);
    virtual void runDone(bool ok);

protected slots:
    void onRunResult(bool res);
    void onProgress(double progress);

private:
    // Results, texts and progress queued by the work of a run that was reset since are dropped.
    quint64 m_Run = 0;
};

#endif
