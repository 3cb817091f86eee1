// Runs work on a second thread beside this one: nothing either side throws escapes, and the second
// thread is always joined before the caller goes on.
#ifndef BINPATCH_SECONDTHREAD_H
#define BINPATCH_SECONDTHREAD_H

namespace binpatch {

// How a piece of work ended.
enum WorkStatus {
    Work_Done = 0,
    // The work returned false, having logged why.
    Work_Failed = 1,
    Work_OutOfMemory = 2,
    // The work threw something other than std::bad_alloc.
    Work_Threw = 3,
};

// What a status means, in a few words.
const char* WorkStatusText(int status);

// The statuses of two pieces of work run side by side.
struct TwoStatuses {
    int here = Work_Done;
    int beside = Work_Done;

    bool Done() const { return here == Work_Done && beside == Work_Done; }
    // Whether either side ran out of memory or threw, rather than failing on its own terms.
    bool Broke() const { return here > Work_Failed || beside > Work_Failed; }
    // The graver of the two, to report.
    int Worst() const { return here >= beside ? here : beside; }
};

// How many threads the engine's work may take at once: 1 runs each pair of pieces on the calling
// thread, one after the other; 2, the default, runs them side by side. Outputs do not depend on
// it. Set it before the work starts.
void SetEngineThreads(unsigned threads);
unsigned EngineThreads();

// Runs the work on this thread: its status; nothing it throws escapes.
int RunGuarded(bool (*work)(void*), void* context);

// Runs `beside` on a second thread while `here` runs on this one, and returns once both ended.
// With one engine thread, or when no second thread can be started, `beside` runs on this one
// after `here`.
TwoStatuses RunBeside(bool (*here)(void*), void* hereContext, bool (*beside)(void*), void* besideContext);

// The same for callables returning bool; nothing is copied or allocated to pass them.
template <typename Here, typename Beside>
TwoStatuses RunBeside(Here& here, Beside& beside)
{
    return RunBeside([](void* f) -> bool { return (*static_cast<Here*>(f))(); }, &here,
                     [](void* f) -> bool { return (*static_cast<Beside*>(f))(); }, &beside);
}

// Logs "out of memory while <what>" (or the like) when either side broke: whether it did.
bool LogIfBroke(const TwoStatuses& statuses, const char* what);

template <typename Work>
int RunGuarded(Work& work)
{
    return RunGuarded([](void* f) -> bool { return (*static_cast<Work*>(f))(); }, &work);
}

// Runs the work on this thread and logs why when it ran out of memory or threw: whether it was done.
template <typename Work>
bool RunHere(Work& work, const char* what)
{
    TwoStatuses statuses;
    statuses.here = RunGuarded(work);
    LogIfBroke(statuses, what);
    return statuses.here == Work_Done;
}

} // namespace binpatch

#endif
