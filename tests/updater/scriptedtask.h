#ifndef SCRIPTEDTASK_H
#define SCRIPTEDTASK_H

#include "composedtaskspecification.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

#include <ostream>

// Test failures show texts, not their bytes.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// A leaf task the test drives by hand: it starts, reports and ends only when told to, and records
// what the framework did to it.
class ScriptedTask : public TaskSpecification {
    Q_OBJECT
public:
    ScriptedTask(const QString& name, QStringList* journal, QObject* parent, double weight = 1.0)
        : TaskSpecification(parent, weight), m_Name(name), m_Journal(journal)
    {
    }

    void execute() override
    {
        m_State = Running;
        ++starts;
        if (m_Journal)
            m_Journal->append(QStringLiteral("start ") + m_Name);
    }
    void cancel() override
    {
        TaskSpecification::cancel();
        ++cancelCalls;
        if (stopsOnCancel && m_State == Running)
            setCanceled();
    }
    void handleOtherTaskCancelled(TaskSpecification* canceledTask) override { notices.append(canceledTask); }
    void reset() override
    {
        ++resets;
        TaskSpecification::reset();
    }
    void getDownloadProgress(quint64& done, quint64& total, quint64& speed, bool& downloading) override
    {
        done = m_Done;
        total = m_Total;
        speed = m_Speed;
        downloading = m_Downloading;
    }

    void report(double fraction) { setProgress(fraction); }
    void finishNow() { setFinished(); }
    void failNow()
    {
        emit message(m_Name + QStringLiteral(" failed"));
        setFailed();
    }
    void cancelNow() { setCanceled(); }
    void setFigures(quint64 done, quint64 total, quint64 speed, bool downloading)
    {
        m_Done = done;
        m_Total = total;
        m_Speed = speed;
        m_Downloading = downloading;
    }

    int starts = 0;
    int cancelCalls = 0;
    int resets = 0;
    bool stopsOnCancel = false;
    QList<TaskSpecification*> notices;

private:
    QString m_Name;
    QStringList* m_Journal;
    quint64 m_Done = 0;
    quint64 m_Total = 0;
    quint64 m_Speed = 0;
    bool m_Downloading = false;
};

// A composed task over tasks made in advance by the test.
class ListTask : public ComposedTaskSpecification {
    Q_OBJECT
public:
    ListTask(int maxParallel, double weight, QObject* parent = nullptr)
        : ComposedTaskSpecification(maxParallel, weight, parent)
    {
    }
    void execute() override { startSubTasks(); }
};

// Runs queued calls (the composed task's start calls, pool results) until nothing is left.
inline void drainEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Waits for the end of a task whose end arrives through the event loop (work in the pool).
inline bool waitForEnd(TaskSpecification& task, int timeoutMs = 30000)
{
    QEventLoop loop;
    QObject::connect(&task, &TaskSpecification::finished, &loop, &QEventLoop::quit);
    QObject::connect(&task, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (task.state() == Running)
        loop.exec();
    return task.state() != Running;
}

#endif
