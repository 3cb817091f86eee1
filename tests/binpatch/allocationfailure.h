// Makes one chosen allocation of the test program fail, to show how the engine meets a lack of memory.
#ifndef BINPATCH_TESTS_ALLOCATIONFAILURE_H
#define BINPATCH_TESTS_ALLOCATIONFAILURE_H

#include <functional>

namespace binpatch_test {

// Which allocations are counted: those of the thread that arms the failure, or those of every other.
enum class AllocatingThread { This, Others };

// While it lives, the n-th counted allocation (from 1) fails: malloc, calloc and realloc return
// null and operator new throws std::bad_alloc. Sanitizer builds keep their own malloc, so there
// only operator new is counted.
class AllocationFailure {
public:
    AllocationFailure(AllocatingThread side, long n);
    ~AllocationFailure();
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;

    // Whether the chosen allocation was reached, and so failed.
    bool Injected() const;
    // How many allocations were counted so far.
    long Counted() const;
};

// How many allocations the work makes on the given side, none of them failing.
long CountAllocations(AllocatingThread side, const std::function<void()>& work);

} // namespace binpatch_test

#endif
