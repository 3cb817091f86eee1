// Tests of the second-thread helper and of every engine site that runs work on a second thread.
#include "allocationfailure.h"
#include "container/container.h"
#include "ensemble/ensemblepatch.h"
#include "io/secondthread.h"
#include "lzma2/lzma2block.h"
#include "lzma2/lzma2runs.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <thread>

using binpatch::ByteSink;
using binpatch::RunBeside;
using binpatch::TwoStatuses;
using namespace binpatch_test;

namespace {

// Lets one side go on only once the other has reached a point.
class Latch {
public:
    void Open() { m_Open = true; }
    void Wait() const
    {
        while (!m_Open)
            std::this_thread::yield();
    }

private:
    std::atomic<bool> m_Open{false};
};

} // namespace

TEST(SecondThread, EachSideEndsInItsOwnStatusAndBothHaveEndedOnReturn)
{
    enum Ending { Returns, ReturnsFalse, RunsOutOfMemory, ThrowsOther };
    struct Case {
        Ending here;
        Ending beside;
        int hereStatus;
        int besideStatus;
    };
    const Case cases[] = {
        {Returns, Returns, binpatch::Work_Done, binpatch::Work_Done},
        {ReturnsFalse, Returns, binpatch::Work_Failed, binpatch::Work_Done},
        {Returns, ReturnsFalse, binpatch::Work_Done, binpatch::Work_Failed},
        {RunsOutOfMemory, Returns, binpatch::Work_OutOfMemory, binpatch::Work_Done},
        {Returns, RunsOutOfMemory, binpatch::Work_Done, binpatch::Work_OutOfMemory},
        {ThrowsOther, Returns, binpatch::Work_Threw, binpatch::Work_Done},
        {Returns, ThrowsOther, binpatch::Work_Done, binpatch::Work_Threw},
        {RunsOutOfMemory, ThrowsOther, binpatch::Work_OutOfMemory, binpatch::Work_Threw},
    };
    auto end = [](Ending ending) {
        if (ending == RunsOutOfMemory)
            throw std::bad_alloc();
        if (ending == ThrowsOther)
            throw std::runtime_error("other");
        return ending == Returns;
    };
    for (const Case& c : cases) {
        // Each side ends only once the other has started, so that a failure meets a sibling still
        // running; the side that did not fail finishes after the failure.
        Latch hereStarted, besideStarted;
        bool hereFinished = false, besideFinished = false;
        std::thread::id besideThread;
        auto here = [&] {
            hereStarted.Open();
            besideStarted.Wait();
            hereFinished = c.here == Returns || c.here == ReturnsFalse;
            return end(c.here);
        };
        auto beside = [&] {
            besideThread = std::this_thread::get_id();
            besideStarted.Open();
            hereStarted.Wait();
            besideFinished = c.beside == Returns || c.beside == ReturnsFalse;
            return end(c.beside);
        };
        const TwoStatuses statuses = RunBeside(here, beside);
        EXPECT_EQ(statuses.here, c.hereStatus) << c.here << " " << c.beside;
        EXPECT_EQ(statuses.beside, c.besideStatus) << c.here << " " << c.beside;
        EXPECT_EQ(hereFinished, c.here == Returns || c.here == ReturnsFalse);
        EXPECT_EQ(besideFinished, c.beside == Returns || c.beside == ReturnsFalse);
        EXPECT_NE(besideThread, std::this_thread::get_id());
        EXPECT_EQ(statuses.Done(), c.here == Returns && c.beside == Returns);
        EXPECT_EQ(statuses.Broke(), c.hereStatus > binpatch::Work_Failed || c.besideStatus > binpatch::Work_Failed);
    }
}

TEST(SecondThread, ResultsOfBothSidesAreThereOnReturn)
{
    std::vector<int> made;
    long sum = 0;
    auto here = [&] {
        for (int i = 1; i <= 1000; ++i)
            sum += i;
        return true;
    };
    auto beside = [&] {
        made.assign(100000, 7);
        return true;
    };
    EXPECT_TRUE(RunBeside(here, beside).Done());
    EXPECT_EQ(sum, 500500);
    EXPECT_EQ(made.size(), 100000u);
}

TEST(SecondThread, WorkIsDoneHereWhenNoThreadCanBeStarted)
{
    std::thread::id besideThread;
    bool hereRan = false;
    auto here = [&] { return hereRan = true; };
    auto beside = [&] {
        besideThread = std::this_thread::get_id();
        return true;
    };
    // Starting a thread allocates its state first: without it no thread starts.
    TwoStatuses statuses;
    {
        AllocationFailure failure(AllocatingThread::This, 1);
        statuses = RunBeside(here, beside);
        EXPECT_TRUE(failure.Injected());
    }
    EXPECT_TRUE(statuses.Done());
    EXPECT_TRUE(hereRan);
    EXPECT_EQ(besideThread, std::this_thread::get_id());
}

TEST(SecondThread, OneEngineThreadRunsBothSidesHereInTurn)
{
    std::vector<std::string> order;
    std::thread::id besideThread;
    auto here = [&]() -> bool {
        order.push_back("here");
        throw std::bad_alloc();
    };
    auto beside = [&] {
        besideThread = std::this_thread::get_id();
        order.push_back("beside");
        return false;
    };
    binpatch::SetEngineThreads(1);
    const TwoStatuses statuses = RunBeside(here, beside);
    binpatch::SetEngineThreads(2);
    EXPECT_EQ(statuses.here, binpatch::Work_OutOfMemory);
    EXPECT_EQ(statuses.beside, binpatch::Work_Failed);
    EXPECT_EQ(order, (std::vector<std::string>{"here", "beside"}));
    EXPECT_EQ(besideThread, std::this_thread::get_id());
}

TEST(SecondThread, OnlyABreakIsLoggedAndItNamesTheWork)
{
    struct Case {
        TwoStatuses statuses;
        const char* logged;
    };
    const Case cases[] = {
        {{binpatch::Work_Done, binpatch::Work_Done}, nullptr},
        {{binpatch::Work_Failed, binpatch::Work_Done}, nullptr},
        {{binpatch::Work_Done, binpatch::Work_OutOfMemory}, "out of memory while encoding"},
        {{binpatch::Work_Threw, binpatch::Work_OutOfMemory}, "unexpected exception while encoding"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(binpatch::LogIfBroke(c.statuses, "encoding"), c.logged != nullptr);
        if (c.logged) {
            ASSERT_EQ(log.errors.size(), 1u);
            EXPECT_EQ(log.errors[0], c.logged);
        } else {
            EXPECT_TRUE(log.errors.empty());
        }
    }
}

namespace {

Bytes TestExecutable(const char* name)
{
    return ReadFile(std::string(BINPATCH_TEST_DATA) + "/" + name);
}

// One site of the engine that runs work on a second thread: runs it, and checks its output.
struct ThreadSite {
    const char* name;
    std::function<bool()> run;
    std::function<bool()> outputIsRight;
};

// The allocations to fail among `count`: each of the first few, then spread over the rest.
std::vector<long> AllocationsToFail(long count)
{
    std::vector<long> chosen;
    for (long n = 1; n <= std::min(count, 6L); ++n)
        chosen.push_back(n);
    const long spread = 14;
    for (long i = 1; i <= spread && count > 6; ++i)
        chosen.push_back(6 + (count - 6) * i / spread);
    return chosen;
}

} // namespace

// An allocation that fails on either thread of a site, while the other runs, ends the work with
// a failure and a message, never the process; an output made all the same is right.
TEST(SecondThread, EverySiteMeetsAnAllocationFailureOnEitherThread)
{
    const Bytes oldExe = TestExecutable("xmlwf-i386_2.5.0-1+deb12u2");
    const Bytes newExe = TestExecutable("xmlwf-i386_2.5.0-1+deb12u5");
    ASSERT_FALSE(oldExe.empty());
    ASSERT_FALSE(newExe.empty());
    TempDir dir;
    // The paths are made before any allocation can fail.
    const std::string exePath = dir.Path("exe"), containerPath = dir.Path("exe.c"), unpackedPath = dir.Path("unpacked");
    WriteFile(exePath, newExe);

    ByteSink patch;
    auto patchApplies = [&] {
        binpatch::ByteSource old = SourceOf(oldExe);
        binpatch::ByteSource source(patch.Buffer(), patch.Length());
        ByteSink output;
        return binpatch::ApplyEnsemblePatchStreams(&old, &source, &output) == binpatch::Patch_Ok
               && SinkBytes(output) == newExe;
    };
    auto containerUnpacks = [&] {
        return binpatch::UnpackContainer(containerPath.c_str(), unpackedPath.c_str())
               && ReadFile(unpackedPath) == newExe;
    };
    std::mt19937 random(32);
    const Bytes runsData = Concat(RandomBytes(&random, 20000), Bytes(300000, 0));
    const std::vector<binpatch::Lzma2Run> runs = {{10000, binpatch::Lzma2Profile::Default},
                                                  {10000, binpatch::Lzma2Profile::Quick},
                                                  {300000, binpatch::Lzma2Profile::SparseDiff}};
    ByteSink block;
    auto blockDecodes = [&] {
        binpatch::ByteSource source(block.Buffer(), block.Length());
        ByteSink decoded;
        return binpatch::ReadLzma2Block(&source, &decoded) && SinkBytes(decoded) == runsData;
    };

    // gen on two small programs makes both bodies beside each other, then encodes both at once,
    // each encoding its runs on two threads.
    const ThreadSite sites[] = {
        {"gen",
         [&] {
             patch = ByteSink();
             return binpatch::GenerateEnsemblePatch(SourceOf(oldExe), SourceOf(newExe), &patch);
         },
         patchApplies},
        {"pack", [&] { return binpatch::PackContainer(exePath.c_str(), containerPath.c_str(), true); },
         containerUnpacks},
        {"LZMA2 runs",
         [&] {
             block = ByteSink();
             return binpatch::WriteLzma2BlockOfRuns(runsData.data(), runs, &block);
         },
         blockDecodes},
    };
    for (const ThreadSite& site : sites) {
        // Many failures are met by a smaller way of doing the work (a patch without elements, a
        // plain container) and the work is done all the same; others end it. How the work falls
        // between the threads varies from run to run, so a site only has to meet some failure.
        int injections = 0;
        for (AllocatingThread side : {AllocatingThread::This, AllocatingThread::Others}) {
            const char* sideName = side == AllocatingThread::This ? "this thread" : "the second thread";
            const long count = CountAllocations(side, [&] { ASSERT_TRUE(site.run()); });
            if (count == 0) {
                // This thread took all the work, or a sanitizer build counts only operator new,
                // which some sites do not call.
                std::printf("%s made no counted allocation on %s\n", site.name, sideName);
                continue;
            }
            for (long n : AllocationsToFail(count)) {
                SCOPED_TRACE(std::string(site.name) + ", allocation " + std::to_string(n) + " on " + sideName);
                LogCapture log;
                bool made;
                bool injected;
                {
                    AllocationFailure failure(side, n);
                    made = site.run();
                    injected = failure.Injected();
                }
                injections += injected;
                if (made) {
                    EXPECT_TRUE(site.outputIsRight());
                    continue;
                }
                EXPECT_TRUE(injected);
                EXPECT_TRUE(log.Logged("out of memory")) << ::testing::PrintToString(log.errors);
                EXPECT_FALSE(log.Logged("REACHED UNREACHABLE"));
            }
        }
        EXPECT_GT(injections, 0) << site.name;
    }
}
