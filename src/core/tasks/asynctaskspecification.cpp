/*
 * Runs a task's work object in Qt's global thread pool and brings its reports back to the task
 * through queued connections, dropping those of runs reset since. execute() raises the run number,
 * makes the work with createFunc(), connects its signals tagged with that number and hands the
 * pool an ASyncRun that owns the work and shares a fresh ASyncRunEnd with the task. The run's
 * destructor deletes the work and marks that end, which reset() and the task's destructor wait on
 * through waitForWork().
 */
#include "asynctaskspecification.h"

#include <QThreadPool>

void ASyncRunEnd::markEnded()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Done = true;
    }
    // Notified after the unlock; the waiter's predicate reads m_Done under the mutex, so an end
    // marked before the wait began is not missed.
    m_Ended.notify_all();
}

bool ASyncRunEnd::waitFor(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // The predicate makes an end that came earlier return true at once and skips spurious wakeups;
    // false only when the time ran out with m_Done still false.
    return m_Ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_Done; });
}

ASyncRun::ASyncRun(ASyncFunc* func, std::shared_ptr<ASyncRunEnd> end) : m_Func(func), m_End(std::move(end))
{
    // The pool deletes the run once run() returns, and the destructor is what marks the end.
    setAutoDelete(true);
}

ASyncRun::~ASyncRun()
{
    delete m_Func;
    // Also when the pool drops the run without starting it.
    m_End->markEnded();
}

void ASyncRun::run()
{
    const bool result = m_Func->run();
    // Emitted in the pool thread; every connection made in connectFunc() is queued, so the task
    // gets it in its own thread.
    emit m_Func->runResult(result);
}

// Long enough for any unpack or patch of a large file to finish; a command that hangs has its own limit.
int ASyncTaskSpecification::s_ResetWaitMs = 15 * 60 * 1000;

ASyncTaskSpecification::ASyncTaskSpecification(QObject* parent, double weight) : TaskSpecification(parent, weight)
{
}

ASyncTaskSpecification::~ASyncTaskSpecification()
{
    waitForWork();
}

void ASyncTaskSpecification::execute()
{
    // Raised before connectFunc(), so the lambdas capture this run's number and reports still
    // queued from an earlier run compare unequal.
    ++m_Run;
    ASyncFunc* func = createFunc();
    connectFunc(func);
    m_WorkEnd = std::make_shared<ASyncRunEnd>();
    QThreadPool::globalInstance()->start(new ASyncRun(func, m_WorkEnd), 0);
    // Safe after the start: the result can only arrive through the event loop.
    m_State = Running;
}

void ASyncTaskSpecification::reset()
{
    if (!waitForWork())
        qWarning("Work of a reset task still runs after %d ms; its result will be ignored", s_ResetWaitMs);
    // Raised only after the wait, so whatever the ended work queued before its end is dropped too.
    ++m_Run;
    TaskSpecification::reset();
}

bool ASyncTaskSpecification::waitForWork()
{
    if (!m_WorkEnd)
        return true;
    const bool ended = m_WorkEnd->waitFor(s_ResetWaitMs);
    // Cleared, so a later call, such as the destructor after a reset, returns true at once.
    m_WorkEnd.reset();
    return ended;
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
