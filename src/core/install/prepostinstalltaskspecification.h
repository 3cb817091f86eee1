#ifndef PREPOSTINSTALLTASKSPECIFICATION_H
#define PREPOSTINSTALLTASKSPECIFICATION_H

#include "asynctaskspecification.h"
#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;

// Starts one install command from the temporary directory, waits for its end and reads its exit
// code: 0 success, 1010 success with a reboot request, anything else a failure that counts only
// when the command is required.
class PrePostInstallFunc : public ASyncFunc {
    Q_OBJECT
public:
    PrePostInstallFunc(InstallCommandData* command, Configuration* configuration);
    bool run() override;

    static int s_StartTimeoutMs;

signals:
    void rebootRequested();

private:
    // Copies of what the pool thread needs: the task's data may not be touched from there.
    InstallCommandData m_Command;
    QString m_TempDir;
    int m_TimeLimitMs;
};

class PrePostInstallTaskSpecification : public ASyncTaskSpecification {
    Q_OBJECT
public:
    PrePostInstallTaskSpecification(InstallCommandData* command, Configuration* configuration, QObject* parent,
                                    double weight);
    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;

private:
    InstallCommandData* m_Command;
    Configuration* m_Configuration;
};

// Runs the commands of one list one after another; a failed required command stops the list.
class PrePostInstallListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    PrePostInstallListTaskSpecification(QList<InstallCommandData>* commands, Configuration* configuration,
                                        QObject* parent, double weight);
    void execute() override;
    void reset() override;

private:
    QList<InstallCommandData>* m_Commands;
    Configuration* m_Configuration;
};

#endif
