#include "composedtaskspecification.h"

#include <algorithm>

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, double weight, QObject* parent)
    : TaskSpecification(parent, weight), m_MaxParallel(std::max(1, maxParallel))
{
    // Queued, so that a sub-task never starts inside the call chain of its predecessor's end.
    connect(this, &ComposedTaskSpecification::startNextTask, this, &ComposedTaskSpecification::onStartNextTask,
            Qt::QueuedConnection);
}

// Above zero while a composed task resets the sub-tasks it drops (GUI thread only).
int ComposedTaskSpecification::s_DropDepth = 0;

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    dropSubTasks(LeaveToQObject);
}

void ComposedTaskSpecification::reset()
{
    for (TaskSpecification* task : qAsConst(m_SubTasks))
        task->reset();
    dropRunningWorkItems();
    m_Pending = m_SubTasks;
    m_Running.clear();
    m_Done.clear();
    beginRun();
    TaskSpecification::reset();
}

void ComposedTaskSpecification::beginRun()
{
    ++m_Run;
    m_SubTaskCanceled = false;
    m_DoneReported = false;
    m_StartsStopped = false;
    m_FailedBeforeCancel = false;
    m_FirstFailureCause.clear();
    m_NextWorkItem = 0;
    m_Folded = Folded();
}

void ComposedTaskSpecification::requestStart()
{
    m_QueuedStarts.append(m_Run);
    emit startNextTask();
}

void ComposedTaskSpecification::getDownloadProgress(quint64& done, quint64& total, quint64& speed,
                                                   bool& downloading)
{
    downloading = false;
    // An ended item's bytes stay in the figures; its rate ended with it.
    done += m_Folded.done;
    total += m_Folded.total;
    for (TaskSpecification* task : liveSubTasks()) {
        quint64 subDone = 0;
        quint64 subTotal = 0;
        quint64 subSpeed = 0;
        bool subDownloading = false;
        task->getDownloadProgress(subDone, subTotal, subSpeed, subDownloading);
        if (subDownloading)
            downloading = true;
        speed += subSpeed;
        // A download that does not know its size yet would make the fraction jump; leave it out.
        if (subTotal != 0) {
            done += subDone;
            total += subTotal;
        }
    }
}

void ComposedTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (m_State != Running)
        return;
    // A copy: a sub-task that ends inside its cancel() may make this task end and be reset by its owner.
    const QList<TaskSpecification*> subTasks = liveSubTasks();
    // A work item that ends inside an earlier one's cancel is freed only later, by the event loop.
    for (TaskSpecification* task : subTasks)
        task->cancel();
}

void ComposedTaskSpecification::handleOtherTaskCancelled(TaskSpecification* canceledTask)
{
    m_StartsStopped = true;
    emit otherTaskCancelled(canceledTask);
}

QString ComposedTaskSpecification::failureCause() const
{
    return m_FirstFailureCause.isEmpty() ? TaskSpecification::failureCause() : m_FirstFailureCause;
}

void ComposedTaskSpecification::subtasksDone()
{
    switch (subTasksResult()) {
    case Canceled:
        setCanceled();
        break;
    case Finished:
        setFinished();
        break;
    default:
        setFailed();
        break;
    }
}

void ComposedTaskSpecification::connectSubTask(TaskSpecification* task)
{
    connect(task, &TaskSpecification::finished, this, &ComposedTaskSpecification::onSubTaskFinished);
    connect(task, &TaskSpecification::canceled, this, &ComposedTaskSpecification::onSubTaskCanceled);
    connect(task, &TaskSpecification::error, this, &TaskSpecification::error);
    connect(task, &TaskSpecification::updateProgress, this, [this, task](double) { onSubTaskProgress(task); });
    connect(task, &TaskSpecification::message, this, &TaskSpecification::message);
    connect(task, &TaskSpecification::rebootRequested, this, &TaskSpecification::rebootRequested);
    connect(task, &TaskSpecification::fileStarted, this, &TaskSpecification::fileStarted);
    m_Notices.insert(task, connect(this, &TaskSpecification::otherTaskCancelled, task,
                                   &ComposedTaskSpecification::onOtherTaskCancelled));
}

void ComposedTaskSpecification::addSubTask(TaskSpecification* task)
{
    m_SubTasks.append(task);
    m_Pending.append(task);
    connectSubTask(task);
    onSubTaskProgress(task);
}

void ComposedTaskSpecification::setWorkItemCount(int count)
{
    m_WorkItemCount = std::max(0, count);
}

TaskSpecification* ComposedTaskSpecification::createWorkItem(int)
{
    return nullptr;
}

void ComposedTaskSpecification::startSubTasks()
{
    // Every run starts here. Classes that rebuild their sub-tasks on reset skip this class's reset()
    // and may already have set their state to Running; the run starts afresh all the same.
    beginRun();
    m_State = Running;
    const int count = int(std::min<qint64>(qint64(m_Pending.size()) + (m_WorkItemCount - m_NextWorkItem), m_MaxParallel));
    if (count == 0) {
        subtasksDone();
        return;
    }
    for (int i = 0; i < count; ++i)
        requestStart();
}

void ComposedTaskSpecification::clearSubTasks()
{
    dropSubTasks(s_DropDepth > 0 ? LeaveToQObject : DeleteLater);
}

void ComposedTaskSpecification::deleteSubTasksNow()
{
    dropSubTasks(DeleteNow);
}

void ComposedTaskSpecification::dropSubTasks(Disposal disposal)
{
    // Every object destroyed while a deferred delete for it is queued makes QObject search the
    // whole event queue. What the resets below drop goes with the sub-task that drops it, so it
    // needs no deferred delete of its own; a task that goes with its parent needs none either.
    ++s_DropDepth;
    // Reset before they go, so that nothing of this run goes on (work in the pool, rollbacks);
    // disconnected first, so that nothing they report on the way reaches this task.
    for (TaskSpecification* task : liveSubTasks()) {
        disconnect(task, nullptr, this, nullptr);
        // By its handle: a search by receiver would walk every sub-task's connection each time.
        disconnect(m_Notices.take(task));
        task->reset();
        if (disposal == DeleteNow)
            delete task;
        else if (disposal == DeleteLater || task->parent() != this)
            task->deleteLater();
    }
    --s_DropDepth;
    m_RunningWorkItems.clear();
    m_WorkItemCount = 0;
    m_NextWorkItem = 0;
    m_Folded = Folded();
    m_SubTasks.clear();
    m_Pending.clear();
    m_Running.clear();
    m_Done.clear();
    m_Contributions.clear();
    m_Notices.clear();
    m_ProgressSum = 0.0;
}

void ComposedTaskSpecification::dropRunningWorkItems()
{
    for (TaskSpecification* task : m_Running) {
        if (!m_RunningWorkItems.remove(task))
            continue;
        disconnect(task, nullptr, this, nullptr);
        disconnect(m_Notices.take(task));
        m_Contributions.remove(task);
        task->reset();
        task->deleteLater();
    }
    m_RunningWorkItems.clear();
}

QList<TaskSpecification*> ComposedTaskSpecification::liveSubTasks() const
{
    QList<TaskSpecification*> live = m_SubTasks;
    for (TaskSpecification* task : m_Running) {
        if (m_RunningWorkItems.contains(task))
            live.append(task);
    }
    return live;
}

TaskState ComposedTaskSpecification::subTasksResult() const
{
    bool canceledSeen = m_Folded.canceled > 0;
    bool allFinished = m_NextWorkItem >= m_WorkItemCount;
    if (m_Folded.failed > 0)
        return m_CancelRequested && !m_FailedBeforeCancel ? Canceled : Failed;
    for (const TaskSpecification* task : liveSubTasks()) {
        switch (task->state()) {
        case Failed:
            // Siblings told of a cancel may end Failed as a consequence; that is still the user's cancel.
            if (m_CancelRequested && !m_FailedBeforeCancel)
                return Canceled;
            return Failed;
        case Canceled:
            canceledSeen = true;
            allFinished = false;
            break;
        case Finished:
            break;
        case NotStarted:
        case Running:
            allFinished = false;
            break;
        }
    }
    if (canceledSeen)
        return Canceled;
    if (allFinished)
        return Finished;
    if (m_CancelRequested)
        return Canceled;
    if (m_SubTaskCanceled)
        return Failed;
    return Running;
}

void ComposedTaskSpecification::onStartNextTask()
{
    const quint64 run = m_QueuedStarts.isEmpty() ? m_Run : m_QueuedStarts.takeFirst();
    if (run != m_Run || m_State != Running)
        return;
    if (!hasWorkLeft() || m_SubTaskCanceled || m_CancelRequested || m_StartsStopped) {
        if (m_Running.isEmpty() && !m_DoneReported) {
            m_DoneReported = true;
            subtasksDone();
        }
        return;
    }
    if (m_Running.size() >= m_MaxParallel)
        return;
    TaskSpecification* task = takeNext();
    m_Running.append(task);
    task->execute();
}

TaskSpecification* ComposedTaskSpecification::takeNext()
{
    if (!m_Pending.isEmpty())
        return m_Pending.takeFirst();
    TaskSpecification* task = createWorkItem(m_NextWorkItem++);
    Q_ASSERT(task);
    m_RunningWorkItems.insert(task);
    connectSubTask(task);
    onSubTaskProgress(task);
    return task;
}

// A kept sub-task stays for the next run; a work item leaves only its figures.
void ComposedTaskSpecification::noteEnd(TaskSpecification* task)
{
    if (task->state() == Failed && m_FirstFailureCause.isEmpty())
        m_FirstFailureCause = task->failureCause();
    if (m_RunningWorkItems.remove(task))
        foldWorkItem(task);
    else
        m_Done.append(task);
}

void ComposedTaskSpecification::foldWorkItem(TaskSpecification* task)
{
    quint64 done = 0;
    quint64 total = 0;
    quint64 speed = 0;
    bool downloading = false;
    task->getDownloadProgress(done, total, speed, downloading);
    if (total != 0) {
        m_Folded.done += done;
        m_Folded.total += total;
    }
    switch (task->state()) {
    case Finished:
        ++m_Folded.finished;
        break;
    case Failed:
        ++m_Folded.failed;
        break;
    default:
        ++m_Folded.canceled;
        break;
    }
    // Its share stays in the running total; only the entry that tracked it goes.
    m_Contributions.remove(task);
    disconnect(task, nullptr, this, nullptr);
    disconnect(m_Notices.take(task));
    // Later: it is still inside the emission of its end.
    task->deleteLater();
}

// A running total, changed by each report's difference: summing every sub-task on every report
// would make a list of many files quadratic.
void ComposedTaskSpecification::onSubTaskProgress(const TaskSpecification* task)
{
    double& contribution = m_Contributions[task];
    m_ProgressSum += task->progress() - contribution;
    contribution = task->progress();
    setProgress(m_ProgressSum);
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification* task)
{
    if (!m_Running.removeOne(task))
        return;
    noteEnd(task);
    requestStart();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification* task)
{
    // An end that is not of a running sub-task of this run (one reported late, after a reset) is stale.
    if (!m_Running.removeOne(task))
        return;
    const bool failed = task->state() == Failed;
    noteEnd(task);
    if (failed && !m_CancelRequested)
        m_FailedBeforeCancel = true;
    if (!m_SubTaskCanceled) {
        m_SubTaskCanceled = true;
        emit otherTaskCancelled(task);
    }
    if (m_Running.isEmpty() && !m_DoneReported) {
        m_DoneReported = true;
        subtasksDone();
    }
}
