/*
 * Exercises composed tasks through trees of scripted sub-tasks, whose ends each test triggers by
 * hand with finishNow, failNow or cancelNow. A typical test calls execute, then drainEvents so the
 * queued sub-task starts run, then ends sub-tasks and checks the composed task's state, signals,
 * progress and failure cause. The cases cover start order and the parallel bound, how failure,
 * cancel and a user request combine into one result, weighted progress, download figures, reset
 * and second runs, and destruction. A second group drives WorkList, whose items are made as they
 * start, through helpers that end running items round by round and flush deferred deletes.
 */
#include "scriptedtask.h"

#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// A ListTask root holding count scripted sub-tasks named "0", "1" and so on, each with weight
// subWeight and all writing to one journal.
struct Tree {
    explicit Tree(int count, int maxParallel, double weight = 1.0, double subWeight = 1.0)
        : root(new ListTask(maxParallel, weight))
    {
        for (int i = 0; i < count; ++i) {
            // Each sub-task is a QObject child of the root, so destroying the root through the
            // unique_ptr also destroys the sub-tasks.
            auto* task = new ScriptedTask(QString::number(i), &journal, root.get(), subWeight);
            tasks.append(task);
            root->addSubTask(task);
        }
    }
    // Declared before root so that it is built first and destroyed last; the sub-tasks hold a
    // pointer to it until the root and its children are gone.
    QStringList journal;
    std::unique_ptr<ListTask> root;
    // Non-owning pointers in list order, so tests can end a given sub-task by index.
    QList<ScriptedTask*> tasks;
};

TEST(ComposedTask, EmptyTaskFinishesInsideExecuteWithFullProgress)
{
    // No sub-tasks: execute has nothing to wait for, so the test expects the end inside the call
    // and progress equal to the weight 0.7.
    ListTask root(1, 0.7);
    QSignalSpy finished(&root, &TaskSpecification::finished);
    QSignalSpy canceled(&root, &TaskSpecification::canceled);
    root.execute();
    EXPECT_EQ(root.state(), Finished);
    EXPECT_DOUBLE_EQ(root.progress(), 0.7);
    // Signal counts are checked only after the event loop ran.
    drainEvents();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(canceled.count(), 0);
}

TEST(ComposedTask, OneAtATimeRunsInListOrderAndStartsFromTheEventLoop)
{
    Tree t(3, 1);
    QSignalSpy finished(t.root.get(), &TaskSpecification::finished);
    t.root->execute();
    EXPECT_TRUE(t.journal.isEmpty()) << "sub-tasks start from queued calls, after execute() returns";
    drainEvents();
    EXPECT_EQ(t.journal, QStringList{"start 0"});

    t.tasks[0]->finishNow();
    // With a bound of one, ending task 0 must only queue the start of task 1; the start happens in
    // the next drainEvents.
    EXPECT_EQ(t.tasks[1]->starts, 0) << "the next sub-task must not start inside the previous one's end";
    drainEvents();
    t.tasks[1]->finishNow();
    drainEvents();
    t.tasks[2]->finishNow();
    drainEvents();

    EXPECT_EQ(t.journal, (QStringList{"start 0", "start 1", "start 2"}));
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(t.root->state(), Finished);
}

TEST(ComposedTask, ParallelismIsBoundedAndStartsFollowListOrder)
{
    // Five sub-tasks, at most two at once: 0 and 1 start first.
    Tree t(5, 2);
    t.root->execute();
    drainEvents();
    EXPECT_EQ(t.journal, (QStringList{"start 0", "start 1"}));

    // Ending task 1 frees a slot, and the next start is task 2 by list order, not a task in the
    // freed position.
    t.tasks[1]->finishNow();
    drainEvents();
    EXPECT_EQ(t.journal, (QStringList{"start 0", "start 1", "start 2"}));
    t.tasks[0]->finishNow();
    // Ending 0 and 2 frees two slots, so 3 and 4 start and the journal reaches five starts with
    // two still running.
    t.tasks[2]->finishNow();
    drainEvents();
    EXPECT_EQ(t.journal.size(), 5);
    EXPECT_EQ(t.journal.last(), "start 4");
    int running = 0;
    for (ScriptedTask* task : t.tasks)
        running += task->state() == Running;
    EXPECT_EQ(running, 2);
}

TEST(ComposedTask, FirstFailureStopsStartsNotifiesSiblingsOnceAndEndsOnceAfterTheLast)
{
    // A bound of three starts tasks 0, 1 and 2; tasks 3 and 4 wait and must never start once a
    // failure happened.
    Tree t(5, 3);
    QSignalSpy canceled(t.root.get(), &TaskSpecification::canceled);
    QSignalSpy finished(t.root.get(), &TaskSpecification::finished);
    QSignalSpy notices(t.root.get(), &TaskSpecification::otherTaskCancelled);
    QSignalSpy messages(t.root.get(), &TaskSpecification::message);
    t.root->execute();
    drainEvents();

    // The first failure: the test expects each running sibling to be told once, with the failed
    // task as the argument.
    t.tasks[1]->failNow();
    drainEvents();
    EXPECT_EQ(t.tasks[0]->notices, QList<TaskSpecification*>{t.tasks[1]});
    EXPECT_EQ(t.tasks[2]->notices, QList<TaskSpecification*>{t.tasks[1]});
    EXPECT_TRUE(t.tasks[1]->notices.isEmpty()) << "the failed task itself is not told";
    EXPECT_EQ(canceled.count(), 0) << "the composed task waits for its running sub-tasks";

    // A second failure and a normal end: neither sends another notice, and only now that no
    // sub-task runs does the root end, once, as Failed.
    t.tasks[0]->failNow();
    t.tasks[2]->finishNow();
    drainEvents();
    EXPECT_EQ(notices.count(), 1) << "only the first bad end of a run notifies";
    EXPECT_EQ(t.tasks[3]->starts + t.tasks[4]->starts, 0);
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(t.root->state(), Failed);
    EXPECT_EQ(messages.count(), 2) << "sub-task texts travel upward";
}

TEST(ComposedTask, FailedOutweighsCanceledWhereverItStands)
{
    // Runs the same scenario with the failing task at both list positions, so the result must not
    // depend on order.
    for (bool failFirst : {true, false}) {
        Tree t(2, 2);
        t.root->execute();
        drainEvents();
        ScriptedTask* failing = t.tasks[failFirst ? 0 : 1];
        ScriptedTask* cancelling = t.tasks[failFirst ? 1 : 0];
        cancelling->cancelNow();
        failing->failNow();
        EXPECT_EQ(t.root->state(), Failed) << "failing task first in list: " << failFirst;
        EXPECT_EQ(t.root->subTasksResult(), Failed);
    }
}

TEST(ComposedTask, SubTaskCanceledAloneMakesTheResultCanceled)
{
    Tree t(3, 1);
    t.root->execute();
    drainEvents();
    t.tasks[0]->cancelNow();
    drainEvents();
    EXPECT_EQ(t.root->state(), Canceled);
}

TEST(ComposedTask, SyncFailureInsideExecuteStillEndsOnce)
{
    // Fails synchronously inside its own execute, before the composed task's execute has returned.
    struct FailingAtOnce : TaskSpecification {
        FailingAtOnce(QObject* parent) : TaskSpecification(parent, 1.0) {}
        void execute() override
        {
            m_State = Running;
            setFailed();
        }
    };
    ListTask root(3, 1.0);
    root.addSubTask(new FailingAtOnce(&root));
    root.addSubTask(new FailingAtOnce(&root));
    // Third in line with a bound of three, so it would be started if the two earlier failures did
    // not stop further starts.
    auto* never = new ScriptedTask("never", nullptr, &root);
    root.addSubTask(never);
    QSignalSpy canceled(&root, &TaskSpecification::canceled);
    root.execute();
    drainEvents();
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(root.state(), Failed);
    EXPECT_EQ(never->starts, 0);
}

TEST(ComposedTask, CancelBeforeRunningOnlySetsTheRequest)
{
    Tree t(2, 1);
    // The root never ran, so cancel only records the request and the test expects no sub-task to
    // be asked to cancel.
    t.root->cancel();
    EXPECT_TRUE(t.root->cancelRequested());
    EXPECT_EQ(t.tasks[0]->cancelCalls + t.tasks[1]->cancelCalls, 0);
}

TEST(ComposedTask, CancelReachesEverySubTaskAndEndsCanceledAfterTheRunningOnes)
{
    Tree t(4, 2);
    QSignalSpy canceled(t.root.get(), &TaskSpecification::canceled);
    t.root->execute();
    drainEvents();
    // Task 0 ends normally before the cancel; the loop below still expects one cancel call on it,
    // on the running tasks 1 and 2 and on the never-started task 3.
    t.tasks[0]->finishNow();
    drainEvents();

    t.root->cancel();
    for (ScriptedTask* task : t.tasks)
        EXPECT_EQ(task->cancelCalls, 1);
    EXPECT_EQ(canceled.count(), 0) << "running sub-tasks that cannot stop run to their end";

    // Tasks 1 and 2 ignore cancel; the root waits for both before it ends as Canceled, and task 3
    // is not started.
    t.tasks[1]->finishNow();
    drainEvents();
    EXPECT_EQ(canceled.count(), 0);
    t.tasks[2]->finishNow();
    drainEvents();
    EXPECT_EQ(t.tasks[3]->starts, 0);
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(t.root->state(), Canceled);
}

TEST(ComposedTask, CancelOfStoppableSubTasksEndsTheTreeCanceledOnce)
{
    Tree t(3, 3);
    // These sub-tasks end themselves as soon as cancel reaches them, so one drainEvents is enough
    // for the whole tree to end.
    for (ScriptedTask* task : t.tasks)
        task->stopsOnCancel = true;
    QSignalSpy canceled(t.root.get(), &TaskSpecification::canceled);
    t.root->execute();
    drainEvents();
    t.root->cancel();
    drainEvents();
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(t.root->state(), Canceled);
}

TEST(ComposedTask, CancelWhileTheLastSubTaskRunsAndItFinishesGivesFinished)
{
    Tree t(2, 1);
    t.root->execute();
    drainEvents();
    t.tasks[0]->finishNow();
    drainEvents();
    // The request comes while the last sub-task runs; since that task then finishes normally,
    // every sub-task succeeded and the test expects Finished, not Canceled.
    t.root->cancel();
    t.tasks[1]->finishNow();
    drainEvents();
    EXPECT_EQ(t.root->state(), Finished);
}

TEST(ComposedTask, ProgressIsAWeightedSumOnEveryLevel)
{
    // Root weight 0.4, sub-task weight 0.5 each.
    Tree t(2, 2, 0.4, 0.5);
    QSignalSpy progress(t.root.get(), &TaskSpecification::updateProgress);
    t.root->execute();
    drainEvents();
    t.tasks[0]->finishNow();
    t.tasks[1]->report(0.5);
    // Task 0 finished counts its full weight 0.5, task 1 at half counts 0.25; 0.4 * 0.75 gives 0.3
    // for the root.
    EXPECT_DOUBLE_EQ(t.root->progress(), 0.4 * (0.5 + 0.25));
    EXPECT_DOUBLE_EQ(progress.last().at(0).toDouble(), 0.3);

    t.tasks[1]->failNow();
    drainEvents();
    EXPECT_EQ(t.root->state(), Failed);
    EXPECT_DOUBLE_EQ(t.root->progress(), 0.3) << "a failed task keeps the progress it reached";
}

// The progress is kept as a running total; over many reports in any order, ends, a reset and a
// second run it stays the weighted sum of the sub-tasks.
TEST(ComposedTask, ProgressStaysTheSumOfManyReportsThroughAResetAndASecondRun)
{
    // 300 sub-tasks, all running at once, each weighing 1/300, so a full run sums to 1 and the
    // root to 0.4.
    Tree t(300, 300, 0.4, 1.0 / 300);
    const auto sum = [&t] {
        double total = 0.0;
        for (const ScriptedTask* task : qAsConst(t.tasks))
            total += task->progress();
        // A sub-task's progress is already scaled by its own weight, as the finished-task case
        // above shows, so only the root's weight 0.4 is applied here.
        return 0.4 * total;
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        t.root->execute();
        drainEvents();
        // A fixed seed and a linear congruential step give the same pseudo-random report order on
        // every run of the test.
        quint32 state = 17;
        for (int round = 0; round < 2000; ++round) {
            state = state * 1103515245u + 12345u;
            // Bits above 8 pick one of the 300 sub-tasks; bits above 4 give a report value from 0
            // to 0.999.
            ScriptedTask* task = t.tasks[int((state >> 8) % 300)];
            // Reports go only to running tasks; both runs start all 300 since the bound equals the
            // count.
            if (task->state() == Running)
                task->report(double((state >> 4) % 1000) / 1000.0);
        }
        EXPECT_NEAR(t.root->progress(), sum(), 1e-9);
        for (ScriptedTask* task : qAsConst(t.tasks))
            task->finishNow();
        drainEvents();
        EXPECT_EQ(t.root->state(), Finished);
        EXPECT_NEAR(t.root->progress(), 0.4, 1e-9);
        // A task reset, not a unique_ptr reset: progress must return to zero so the second run
        // starts from a clean total.
        t.root->reset();
        EXPECT_NEAR(t.root->progress(), 0.0, 1e-9);
    }
}

// The cause of a failed tree is the first failure's, wherever it happened, not the siblings' it
// stopped afterwards.
TEST(ComposedTask, TheFailureCauseIsTheFirstFailuresEvenFromDeepInTheTree)
{
    QStringList journal;
    ListTask root(3, 1.0);
    // nested is a sub-task of root and has its own single sub-task deep; root runs first, nested
    // and second in parallel.
    auto* nested = new ListTask(1, 1.0, &root);
    auto* deep = new ScriptedTask("deep", &journal, nested);
    nested->addSubTask(deep);
    auto* first = new ScriptedTask("first", &journal, &root);
    auto* second = new ScriptedTask("second", &journal, &root);
    root.addSubTask(first);
    root.addSubTask(nested);
    root.addSubTask(second);
    root.execute();
    drainEvents();
    ASSERT_EQ(deep->state(), Running);
    deep->failNow();
    drainEvents();
    // These failures come after deep's, so they must not replace the cause recorded for the tree.
    first->failNow();
    second->failNow();
    drainEvents();
    EXPECT_EQ(root.state(), Failed);
    EXPECT_EQ(nested->failureCause(), "deep failed");
    EXPECT_EQ(root.failureCause(), "deep failed");
    root.reset();
    EXPECT_EQ(root.failureCause(), QString()) << "a reset forgets the last run's cause";
}

// A composed task that is destroyed resets its sub-tasks and its children go with it at once.
TEST(ComposedTask, ADestroyedTaskResetsItsSubTasksAndDeletesThemAtOnce)
{
    // Held by unique_ptr so the root can be destroyed mid-run while the test keeps the Tree and
    // its journal.
    auto t = std::make_unique<Tree>(1000, 2);
    t->root->execute();
    drainEvents();
    // QPointer becomes null when its object is deleted, which is how the test sees that each child
    // is gone.
    QList<QPointer<ScriptedTask>> children;
    for (ScriptedTask* task : qAsConst(t->tasks))
        children.append(task);
    int zeroReports = 0;
    // Counts progress reports of exactly zero from the running task 0; the reset before deletion
    // should send one.
    QObject::connect(t->tasks[0], &TaskSpecification::updateProgress, [&](double value) { zeroReports += value == 0.0; });
    // unique_ptr::reset, which destroys the running root; it is not the task's own reset.
    t->root.reset();
    EXPECT_EQ(zeroReports, 1) << "the running sub-task was reset before it went";
    for (const QPointer<ScriptedTask>& child : qAsConst(children))
        EXPECT_TRUE(child.isNull());
}

TEST(ComposedTask, NestedFailureEndsTheWholeTreeAndTheNoticeTravelsDown)
{
    ListTask root(2, 1.0);
    // A nested list with weight 0.5, sharing the root with the failing task of weight 0.5.
    auto* branch = new ListTask(2, 0.5, &root);
    auto* deep = new ScriptedTask("deep", nullptr, branch);
    auto* deepSibling = new ScriptedTask("deepSibling", nullptr, branch);
    branch->addSubTask(deep);
    branch->addSubTask(deepSibling);
    auto* failing = new ScriptedTask("failing", nullptr, &root, 0.5);
    root.addSubTask(branch);
    root.addSubTask(failing);
    QSignalSpy canceled(&root, &TaskSpecification::canceled);

    root.execute();
    drainEvents();
    ASSERT_EQ(deep->state(), Running);
    // No drainEvents before the checks: the notice must reach the nested list's sub-tasks
    // synchronously, inside failNow.
    failing->failNow();
    EXPECT_EQ(deep->notices, QList<TaskSpecification*>{failing});
    EXPECT_EQ(deepSibling->notices, QList<TaskSpecification*>{failing});

    deep->failNow();
    deepSibling->finishNow();
    drainEvents();
    EXPECT_EQ(branch->state(), Failed);
    EXPECT_EQ(root.state(), Failed);
    EXPECT_EQ(canceled.count(), 1);
}

TEST(ComposedTask, DownloadFiguresLeaveOutSizeLessDoneButCountTheirSpeed)
{
    Tree t(3, 3);
    // Task 1 reports no total size, so its 50 bytes are left out of done, while its rate 7 still
    // counts.
    t.tasks[0]->setFigures(100, 1000, 10, true);
    t.tasks[1]->setFigures(50, 0, 7, true);
    t.tasks[2]->setFigures(30, 300, 5, false);
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    t.root->getDownloadProgress(done, total, speed, downloading);
    // 100 + 30 = 130 done, 1000 + 300 = 1300 total, 10 + 7 + 5 = 22 speed; downloading is true
    // because at least one sub-task is downloading.
    EXPECT_EQ(done, 130u);
    EXPECT_EQ(total, 1300u);
    EXPECT_EQ(speed, 22u);
    EXPECT_TRUE(downloading);

    // With no sub-task downloading any more, the flag must come back false; the counters are
    // zeroed because the call adds to them.
    t.tasks[0]->setFigures(0, 0, 0, false);
    t.tasks[1]->setFigures(0, 0, 0, false);
    done = total = speed = 0;
    t.root->getDownloadProgress(done, total, speed, downloading);
    EXPECT_FALSE(downloading);
}

TEST(ComposedTask, ResetAllowsASecondRun)
{
    Tree t(2, 1);
    t.root->execute();
    drainEvents();
    // Task 1 never starts, since the bound is one and task 0 failed.
    t.tasks[0]->failNow();
    drainEvents();
    ASSERT_EQ(t.root->state(), Failed);

    t.root->reset();
    EXPECT_EQ(t.root->state(), NotStarted);
    EXPECT_DOUBLE_EQ(t.root->progress(), 0.0);
    EXPECT_EQ(t.tasks[0]->state(), NotStarted);

    QSignalSpy finished(t.root.get(), &TaskSpecification::finished);
    t.root->execute();
    drainEvents();
    t.tasks[0]->finishNow();
    drainEvents();
    t.tasks[1]->finishNow();
    drainEvents();
    EXPECT_EQ(finished.count(), 1);
    // Task 0 started once in each run.
    EXPECT_EQ(t.tasks[0]->starts, 2);
}

// Builds its sub-tasks afresh on every run, as the download and replace lists do.
class RebuildingTask : public ComposedTaskSpecification {
    Q_OBJECT
public:
    explicit RebuildingTask(int count) : ComposedTaskSpecification(1, 1.0, nullptr), m_Count(count) {}
    // Makes count new sub-tasks on every call and starts them; earlier ones were dropped by reset.
    void execute() override
    {
        for (int i = 0; i < m_Count; ++i) {
            auto* task = new ScriptedTask(QString::number(i), &journal, this);
            tasks.append(task);
            addSubTask(task);
        }
        startSubTasks();
    }
    void reset() override
    {
        // Drops the sub-tasks made by the last run, then empties the test's own list so it holds
        // no pointers to tasks that are about to be deleted.
        clearSubTasks();
        tasks.clear();
        TaskSpecification::reset();
    }
    QStringList journal;
    QList<ScriptedTask*> tasks;

private:
    int m_Count;
};

TEST(ComposedTask, RebuiltTaskEndsEverySecondRun)
{
    for (const char* firstRun : {"fail", "cancel"}) {
        SCOPED_TRACE(firstRun);
        RebuildingTask root(2);
        QSignalSpy finished(&root, &TaskSpecification::finished);
        QSignalSpy canceled(&root, &TaskSpecification::canceled);
        root.execute();
        drainEvents();
        if (QLatin1String(firstRun) == QLatin1String("fail")) {
            root.tasks[0]->failNow();
        } else {
            // Makes task 0 end itself on cancel, so that the cancel run also ends instead of
            // waiting forever.
            root.tasks[0]->stopsOnCancel = true;
            root.cancel();
        }
        drainEvents();
        // Both kinds of first run must have ended the task once before it is reset.
        ASSERT_EQ(canceled.count(), 1);

        root.reset();
        drainEvents();
        root.execute();
        drainEvents();
        // Two fresh sub-tasks, not four, since reset cleared the list of the first run.
        ASSERT_EQ(root.tasks.size(), 2);
        root.tasks[0]->finishNow();
        drainEvents();
        root.tasks[1]->finishNow();
        drainEvents();
        EXPECT_EQ(finished.count(), 1);
        EXPECT_EQ(root.state(), Finished);
    }
}

// Every composed task drops its sub-tasks the same way: reset first, so that nothing of the first
// run goes on into the second.
TEST(ComposedTask, DroppedSubTasksAreResetBeforeTheyGo)
{
    RebuildingTask root(2);
    root.execute();
    drainEvents();
    // QPointer so the later check can see the deferred delete happen.
    QPointer<ScriptedTask> running = root.tasks[0];
    ASSERT_EQ(running->state(), Running);
    root.reset();
    ASSERT_FALSE(running.isNull()) << "deleted later, from the event loop";
    EXPECT_EQ(running->state(), NotStarted);
    // Delivers the pending deleteLater events, which the test expects drainEvents alone not to
    // have done.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(running.isNull());
}

// An end that a sub-task reports after its composed task was reset belongs to no run: it ends
// nothing, and the next run goes its normal way.
TEST(ComposedTask, AnEndReportedAfterAResetIsStale)
{
    Tree t(2, 1);
    t.root->execute();
    drainEvents();
    t.root->reset();
    QSignalSpy canceled(t.root.get(), &TaskSpecification::canceled);
    QSignalSpy finished(t.root.get(), &TaskSpecification::finished);
    // Ends reported by sub-tasks of the reset run: the root must neither end nor change its state.
    t.tasks[0]->cancelNow();
    t.tasks[1]->finishNow();
    drainEvents();
    EXPECT_EQ(t.root->state(), NotStarted);
    EXPECT_TRUE(canceled.isEmpty());
    EXPECT_TRUE(finished.isEmpty());

    t.root->execute();
    drainEvents();
    t.tasks[0]->finishNow();
    drainEvents();
    t.tasks[1]->finishNow();
    drainEvents();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(t.root->state(), Finished);
}

TEST(ComposedTask, StartsQueuedBeforeAResetStartNothing)
{
    Tree t(4, 2);
    t.root->execute();
    // Reset between execute and the event loop, while the start calls are still queued.
    t.root->reset(); // both start calls are still queued
    drainEvents();
    for (ScriptedTask* task : t.tasks)
        EXPECT_EQ(task->starts, 0) << "a reset task must not start sub-tasks";

    // The new run must start exactly two again; stale queued starts from the first run would push
    // this above the bound of two.
    t.root->execute();
    drainEvents();
    int running = 0;
    for (ScriptedTask* task : t.tasks)
        running += task->state() == Running;
    EXPECT_EQ(running, 2) << "the parallel bound holds across a reset";
    EXPECT_EQ(t.journal, (QStringList{"start 0", "start 1"}));
}

TEST(ComposedTask, UserCancelEndsCanceledEvenWhenSiblingsFailAsAConsequence)
{
    // A download that stops on cancel, beside a sibling that fails when told of the other's end.
    class FailsOnNotice : public ScriptedTask {
    public:
        using ScriptedTask::ScriptedTask;
        // Turns every notice of a sibling's end into a failure of its own.
        void handleOtherTaskCancelled(TaskSpecification*) override { failNow(); }
    };
    ListTask root(2, 1.0);
    auto* stops = new ScriptedTask("stops", nullptr, &root);
    stops->stopsOnCancel = true;
    auto* fails = new FailsOnNotice("fails", nullptr, &root);
    root.addSubTask(stops);
    root.addSubTask(fails);
    QSignalSpy canceled(&root, &TaskSpecification::canceled);
    root.execute();
    drainEvents();
    // stops ends canceled, which notifies fails; fails then fails, but the user's cancel decides
    // the result.
    root.cancel();
    drainEvents();
    ASSERT_EQ(canceled.count(), 1);
    EXPECT_EQ(fails->state(), Failed);
    EXPECT_EQ(root.state(), Canceled);
}

TEST(ComposedTask, FailureBeforeTheCancelStillEndsFailed)
{
    Tree t(3, 3);
    QSignalSpy canceled(t.root.get(), &TaskSpecification::canceled);
    t.root->execute();
    drainEvents();
    // The failure is recorded before the cancel request, so Failed outranks the cancels that
    // follow.
    t.tasks[0]->failNow();
    t.root->cancel();
    t.tasks[1]->cancelNow();
    t.tasks[2]->cancelNow();
    drainEvents();
    ASSERT_EQ(canceled.count(), 1);
    EXPECT_EQ(t.root->state(), Failed);
}

TEST(ComposedTask, NestedTaskStopsStartingWhenASiblingFails)
{
    ListTask root(2, 1.0);
    auto* failing = new ScriptedTask("failing", nullptr, &root);
    // A nested list with a bound of one inside a root with a bound of two, so failing and inner[0]
    // run together.
    auto* nested = new ListTask(1, 1.0, &root);
    QStringList journal;
    QList<ScriptedTask*> inner;
    for (int i = 0; i < 3; ++i) {
        inner << new ScriptedTask(QString::number(i), &journal, nested);
        nested->addSubTask(inner.last());
    }
    root.addSubTask(failing);
    root.addSubTask(nested);
    QSignalSpy canceled(&root, &TaskSpecification::canceled);
    root.execute();
    drainEvents();
    ASSERT_EQ(journal, QStringList{"start 0"});

    failing->failNow();
    // Finishing inner[0] would normally start inner[1]; after the sibling's failure it must not.
    inner[0]->finishNow();
    drainEvents();
    EXPECT_EQ(journal, QStringList{"start 0"}) << "nothing more starts once a sibling failed";
    EXPECT_EQ(nested->state(), Failed);
    ASSERT_EQ(canceled.count(), 1);
    EXPECT_EQ(root.state(), Failed);
}

} // namespace


namespace {

// A list of many items, as the download and replace stages are: a kept sub-task first, then work
// items made as they start.
class WorkList : public ListTask {
    Q_OBJECT
public:
    // A kept sub-task of weight 0.5 starts first; the count work items share the other 0.5.
    WorkList(int maxParallel, int count) : ListTask(maxParallel, 1.0)
    {
        first = new ScriptedTask(QStringLiteral("kept"), &journal, this, 0.5);
        addSubTask(first);
        setWorkItemCount(count);
        // Each item's weight; for 1000 items that is 0.0005, and all items together add 0.5 to
        // reach a full 1.0.
        m_Share = 0.5 / count;
    }
    // Only items that still exist and run; freed items show up as null QPointers and are skipped.
    QList<ScriptedTask*> running() const
    {
        QList<ScriptedTask*> live;
        for (const QPointer<ScriptedTask>& task : made) {
            if (task && task->state() == Running)
                live.append(task);
        }
        return live;
    }
    // Counts items not yet deleted, whatever their state.
    int alive() const
    {
        return int(std::count_if(made.begin(), made.end(), [](const QPointer<ScriptedTask>& t) { return !t.isNull(); }));
    }
    QStringList journal;
    ScriptedTask* first;
    QList<QPointer<ScriptedTask>> made;

protected:
    // Called by the list for each item index as it is needed; every item reports 10 of 10 bytes at
    // a rate of 3, not downloading.
    TaskSpecification* createWorkItem(int index) override
    {
        auto* task = new ScriptedTask(QString::number(index), &journal, this, m_Share);
        task->setFigures(10, 10, 3, false);
        // Recorded through QPointer, so the test sees each item's deletion without holding it
        // alive.
        made.append(task);
        return task;
    }

private:
    double m_Share;
};

// Runs queued calls and then the deferred deletes, so ended items are actually freed before the
// next check.
void freeDeferred()
{
    drainEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Starts the list and ends its kept sub-task, so that its first items run.
void startItems(WorkList& list)
{
    // The list first runs only its kept sub-task; the test expects the work items to start after
    // it ends.
    list.execute();
    freeDeferred();
    list.first->finishNow();
    freeDeferred();
}

// Ends every running item the way `end` says, until the list ends or no item runs.
void runItems(WorkList& list, const std::function<void(ScriptedTask*)>& end, int* maxAlive = nullptr)
{
    // Items started by startItems are in place before the first round.
    freeDeferred();
    // Stops once the list ended or nothing runs, so a list that starts no new item cannot loop
    // forever.
    while (list.state() == Running && !list.running().isEmpty()) {
        // Each round takes a fresh copy of the running items, so ending one while iterating does
        // not change the list being walked.
        for (ScriptedTask* task : list.running())
            end(task);
        freeDeferred();
        // Measured after the deletes, so ended items are not counted as alive.
        if (maxAlive)
            *maxAlive = std::max(*maxAlive, list.alive());
    }
}

} // namespace

TEST(ComposedTaskWorkList, ItemsLiveOnlyWhileTheyRunAndFoldIntoTheListsFigures)
{
    WorkList list(2, 1000);
    QSignalSpy finished(&list, &TaskSpecification::finished);
    startItems(list);
    int maxAlive = 0;
    runItems(
        list,
        [&](ScriptedTask* task) {
            task->report(1.0);
            task->finishNow();
        },
        &maxAlive);
    EXPECT_EQ(list.made.size(), 1000);
    // With a bound of two, at most two items exist at once after each round's deletes.
    EXPECT_LE(maxAlive, 2) << "an ended item is freed";
    EXPECT_EQ(list.alive(), 0);
    EXPECT_EQ(list.state(), Finished);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_NEAR(list.progress(), 1.0, 1e-9);
    EXPECT_EQ(list.journal.first(), "start kept");
    EXPECT_EQ(list.journal.last(), "start 999");

    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    list.getDownloadProgress(done, total, speed, downloading);
    // 1000 items of 10 bytes each give 10000 done and 10000 total, kept after the items were
    // freed.
    EXPECT_EQ(done, 10000u);
    EXPECT_EQ(total, 10000u);
    EXPECT_EQ(speed, 0u) << "an ended item's rate ends with it";
}

TEST(ComposedTaskWorkList, AFailedItemStopsTheListWithItsCauseAndAResetRunsAllAgain)
{
    WorkList list(2, 50);
    QSignalSpy canceled(&list, &TaskSpecification::canceled);
    startItems(list);
    int ended = 0;
    QList<TaskSpecification*> noticed;
    runItems(list, [&](ScriptedTask* task) {
        // Items end two per round in list order, 0 and 1, 2 and 3, 4 and 5, so the seventh to end
        // is item 6, which names the failure cause.
        if (++ended == 7) {
            task->failNow();
            return;
        }
        // Item 7 was running beside item 6 and records the failure notice it got; items after it
        // never start.
        if (ended > 7)
            noticed += task->notices;
        task->finishNow();
    });
    EXPECT_EQ(list.state(), Failed);
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(list.failureCause(), "6 failed");
    EXPECT_LT(list.made.size(), 50) << "nothing starts after a failure";
    EXPECT_EQ(noticed.size(), 1) << "the running sibling hears of the failure";

    list.reset();
    EXPECT_EQ(list.state(), NotStarted);
    EXPECT_DOUBLE_EQ(list.progress(), 0.0);
    // Cleared so that the count below holds only the items of the second run.
    list.made.clear();
    startItems(list);
    runItems(list, [](ScriptedTask* task) { task->finishNow(); });
    EXPECT_EQ(list.state(), Finished);
    EXPECT_EQ(list.made.size(), 50) << "a second run makes every item again";
    EXPECT_TRUE(list.failureCause().isEmpty());
}

TEST(ComposedTaskWorkList, CancelReachesTheRunningItemsAndAResetFreesThem)
{
    WorkList list(3, 20);
    startItems(list);
    ASSERT_EQ(list.running().size(), 3);
    for (ScriptedTask* task : list.running())
        task->stopsOnCancel = true;
    // All three running items stop on cancel, so the list ends Canceled and every item is freed
    // after the deletes.
    list.cancel();
    freeDeferred();
    EXPECT_EQ(list.state(), Canceled);
    EXPECT_EQ(list.alive(), 0);

    WorkList midRun(2, 20);
    startItems(midRun);
    const QList<ScriptedTask*> running = midRun.running();
    ASSERT_EQ(running.size(), 2);
    // A reset while two items run: they must be dropped and deleted, leaving the list NotStarted.
    midRun.reset();
    freeDeferred();
    EXPECT_EQ(midRun.alive(), 0) << "a reset drops the running items";
    EXPECT_EQ(midRun.state(), NotStarted);
}

#include "composedtask_test.moc"
