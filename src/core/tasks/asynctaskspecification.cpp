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
    ++m_Run;
    ASyncFunc* func = createFunc();
    connectFunc(func);
    QThreadPool::globalInstance()->start(new ASyncRun(func), 0);
    // Safe after the start: the result can only arrive through the event loop.
    m_State = Running;
}

void ASyncTaskSpecification::reset()
{
    QThreadPool::globalInstance()->waitForDone(-1);
    ++m_Run;
    TaskSpecification::reset();
}

void ASyncTaskSpecification::connectFunc(ASyncFunc* func)
{
    const quint64 run = m_Run;
    connect(
        func, &ASyncFunc::runResult, this,
        [this, run](bool res) {
            if (run == m_Run)
                onRunResult(res);
        },
        Qt::QueuedConnection);
    connect(
        func, &ASyncFunc::message, this,
        [this, run](const QString& text) {
            if (run == m_Run)
                emit message(text);
        },
        Qt::QueuedConnection);
    connect(
        func, &ASyncFunc::error, this,
        [this, run](const QString& text) {
            if (run == m_Run)
                emit error(text);
        },
        Qt::QueuedConnection);
    connect(
        func, &ASyncFunc::progress, this,
        [this, run](double progress) {
            if (run == m_Run)
                onProgress(progress);
        },
        Qt::QueuedConnection);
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
