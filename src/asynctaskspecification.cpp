/*
 * Runs a task's work on the global thread pool. execute builds the work object, wires its signals
 * back to this task through queued connections, and hands it to an ASyncRun, which deletes it
 * after run. The result returns through the event loop and moves the task to finished or failed
 * only while the task is still Running.
 */
#include "asynctaskspecification.h"

#include <QThreadPool>

ASyncRun::ASyncRun(ASyncFunc* func) : m_Func(func)
{
    setAutoDelete(true);
}

ASyncRun::~ASyncRun()
{
    delete m_Func;
}

void ASyncRun::run()
{
    const bool result = m_Func->run();
    emit m_Func->runResult(result);
}

ASyncTaskSpecification::ASyncTaskSpecification(QObject* parent, double weight) : TaskSpecification(parent, weight)
{
}

void ASyncTaskSpecification::execute()
{
    ASyncFunc* func = createFunc();
    connectFunc(func);
    QThreadPool::globalInstance()->start(new ASyncRun(func), 0);
    // Safe after the start: the result can only arrive through the event loop.
    m_State = Running;
}

void ASyncTaskSpecification::reset()
{
    // Waits for every job in the global pool, not only this task's, so none of this task's work is
    // still running when the base state is reset.
    QThreadPool::globalInstance()->waitForDone(-1);
    TaskSpecification::reset();
}

void ASyncTaskSpecification::connectFunc(ASyncFunc* func)
{
    connect(func, &ASyncFunc::runResult, this, &ASyncTaskSpecification::onRunResult, Qt::QueuedConnection);
    connect(func, &ASyncFunc::message, this, &TaskSpecification::message, Qt::QueuedConnection);
    connect(func, &ASyncFunc::error, this, &TaskSpecification::error, Qt::QueuedConnection);
    connect(func, &ASyncFunc::progress, this, &ASyncTaskSpecification::onProgress, Qt::QueuedConnection);
}

void ASyncTaskSpecification::runDone(bool ok)
{
    if (m_State != Running)
        return;
    if (ok)
        setFinished();
    else
        setFailed();
}

void ASyncTaskSpecification::onRunResult(bool res)
{
    runDone(res);
}

void ASyncTaskSpecification::onProgress(double progress)
{
    setProgress(progress);
}
