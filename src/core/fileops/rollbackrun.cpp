// Undoes a rollback log on a thread of its own, so that the window stays responsive while
// thousands of files are put back.
#include "rollbackrun.h"

#include <QThread>

#include <new>

int RollbackRun::s_ReportEvery = 500;

RollbackRun::RollbackRun(QObject* parent) : QObject(parent)
{
}

RollbackRun::~RollbackRun()
{
    wait();
}

void RollbackRun::start(RollbackDataList* log, QObject* messageTarget)
{
    wait();
    m_Ok = false;
    QPointer<QObject> target(messageTarget);
    // The texts travel queued to the target's thread; a target gone meanwhile gets none.
    m_Thread = QThread::create([this, log, target] {
        try {
            m_Ok = log->rollback(target.data(), [&](int done, int total) {
                if (done % s_ReportEvery == 0 || done == total)
                    RollbackData::message(target.data(),
                                          QStringLiteral("Restoring %1 of %2 files").arg(done).arg(total));
            });
        } catch (const std::bad_alloc&) {
            m_Ok = false;
        }
    });
    connect(m_Thread, &QThread::finished, this, &RollbackRun::onThreadFinished, Qt::QueuedConnection);
    m_Thread->start();
}

void RollbackRun::wait()
{
    if (!m_Thread)
        return;
    m_Thread->wait();
    disconnect(m_Thread, nullptr, this, nullptr);
    delete m_Thread;
    m_Thread = nullptr;
}

void RollbackRun::onThreadFinished()
{
    if (!m_Thread)
        return;
    wait();
    emit finished(m_Ok);
}
