// Replaces the program's allocation functions with ones that can fail on request.
#include "allocationfailure.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

enum Mode { Mode_Off, Mode_Count, Mode_Fail };

std::atomic<int> g_Mode(Mode_Off);
std::atomic<bool> g_OnThisThread(false);
std::atomic<long> g_Counted(0);
std::atomic<long> g_FailAt(0);
std::atomic<bool> g_Injected(false);
pthread_t g_Thread;

// Whether this allocation is to fail; counts it when it is on the chosen side.
bool FailsNow()
{
    const int mode = g_Mode.load();
    if (mode == Mode_Off)
        return false;
    if ((pthread_equal(pthread_self(), g_Thread) != 0) != g_OnThisThread.load())
        return false;
    const long n = ++g_Counted;
    if (mode != Mode_Fail || n != g_FailAt.load())
        return false;
    g_Injected = true;
    return true;
}

void Arm(binpatch_test::AllocatingThread side, int mode, long n)
{
    g_Mode = Mode_Off;
    g_Thread = pthread_self();
    g_OnThisThread = side == binpatch_test::AllocatingThread::This;
    g_Counted = 0;
    g_FailAt = n;
    g_Injected = false;
    g_Mode = mode;
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)

// Every form of the plain (not over-aligned) operator new and delete is replaced, so that the
// sanitizer sees each block taken and given back by malloc and free.
namespace {

void* Allocate(std::size_t size) noexcept
{
    return FailsNow() ? nullptr : std::malloc(size ? size : 1);
}

void* AllocateOrThrow(std::size_t size)
{
    void* data = Allocate(size);
    if (!data)
        throw std::bad_alloc();
    return data;
}

} // namespace

void* operator new(std::size_t size)
{
    return AllocateOrThrow(size);
}

void* operator new[](std::size_t size)
{
    return AllocateOrThrow(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}

void operator delete(void* data) noexcept
{
    std::free(data);
}

void operator delete[](void* data) noexcept
{
    std::free(data);
}

void operator delete(void* data, std::size_t) noexcept
{
    std::free(data);
}

void operator delete[](void* data, std::size_t) noexcept
{
    std::free(data);
}

void operator delete(void* data, const std::nothrow_t&) noexcept
{
    std::free(data);
}

void operator delete[](void* data, const std::nothrow_t&) noexcept
{
    std::free(data);
}

#else

// glibc's own allocator under its internal names: free and the aligned forms need no wrapper.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* data, std::size_t size);

void* malloc(std::size_t size)
{
    return FailsNow() ? nullptr : __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    return FailsNow() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* data, std::size_t size)
{
    return FailsNow() ? nullptr : __libc_realloc(data, size);
}
}

#endif

namespace binpatch_test {

AllocationFailure::AllocationFailure(AllocatingThread side, long n)
{
    Arm(side, Mode_Fail, n);
}

AllocationFailure::~AllocationFailure()
{
    g_Mode = Mode_Off;
}

bool AllocationFailure::Injected() const
{
    return g_Injected.load();
}

long AllocationFailure::Counted() const
{
    return g_Counted.load();
}

long CountAllocations(AllocatingThread side, const std::function<void()>& work)
{
    Arm(side, Mode_Count, 0);
    work();
    g_Mode = Mode_Off;
    return g_Counted.load();
}

} // namespace binpatch_test
