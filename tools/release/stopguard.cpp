/*
 * Turns a stop signal into cleanup on a thread of its own. The handler only writes the signal
 * number into a pipe; a detached thread blocked on that pipe sends SIGKILL to the registered child
 * processes, removes the registered folders, then restores the default action and raises the
 * signal again. Registrations share one mutex. The cleaner takes the tree-change mutex first, so a
 * final change in progress completes before anything is removed, and `waitForStop` blocks on that
 * same mutex while cleaning runs.
 */
#include "stopguard.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// A removal races with jobs still writing files into the folder; once the folder itself is
// gone, nothing can be created below it.
constexpr int kRemovalAttempts = 100;

// Index 0 is read by `watch` and index 1 is written by `onSignal`. The value stays -1 until
// `install`, which uses it to run only once.
int s_Pipe[2] = {-1, -1};
QMutex s_TreeChanges;
QMutex s_StateMutex;
QStringList s_Directories;
QSet<qint64> s_Children;

// Only what is async-signal-safe: hand the signal to the cleaning thread.
void onSignal(int signal)
{
    // Each of the handled signal numbers fits in one byte, which `watch` passes back to
    // `cleanUpAndDie` as the signal.
    const unsigned char number = static_cast<unsigned char>(signal);
    // write may change errno, and the handler must leave it as it was for the code it interrupted.
    const int savedErrno = errno;
    [[maybe_unused]] const ssize_t written = ::write(s_Pipe[1], &number, 1);
    errno = savedErrno;
}

void cleanUpAndDie(int signal)
{
    // Tree changes are locked first, so a rename into place that is already running ends before
    // any folder is removed. Neither lock is released, since the process ends here.
    s_TreeChanges.lock();
    s_StateMutex.lock();
    for (qint64 pid : s_Children)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (const QString& dir : s_Directories) {
        for (int attempt = 0; attempt < kRemovalAttempts && QFileInfo::exists(dir); ++attempt)
            QDir(dir).removeRecursively();
    }
    // With the default action restored, raising the signal ends the process with that signal's
    // status. If raise returns, _exit gives 128 plus the number, so SIGINT (2) exits with 130.
    std::signal(signal, SIG_DFL);
    ::raise(signal);
    ::_exit(128 + signal);
}

void watch()
{
    unsigned char number = 0;
    for (;;) {
        // Blocks until a handler writes a byte.
        const ssize_t got = ::read(s_Pipe[0], &number, 1);
        if (got == 1)
            cleanUpAndDie(number);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file or any other read error ends the thread, and signals are then no longer
        // acted on.
        if (got <= 0)
            return;
    }
}

} // namespace

bool StopGuard::install(QString* error)
{
    // A second call keeps the existing pipe and watcher.
    if (s_Pipe[0] >= 0)
        return true;
    if (::pipe2(s_Pipe, O_CLOEXEC) != 0) {
        *error = QStringLiteral("cannot create a pipe: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    std::thread(watch).detach();
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted on other threads resume rather than fail with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
    return true;
}

void StopGuard::removeOnStop(const QString& dir)
{
    QMutexLocker locker(&s_StateMutex);
    s_Directories.append(dir);
}

void StopGuard::keepOnStop(const QString& dir)
{
    QMutexLocker locker(&s_StateMutex);
    s_Directories.removeAll(dir);
}

void StopGuard::childStarted(qint64 pid)
{
    QMutexLocker locker(&s_StateMutex);
    s_Children.insert(pid);
}

void StopGuard::childEnded(qint64 pid)
{
    QMutexLocker locker(&s_StateMutex);
    s_Children.remove(pid);
}

QList<qint64> StopGuard::runningChildren()
{
    QMutexLocker locker(&s_StateMutex);
    return s_Children.values();
}

QMutex& StopGuard::treeChanges()
{
    return s_TreeChanges;
}

void StopGuard::waitForStop()
{
    // The mutex is locked and released at once. While `cleanUpAndDie` holds it, this never returns
    // before the process ends. Otherwise it waits only for a tree change in progress.
    QMutexLocker locker(&s_TreeChanges);
}
