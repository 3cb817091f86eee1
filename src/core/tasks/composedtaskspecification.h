#ifndef COMPOSEDTASKSPECIFICATION_H
#define COMPOSEDTASKSPECIFICATION_H

#include "taskspecification.h"

#include <QHash>
#include <QList>
#include <QSet>

// A task whose work is an ordered list of sub-tasks, run at most m_MaxParallel at a time. It stops
// starting sub-tasks after the first bad end and ends once, when the last running sub-task has ended.
// The list holds kept sub-tasks (addSubTask) and then work items (setWorkItemCount): a work item's
// sub-task is made when it starts and freed once it has ended, its figures folded into counters, so a
// list of many files keeps only its running items alive and a poll of it walks only those.
class ComposedTaskSpecification : public TaskSpecification {
    Q_OBJECT
public:
    ComposedTaskSpecification(int maxParallel, double weight, QObject* parent);
    ~ComposedTaskSpecification() override;

    void reset() override;
    void getDownloadProgress(quint64& done, quint64& total, quint64& speed, bool& downloading) override;
    void cancel() override;
    void handleOtherTaskCancelled(TaskSpecification* canceledTask) override;
    // The cause of the sub-task that failed first; siblings stopped because of it fail later.
    QString failureCause() const override;

    virtual void subtasksDone();
    virtual void connectSubTask(TaskSpecification* task);

    void addSubTask(TaskSpecification* task);
    // Items 0..count-1 run after the kept sub-tasks, each made by createWorkItem() as it starts.
    void setWorkItemCount(int count);
    int workItemCount() const { return m_WorkItemCount; }
    void startSubTasks();
    void clearSubTasks();
    // For a destructor whose members its sub-tasks refer to: they are reset and deleted at once.
    void deleteSubTasksNow();
    TaskState subTasksResult() const;

    const QList<TaskSpecification*>& subTasks() const { return m_SubTasks; }

protected:
    // Makes the sub-task of one work item, parented to this task; called once per item and run.
    virtual TaskSpecification* createWorkItem(int index);

signals:
    void startNextTask();

private slots:
    void onStartNextTask();
    void onSubTaskFinished(TaskSpecification* task);
    void onSubTaskCanceled(TaskSpecification* task);

private:
    void beginRun();
    void requestStart();
    void onSubTaskProgress(const TaskSpecification* task);
    enum Disposal { DeleteLater, DeleteNow, LeaveToQObject };
    void dropSubTasks(Disposal disposal);
    bool hasWorkLeft() const { return !m_Pending.isEmpty() || m_NextWorkItem < m_WorkItemCount; }
    TaskSpecification* takeNext();
    void noteEnd(TaskSpecification* task);
    void foldWorkItem(TaskSpecification* task);
    void dropRunningWorkItems();
    // The kept sub-tasks and the running work items: every sub-task alive.
    QList<TaskSpecification*> liveSubTasks() const;

protected:
    QList<TaskSpecification*> m_SubTasks;
    QList<TaskSpecification*> m_Pending;
    QList<TaskSpecification*> m_Running;
    QList<TaskSpecification*> m_Done;
    int m_MaxParallel;
    bool m_SubTaskCanceled = false;
    bool m_DoneReported = false;

private:
    // Each queued start call carries the run it was made for, so that one left over from a run
    // that was reset starts nothing in the next.
    quint64 m_Run = 0;
    static int s_DropDepth;
    QHash<const TaskSpecification*, double> m_Contributions;
    QHash<const TaskSpecification*, QMetaObject::Connection> m_Notices;
    double m_ProgressSum = 0.0;
    QList<quint64> m_QueuedStarts;
    // A sibling of this task ended badly: nothing more of this run is started.
    bool m_StartsStopped = false;
    // A sub-task failed while no cancel had been requested: the end is Failed even if the user
    // cancels afterwards.
    bool m_FailedBeforeCancel = false;
    QString m_FirstFailureCause;

    int m_WorkItemCount = 0;
    int m_NextWorkItem = 0;
    QSet<const TaskSpecification*> m_RunningWorkItems;
    // What the work items that ended this run add up to.
    struct Folded {
        int finished = 0;
        int failed = 0;
        int canceled = 0;
        quint64 done = 0;
        quint64 total = 0;
    };
    Folded m_Folded;
};

#endif
