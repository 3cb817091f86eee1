#ifndef TASKSPECIFICATION_H
#define TASKSPECIFICATION_H

#include <QObject>
#include <QString>

enum TaskState { NotStarted = 0, Running = 1, Finished = 2, Failed = 3, Canceled = 4 };

// Base of every unit of update work. A task is started with execute(), reports through signals and
// ends with exactly one finished() or canceled(); m_State tells failure from cancellation.
class TaskSpecification : public QObject {
    Q_OBJECT
public:
    TaskSpecification(QObject* parent, double weight);

    virtual void execute() = 0;
    virtual void reset();
    // Every implementation writes all four values (speed in bytes per second) and changes nothing.
    virtual void getDownloadProgress(quint64& done, quint64& total, quint64& speed, bool& downloading);
    virtual void cancel();
    virtual void handleOtherTaskCancelled(TaskSpecification* canceledTask);

    TaskState state() const { return m_State; }
    double progress() const { return m_Progress; }
    double weight() const { return m_Weight; }
    bool cancelRequested() const { return m_CancelRequested; }
    // Why the task failed, in words a user can act on: the last text it reported before its end.
    virtual QString failureCause() const { return m_LastText; }

signals:
    void finished(TaskSpecification* task);
    void canceled(TaskSpecification* task);
    void error(QString errorMessage);
    void updateProgress(double doneFrac);
    void message(QString message);
    void otherTaskCancelled(TaskSpecification* task);
    // An install command asked for a restart of the computer; composed tasks pass it up.
    void rebootRequested();
    // Work on an installed file began (its path in the installation); composed tasks pass it up.
    void fileStarted(QString installedPath);

protected slots:
    void onOtherTaskCancelled(TaskSpecification* task);

protected:
    void setProgress(double fraction);
    void setFinished();
    void setFailed();
    void setCanceled();

    bool m_CancelRequested = false;
    double m_Weight;
    double m_Progress = 0.0;
    TaskState m_State = NotStarted;

private:
    QString m_LastText;
};

#endif
