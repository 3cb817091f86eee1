/*
 * Runs jobs on a thread pool, bounded both by a count and by a sum of memory estimates, and
 * reports starts and ends to a progress line. The calling thread holds the run state's mutex while
 * it schedules, wakes on each finish or at least once a second, and releases the lock only to pass
 * finished jobs to the progress line. Workers take the same mutex to record results. The free
 * functions estimate the processors, the memory budget and the peak memory of pack and patch jobs.
 */
#include "jobrunner.h"

#include "progressline.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QThreadPool>
#include <QWaitCondition>

#include <algorithm>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kRefreshMs = 1000;

// What the workers and the scheduling thread share, under `mutex`.
struct RunState {
    QMutex mutex;
    QWaitCondition changed;
    int running = 0;
    qint64 memoryInUse = 0;
    // Drained by the scheduling thread so progress calls happen on it, never on a worker.
    QList<int> finished; // job indexes, not yet told to the progress line
    QList<bool> results;
    QString firstError;
};

} // namespace

JobRunner::JobRunner(int parallel, qint64 memoryBudget, ProgressLine* progress)
    : m_Parallel(std::max(1, parallel)), m_MemoryBudget(memoryBudget), m_Progress(progress)
{
}

bool JobRunner::run(const QList<Job>& jobs, QString* error)
{
    QList<int> order;
    for (int i = 0; i < jobs.size(); ++i)
        order.append(i);
    // Largest memory first; stable, so equal jobs keep their listed order.
    std::stable_sort(order.begin(), order.end(),
                     [&jobs](int a, int b) { return jobs.at(a).memory > jobs.at(b).memory; });

    RunState state;
    for (int i = 0; i < jobs.size(); ++i)
        state.results.append(false);
    QThreadPool pool;
    pool.setMaxThreadCount(m_Parallel);
    pool.setExpiryTimeout(-1);
    int next = 0;
    QMutexLocker locker(&state.mutex);
    for (;;) {
        // A job over the budget still starts when nothing runs; with a 1000 MiB budget and 700 MiB
        // in use, a 400 MiB job waits.
        while (state.firstError.isEmpty() && next < order.size() && state.running < m_Parallel
               && (state.running == 0 || state.memoryInUse + jobs.at(order.at(next)).memory <= m_MemoryBudget)) {
            const int index = order.at(next++);
            const Job& job = jobs.at(index);
            ++state.running;
            state.memoryInUse += job.memory;
            if (m_Progress)
                m_Progress->started(index, job.label, job.bytes);
            // The worker refers to the job and the state by reference; both outlive it because run
            // returns only after the pool is done.
            pool.start([&state, &job, index] {
                QString reason;
                const bool ok = job.work(&reason);
                QMutexLocker workerLocker(&state.mutex);
                --state.running;
                state.memoryInUse -= job.memory;
                state.results[index] = ok;
                if (!ok && state.firstError.isEmpty())
                    state.firstError = reason.isEmpty() ? job.label + QStringLiteral(" failed") : reason;
                state.finished.append(index);
                state.changed.wakeAll();
            });
        }
        // After a failure, already running jobs are still awaited but none is started.
        if (state.running == 0 && (next == order.size() || !state.firstError.isEmpty()))
            break;
        // The timeout lets the progress line refresh even when no job finishes for a while.
        state.changed.wait(&state.mutex, kRefreshMs);
        const QList<int> finished = state.finished;
        state.finished.clear();
        locker.unlock();
        for (int index : finished) {
            if (m_Progress)
                m_Progress->finished(index, state.results.at(index));
        }
        if (m_Progress)
            m_Progress->refresh();
        locker.relock();
    }
    // Finishes recorded between the last drain and the break are reported here.
    for (int index : state.finished) {
        if (m_Progress)
            m_Progress->finished(index, state.results.at(index));
    }
    locker.unlock();
    // Workers release the mutex only at their end, so the state must stay alive until every pool
    // thread has returned.
    pool.waitForDone();
    if (!state.firstError.isEmpty()) {
        *error = state.firstError;
        return false;
    }
    return true;
}

int processorCount()
{
    return std::max(1, QThread::idealThreadCount());
}

qint64 memoryBudget()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (meminfo.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : meminfo.read(64 * 1024).split('\n')) {
            if (!line.startsWith("MemAvailable:"))
                continue;
            const QList<QByteArray> parts = line.simplified().split(' ');
            bool ok = false;
            const qint64 kib = parts.size() >= 2 ? parts.at(1).toLongLong(&ok) : 0;
            if (ok && kib > 0)
                return kib * 1024 / 4 * 3;
        }
    }
    return 1024 * kMiB;
}

qint64 packMemory(qint64 size)
{
    // For a 100 MiB file: 32 + 14 × 64 + 4 × 36 = 1072 MiB.
    return 32 * kMiB + 14 * std::min(size, 64 * kMiB) + 4 * std::max<qint64>(0, size - 64 * kMiB);
}

qint64 patchMemory(qint64 oldSize, qint64 newSize)
{
    // For files of 10 and 12 MiB: 32 + 12 × 22 = 296 MiB.
    return 32 * kMiB + 12 * (oldSize + newSize);
}
