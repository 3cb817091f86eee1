#ifndef QC3_RELEASE_JOBRUNNER_H
#define QC3_RELEASE_JOBRUNNER_H

#include <QList>
#include <QString>

#include <functional>

class ProgressLine;

// One independent piece of a publish (packing a file, making and checking one patch). `work`
// runs on a thread of its own and writes only its own result; it returns false with a reason.
struct Job {
    QString label;
    qint64 bytes = 0; // what it reads, for the progress line
    qint64 memory = 0; // a rough upper bound of its peak memory
    std::function<bool(QString* error)> work;
};

// Runs jobs up to `parallel` at a time, and only as many as fit together in `memoryBudget`
// (one always runs, however large). Larger jobs start first so that none is left alone at the
// end. After the first failure no further job starts.
class JobRunner {
public:
    JobRunner(int parallel, qint64 memoryBudget, ProgressLine* progress);

    // True when every job succeeded; else `error` is the first failure's reason.
    bool run(const QList<Job>& jobs, QString* error);

private:
    int m_Parallel;
    qint64 m_MemoryBudget;
    ProgressLine* m_Progress;
};

// What this machine offers: its processors, and three quarters of the memory the kernel calls
// available (MemAvailable), so that the rest of the system keeps some.
int processorCount();
qint64 memoryBudget();

// Rough peak memory of the engine's work, measured on executables: LZMA2 at preset 9 with a
// dictionary as large as the file (at most 64 MiB), plus the disassembled programs.
qint64 packMemory(qint64 size);
qint64 patchMemory(qint64 oldSize, qint64 newSize);

#endif
