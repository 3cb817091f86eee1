// Runs work on a second thread beside this one without letting an exception out of either.
#include "io/secondthread.h"

#include "log.h"

#include <atomic>
#include <new>
#include <thread>

namespace binpatch {

namespace {

std::atomic<unsigned> s_EngineThreads(2);

} // namespace

void SetEngineThreads(unsigned threads)
{
    s_EngineThreads = threads < 2 ? 1 : 2;
}

unsigned EngineThreads()
{
    return s_EngineThreads;
}

const char* WorkStatusText(int status)
{
    switch (status) {
    case Work_Done:
        return "done";
    case Work_Failed:
        return "failed";
    case Work_OutOfMemory:
        return "out of memory";
    case Work_Threw:
        return "unexpected exception";
    }
    return "unknown status";
}

int RunGuarded(bool (*work)(void*), void* context)
{
    try {
        return work(context) ? Work_Done : Work_Failed;
    } catch (const std::bad_alloc&) {
        return Work_OutOfMemory;
    } catch (...) {
        return Work_Threw;
    }
}

TwoStatuses RunBeside(bool (*here)(void*), void* hereContext, bool (*beside)(void*), void* besideContext)
{
    TwoStatuses statuses;
    std::thread second;
    try {
        if (EngineThreads() > 1)
            second = std::thread([&] { statuses.beside = RunGuarded(beside, besideContext); });
    } catch (...) {
        // No thread (none left, or no memory for one): the work is done here, one after the other.
    }
    statuses.here = RunGuarded(here, hereContext);
    if (second.joinable())
        second.join();
    else
        statuses.beside = RunGuarded(beside, besideContext);
    return statuses;
}

bool LogIfBroke(const TwoStatuses& statuses, const char* what)
{
    if (!statuses.Broke())
        return false;
    try {
        CASTLOG_ERROR << WorkStatusText(statuses.Worst()) << " while " << what;
    } catch (...) {
        // Short of memory even for the message: the caller's failure still tells it.
    }
    return true;
}

} // namespace binpatch
