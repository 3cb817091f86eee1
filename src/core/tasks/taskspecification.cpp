/*
 * Holds the state, weighted progress and last reported text shared by every task, and the helpers
 * a subclass calls to report and end a run. Progress is stored scaled by the weight: with weight
 * 4, setProgress(0.5) stores and emits 2. A failure and a cancel both emit canceled(); only
 * m_State tells them apart.
 */
#include "taskspecification.h"

TaskSpecification::TaskSpecification(QObject* parent, double weight) : QObject(parent), m_Weight(weight)
{
    // Each message and error is kept, so failureCause() returns the last text before the end.
    connect(this, &TaskSpecification::message, this, [this](const QString& text) { m_LastText = text; });
    connect(this, &TaskSpecification::error, this, [this](const QString& text) { m_LastText = text; });
}

void TaskSpecification::reset()
{
    m_CancelRequested = false;
    m_State = NotStarted;
    m_LastText.clear();
    m_Progress = 0 * m_Weight;
    emit updateProgress(m_Progress);
}

void TaskSpecification::getDownloadProgress(quint64& done, quint64& total, quint64& speed, bool& downloading)
{
    done = 0;
    total = 0;
    speed = 0;
    downloading = false;
}

void TaskSpecification::cancel()
{
    m_CancelRequested = true;
}

void TaskSpecification::handleOtherTaskCancelled(TaskSpecification*)
{
}

void TaskSpecification::onOtherTaskCancelled(TaskSpecification* task)
{
    // A task ignores the notice of its own bad end and any notice that arrives while it is not
    // running.
    if (task != this && m_State == Running)
        handleOtherTaskCancelled(task);
}

void TaskSpecification::setProgress(double fraction)
{
    m_Progress = m_Weight * fraction;
    emit updateProgress(m_Progress);
}

void TaskSpecification::setFinished()
{
    m_State = Finished;
    m_Progress = m_Weight;
    emit updateProgress(m_Weight);
    emit finished(this);
}

void TaskSpecification::setFailed()
{
    m_State = Failed;
    emit canceled(this);
}

void TaskSpecification::setCanceled()
{
    m_State = Canceled;
    emit canceled(this);
}
