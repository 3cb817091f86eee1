/*
 * Tests how asynchronous tasks deliver what their pool work reports. ScriptTask records every
 * text, progress, end and cancel signal it gets and notes any that arrived off the GUI thread. Its
 * ScriptFunc emits a fixed sequence and can be held back by an atomic flag until the test releases
 * it. The tests cover order and progress scaling, cancel leaving the work running, reset waiting
 * only for its own work and only for a bounded time, results dropped after reset, rollback data of
 * file-operation tasks, and six tasks under a ListTask.
 */
#include "asynctaskspecification.h"
#include "fastfileoptaskspecification.h"
#include "scriptedtask.h"
#include "slowfileopspecification.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// Work that reports a fixed script of texts and progress from its pool thread.
class ScriptFunc : public ASyncFunc {
    Q_OBJECT
public:
    // release may be null; then run starts at once.
    ScriptFunc(bool result, std::atomic<bool>* release) : m_Result(result), m_Release(release) {}
    bool run() override
    {
        // Polls in 1 ms steps until the flag is set, which lets a test keep the work in the pool
        // while it calls cancel or reset.
        while (m_Release && !m_Release->load())
            QThread::msleep(1);
        emit message(QStringLiteral("first"));
        // The work reports 0.5 of its own span; the tests expect the task to scale it by its
        // weight, so weight 0.2 gives "progress 0.1".
        emit progress(0.5);
        emit error(QStringLiteral("problem"));
        emit message(QStringLiteral("second"));
        return m_Result;
    }

private:
    bool m_Result;
    std::atomic<bool>* m_Release;
};

class ScriptTask : public ASyncTaskSpecification {
    Q_OBJECT
public:
    ScriptTask(bool result, double weight, std::atomic<bool>* release = nullptr)
        : ASyncTaskSpecification(nullptr, weight), m_Result(result), m_Release(release)
    {
        // Each signal the task emits becomes one line in events, in arrival order.
        connect(this, &TaskSpecification::message, this, [this](const QString& m) { record("message " + m); });
        connect(this, &TaskSpecification::error, this, [this](const QString& e) { record("error " + e); });
        connect(this, &TaskSpecification::updateProgress, this,
                [this](double p) { record("progress " + QString::number(p)); });
        connect(this, &TaskSpecification::finished, this, [this] { record("finished"); });
        connect(this, &TaskSpecification::canceled, this, [this] { record("canceled"); });
    }
    ASyncFunc* createFunc() override { return new ScriptFunc(m_Result, m_Release); }
    void setResult(bool result) { m_Result = result; }

    // offGuiThread stays true once any event was recorded on a thread other than the
    // application's.
    void record(const QString& event)
    {
        events.append(event);
        if (QThread::currentThread() != qApp->thread())
            offGuiThread = true;
    }

    QStringList events;
    bool offGuiThread = false;

private:
    bool m_Result;
    std::atomic<bool>* m_Release;
};

TEST(ASyncTask, ResultsArriveInTheGuiThreadAfterTheWorksTexts)
{
    struct Case {
        bool workResult;
        TaskState end;
        QString last;
        double finalProgress;
    };
    // With weight 0.2, success ends at 0.2 after a final progress line; failure keeps the 0.1 from
    // the work's 0.5 and ends with canceled instead of finished.
    for (const Case& c : {Case{true, Finished, "finished", 0.2}, Case{false, Failed, "canceled", 0.1}}) {
        ScriptTask task(c.workResult, 0.2);
        task.execute();
        // execute returns while the work is still in the pool.
        EXPECT_EQ(task.state(), Running);
        ASSERT_TRUE(waitForEnd(task));

        EXPECT_EQ(task.state(), c.end);
        EXPECT_FALSE(task.offGuiThread);
        // The work's four emissions arrive in order, before the result.
        QStringList expected{"message first", "progress 0.1", "error problem", "message second"};
        if (c.workResult)
            expected << "progress 0.2";
        expected << c.last;
        EXPECT_EQ(task.events, expected);
        EXPECT_DOUBLE_EQ(task.progress(), c.finalProgress);
    }
}

TEST(ASyncTask, CancelDoesNotStopTheWork)
{
    std::atomic<bool> release{false};
    ScriptTask task(true, 1.0, &release);
    task.execute();
    // Cancel comes while the work is held; releasing it afterwards still ends the task by the
    // work's own result.
    task.cancel();
    release = true;
    ASSERT_TRUE(waitForEnd(task));
    EXPECT_EQ(task.state(), Finished);
}

TEST(ASyncTask, ASecondRunStartedBeforeTheEventLoopEndsByItsOwnResult)
{
    ScriptTask task(false, 1.0);
    task.execute();
    task.reset(); // the first run's texts, progress and result are queued now
    // The second run's result differs from the first, so the final state shows which run ended the
    // task.
    task.setResult(true);
    task.events.clear();
    task.execute();
    ASSERT_TRUE(waitForEnd(task));
    EXPECT_EQ(task.state(), Finished);
    // events holds exactly one run's lines, with weight 1.0 giving progress 0.5 then 1: no queued
    // signal of the first run got through after reset.
    drainEvents();
    EXPECT_EQ(task.events, (QStringList{"message first", "progress 0.5", "error problem", "message second",
                                        "progress 1", "finished"}));
}

// A reset waits for its own work, which may still write what the reset is about to undo, and for
// nothing else in the pool; a work that outlasts the wait is left to end on its own.
TEST(ASyncTask, ResetWaitsForItsOwnWorkOnlyAndBoundedly)
{
    // Room in the pool for the unrelated work and the task's own, however few cores there are.
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(std::max(4, pool->maxThreadCount()));
    std::atomic<bool> unrelatedReleased{false};
    std::atomic<bool> resetReturned{false};
    // Unrelated pool work that spins until the releaser frees it, which happens once reset has
    // returned or after about ten seconds.
    pool->start([&] {
        while (!unrelatedReleased)
            QThread::msleep(1);
    });
    // Bounds the unrelated work so the test cannot hang if reset were to wait for it.
    std::thread releaser([&] {
        for (int i = 0; i < 10000 && !resetReturned; ++i)
            QThread::msleep(1);
        unrelatedReleased = true;
    });
    std::atomic<bool> ownRelease{false};
    ScriptTask task(true, 1.0, &ownRelease);
    task.execute();
    // Frees the task's own work 50 ms after execute, while reset is waiting.
    std::thread owner([&] {
        QThread::msleep(50);
        ownRelease = true;
    });
    task.reset();
    resetReturned = true;
    EXPECT_TRUE(ownRelease) << "the reset returned before its own work ended";
    EXPECT_FALSE(unrelatedReleased) << "the reset waited for unrelated work";
    owner.join();
    releaser.join();

    // The wait limit is a static shared by all tasks, so it is lowered to 50 ms only for the hung
    // task and restored afterwards.
    const int saved = ASyncTaskSpecification::s_ResetWaitMs;
    ASyncTaskSpecification::s_ResetWaitMs = 50;
    std::atomic<bool> never{false};
    ScriptTask hung(true, 1.0, &never);
    hung.execute();
    // The work is still held when the 50 ms run out, so reset returns with the task back at
    // NotStarted.
    hung.reset();
    EXPECT_EQ(hung.state(), NotStarted) << "a work that does not end does not hold the reset";
    never = true;
    ASyncTaskSpecification::s_ResetWaitMs = saved;
    // Once the hung work is released and the pool drained, delivering queued events shows its late
    // result never reaches the reset task.
    QThreadPool::globalInstance()->waitForDone(10000);
    drainEvents();
    EXPECT_FALSE(hung.events.contains("finished"));
}

TEST(ASyncTask, ResultArrivingAfterResetIsDropped)
{
    ScriptTask task(true, 1.0);
    task.execute();
    task.reset();
    drainEvents();
    EXPECT_EQ(task.state(), NotStarted);
    EXPECT_FALSE(task.events.contains("finished"));
}

class TouchFunc : public SlowFileOpFunc {
    Q_OBJECT
public:
    using SlowFileOpFunc::SlowFileOpFunc;
    // Succeeds only when the source path is the text "ok" and the target opens for writing, which
    // creates the file.
    bool run() override
    {
        QFile file(m_TargetPath);
        return m_SourcePath == QLatin1String("ok") && file.open(QIODevice::WriteOnly);
    }
};

class TouchTask : public SlowFileOpSpecification {
    Q_OBJECT
public:
    using SlowFileOpSpecification::SlowFileOpSpecification;
    ASyncFunc* createFunc() override { return new TouchFunc(m_SourcePath, m_TargetPath); }
};

TEST(SlowFileOp, RecordsExactlyItsTargetOnSuccessAndOnlyTheFailureTextOnFailure)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("made");
    struct Case {
        QString source;
        bool withList;
        TaskState end;
        int records;
        QStringList messages;
    };
    const Case cases[] = {
        {"ok", true, Finished, 1, {}},
        {"ok", false, Finished, 0, {}},
        {"bad", true, Failed, 0, {"could not make it"}},
    };
    for (const Case& c : cases) {
        RollbackDataList list;
        // The first argument is the failure text; rollback data is collected only when a list is
        // passed.
        TouchTask task("could not make it", c.withList ? &list : nullptr, c.source, target, nullptr, 1.0);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        ASSERT_TRUE(waitForEnd(task));
        EXPECT_EQ(task.state(), c.end) << c.source.toStdString();
        // Per case: "ok" with a list records one FILE_CREATE of the target, "ok" without a list
        // records nothing, "bad" records nothing and emits only the failure text.
        ASSERT_EQ(list.size(), c.records);
        if (c.records) {
            EXPECT_EQ(list[0].op, FILE_CREATE);
            EXPECT_EQ(list[0].path, target);
        }
        QStringList texts;
        for (const QList<QVariant>& m : messages)
            texts << m.at(0).toString();
        EXPECT_EQ(texts, c.messages);
    }
}

class MakeDirTask : public FastFileOpTaskSpecification {
    Q_OBJECT
public:
    using FastFileOpTaskSpecification::FastFileOpTaskSpecification;
    bool doOp() override
    {
        // mkdir fails when the directory already exists, which the third task below relies on.
        if (!QDir().mkdir(m_Path)) {
            emit message(QStringLiteral("cannot create %1").arg(m_Path));
            return false;
        }
        // Called even without a list; the unrecorded case below checks such a task still finishes.
        addRollbackData(RollbackData(DIR_CREATE, m_Path));
        return true;
    }
};

TEST(FastFileOp, EndsInsideExecuteAndRecordsOnlyWithAList)
{
    QTemporaryDir dir;
    RollbackDataList list;
    MakeDirTask recorded(dir.filePath("a"), &list, nullptr, 1.0);
    QSignalSpy finished(&recorded, &TaskSpecification::finished);
    // finished has already been emitted when execute returns.
    recorded.execute();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(recorded.state(), Finished);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].op, DIR_CREATE);

    MakeDirTask unrecorded(dir.filePath("b"), nullptr, nullptr, 1.0);
    unrecorded.execute();
    EXPECT_EQ(unrecorded.state(), Finished);

    // Same path as the first task, so mkdir fails; the task is canceled and the list keeps its
    // single entry.
    MakeDirTask failing(dir.filePath("a"), &list, nullptr, 1.0);
    QSignalSpy canceled(&failing, &TaskSpecification::canceled);
    failing.execute();
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(failing.state(), Failed);
    EXPECT_EQ(list.size(), 1);
}

TEST(ASyncTask, SeveralRunInParallelUnderAComposedTask)
{
    ListTask root(3, 1.0);
    QList<ScriptTask*> tasks;
    for (int i = 0; i < 6; ++i) {
        // Six subtasks of weight 1/6 each, whose shares add up to the root's 1.0.
        auto* task = new ScriptTask(true, 1.0 / 6);
        task->setParent(&root);
        root.addSubTask(task);
        tasks << task;
    }
    QSignalSpy finished(&root, &TaskSpecification::finished);
    root.execute();
    ASSERT_TRUE(waitForEnd(root));
    EXPECT_EQ(finished.count(), 1);
    // Six sixths need not add up to exactly 1 in floating point, hence the tolerance.
    EXPECT_NEAR(root.progress(), 1.0, 1e-12);
    for (ScriptTask* task : tasks)
        EXPECT_EQ(task->events.last(), "finished");
}

} // namespace

#include "asynctask_test.moc"
