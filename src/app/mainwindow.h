#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QElapsedTimer>
#include <QWidget>

namespace Ui {
class MainWindow;
}

class Configuration;
class InstallationLock;
class QProcess;
class UpdateEngine;

// The updater's only window: what is updated, one progress bar, the details, and the run's
// questions and errors. It owns the update engine and hands over to the next process at the end.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(Configuration* config);
    ~MainWindow() override;

    void updateVersionLabel();
    // The lock this process holds on the installation; step one hands it to step two.
    void setInstallationLock(InstallationLock* lock) { m_Lock = lock; }
    void delete_force_update_files();

    // The window of this process, while it exists.
    static MainWindow* s_Instance;
    static bool s_CancelBoxOpen;
    // QC3_UNATTENDED=1: no question is asked (each takes the answer that changes nothing), errors
    // and stage messages go to standard error, a failed session ends the process with status 1.
    static bool unattended();
    static QString s_WebSite;

    // Statuses of the process beyond the event loop's 0 and 1.
    enum ExitStatus { ExitOtherUpdater = 3 };

public slots:
    void onRebootWithConfirmation();
    // SIGTERM, SIGINT or SIGHUP: passed on to step two while it runs; else the session is
    // cancelled and rolled back, and the process ends with status 1.
    void onTerminationSignal(int signal);

private slots:
    void onFatalError(QString errorMessage);
    void onVersionQueryFailed();
    void onStartUpdate();
    void onStartNewUpdater();
    void onAppendText(QString text);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onUpdateFailed(QString cause);
    void onDownloadProgress(qulonglong done, qulonglong total, qulonglong speed, bool downloading);
    void onCurrentFile(QString installedPath);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void showError(const QString& text);
    void appendDetail(const QString& text);
    void write_force_update_file(const QString& name);
    void drawBanner();
    void setBar(double doneFrac);
    void showStatus();
    void showEnded();

    Ui::MainWindow* m_Ui;
    Configuration* m_Config;
    UpdateEngine* m_Engine;
    InstallationLock* m_Lock = nullptr;
    bool m_Finished = false;
    bool m_CloseRequested = false;
    bool m_Started = false;
    bool m_RebootRequested = false;
    int m_EndingSignal = 0;
    // Step two, while step one of an unattended run waits for it.
    QProcess* m_StepTwo = nullptr;
    // The bar only moves forward during a session; a retried download does not take it back.
    int m_BarValue = 0;
    QString m_Transfer;
    QString m_CurrentFile;
    double m_Rate = 0.0;
    // Unattended runs print where the transfer stands every few seconds.
    QElapsedTimer m_LastProgressLine;
};

#endif
