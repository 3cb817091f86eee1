/*
 * The updater's window: it connects the UpdateEngine's signals to the progress bar, the two status
 * lines and the details, starts the session once the configuration is ready, and decides how the
 * process ends. Every outcome (finished, cancelled, failed, fatal, termination signal, restart
 * request) goes to a message box or, when QC3_UNATTENDED is "1", to standard error and an exit
 * status. After step one finishes, onStartNewUpdater starts step two with the installation lock
 * handed over. m_Started, m_Finished, m_CloseRequested and m_EndingSignal keep a late signal from
 * restarting or reporting a session twice.
 */
#include "mainwindow.h"

#include "configuration.h"
#include "installationlock.h"
#include "processtools.h"
#include "singleinstancechecker.h"
#include "ui_mainwindow.h"
#include "updateengine.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

// Set by the constructor; the destructor clears it only while it still names that window.
MainWindow* MainWindow::s_Instance = nullptr;
// Shared by onUpdateCanceled and onUpdateFailed: QMessageBox::critical runs a nested event loop,
// and an end signal arriving inside it must not open a second box.
bool MainWindow::s_CancelBoxOpen = false;
QString MainWindow::s_WebSite = QStringLiteral("https://www.quillcast.com/");

namespace {

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

void toStandardError(const QString& text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// Traditional format counts in powers of 1024 with one decimal: 1536 bytes gives "1.5 KB".
QString bytesText(quint64 bytes)
{
    return QLocale().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeTraditionalFormat);
}

// Hours appear only from 3600 s on: 3725 gives "1:02:05" (3725/60 = 62, 62 % 60 = 2, 3725 % 60 =
// 5), 125 gives "2:05".
QString durationText(qint64 seconds)
{
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Milliseconds between two progress lines of an unattended run.
const qint64 kProgressLineMs = 5000;
// The details keep at least this many of the newest lines and at most twice as many.
const int kDetailsLines = 5000;

} // namespace

// Only the exact value "1" counts; unset, empty or any other value means a person is there to be
// asked.
bool MainWindow::unattended()
{
    return qgetenv("QC3_UNATTENDED") == "1";
}

// Signals are connected before anything can emit them: the first start comes from main's timer or
// from Configuration::ready, both after construction.
MainWindow::MainWindow(Configuration* config) : QWidget(nullptr), m_Ui(new Ui::MainWindow), m_Config(config)
{
    m_Ui->setupUi(this);
    s_Instance = this;
    m_Engine = new UpdateEngine(m_Config, this);

    connect(m_Engine, &UpdateEngine::error, this, &MainWindow::showError);
    connect(m_Engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_Engine, &UpdateEngine::updateProgress, this, &MainWindow::setBar);
    connect(m_Engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_Engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_Engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(m_Engine, &UpdateEngine::updateFailed, this, &MainWindow::onUpdateFailed);
    connect(m_Engine, &UpdateEngine::downloadProgress, this, &MainWindow::onDownloadProgress);
    connect(m_Engine, &UpdateEngine::currentFile, this, &MainWindow::onCurrentFile);
    // The same as closing the window: asks first while the update runs.
    connect(m_Ui->cancelButton, &QPushButton::clicked, this, &QWidget::close);
    connect(m_Engine, &UpdateEngine::rebootRequested, this, &MainWindow::onRebootWithConfirmation);

    // Queued, so the scroll runs after the click has been handled and reads isVisible() once any
    // change of visibility made on that click has taken effect; it then shows the newest line.
    connect(
        m_Ui->detailsButton, &QPushButton::clicked, this,
        [this] {
            if (m_Ui->outputTextEdit->isVisible())
                m_Ui->outputTextEdit->verticalScrollBar()->setValue(
                    m_Ui->outputTextEdit->verticalScrollBar()->maximum());
        },
        Qt::QueuedConnection);

    m_Ui->quillcastLabel->setUrl(s_WebSite);
    m_Ui->banner->setUrl(s_WebSite);
    m_Ui->quillcastLabel->hide();
    m_Ui->outputTextEdit->hide();
    // Lines come and go by the thousand; an undo record of each would keep every text the details
    // ever held, a few hundred bytes for every file of the session.
    m_Ui->outputTextEdit->setUndoRedoEnabled(false);
    drawBanner();
    // Two lines always, so that the fixed-size window does not jump as the figures come and go;
    // the width is the banner's, long paths are elided.
    m_Ui->statusLabel->setMinimumHeight(2 * m_Ui->statusLabel->fontMetrics().lineSpacing());
    m_Ui->statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

    auto* checker = new SingleInstanceChecker(this);
    // Only "#", the message main sends when it finds this updater running, brings the window
    // forward; other messages are ignored.
    connect(checker, &SingleInstanceChecker::otherInstanceActivate, this, [this](const QString& message) {
        if (message != QLatin1String("#"))
            return;
        raise();
        activateWindow();
    });

    // A configuration error ends the process with status 1 in both modes; attended, the box comes
    // first.
    connect(m_Config, &Configuration::fatalError, this, [](const QString& text) {
        if (unattended()) {
            toStandardError(text);
        } else {
            QMessageBox::critical(nullptr, QObject::tr("Error"), text, QMessageBox::Ok);
        }
        QCoreApplication::exit(1);
    });
    connect(m_Config, &Configuration::ready, this, &MainWindow::onStartUpdate);
    connect(m_Config, &Configuration::versionQueryFailed, this, &MainWindow::onVersionQueryFailed);

    // Centred on the available size of the primary screen; without a primary screen the position
    // is left as it is.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move((area.width() - width()) / 2, (area.height() - height()) / 2);
    }
}

MainWindow::~MainWindow()
{
    if (s_Instance == this)
        s_Instance = nullptr;
    delete m_Ui;
}

void MainWindow::updateVersionLabel()
{
    QString channel;
    // 2, 1 and 0 name the channels; any other value leaves the channel name empty in the sentence.
    switch (m_Config->m_Channel) {
    case 2:
        channel = tr("Alpha");
        break;
    case 1:
        channel = tr("Beta");
        break;
    case 0:
        channel = tr("Stable");
        break;
    default:
        break;
    }
    QString text;
    if (!m_Config->m_VersionString.isEmpty())
        text += QStringLiteral("<div style=\"font-weight:bold;font-size:large\">")
                + tr("Update to Quillcast %1").arg(m_Config->m_VersionString) + QStringLiteral("</div>");
    text += QStringLiteral("<div style=\"margin-top:0.2em\">")
            + tr("You are currently on <strong>%1 channel</strong>.").arg(channel) + QStringLiteral("</div>");
    text += QStringLiteral("<div style=\"margin-top:0.2em;font-style:italic\">")
            + (m_Config->m_ClientUpdate ? tr("Step two: Updating Quillcast client") : tr("Step one: Updating updater"))
            + QStringLiteral("</div>");
    m_Ui->versionLabel->setText(text);
}

// Errors always reach the details; unattended they go to standard error, and attended they get a
// box only outside a running session.
void MainWindow::showError(const QString& text)
{
    appendDetail(text);
    if (unattended()) {
        toStandardError(text);
        return;
    }
    // During a session an error is one step of its failure, which the end names in one box.
    if (m_Engine->state() == UpdateEngine::RUNNING)
        return;
    QMessageBox::critical(this, QObject::tr("Error"), text, QMessageBox::Ok);
}

// Status 1 unattended, 2 after the box when attended.
void MainWindow::onFatalError(QString errorMessage)
{
    if (unattended()) {
        toStandardError(errorMessage);
        QCoreApplication::exit(1);
        return;
    }
    QMessageBox::critical(this, QObject::tr("Error"), errorMessage, QMessageBox::Ok);
    QCoreApplication::exit(2);
}

void MainWindow::onVersionQueryFailed()
{
    const QString text = QObject::tr("Failed to query latest client\nversion from update server.");
    if (unattended()) {
        // The line break is for the box; standard error gets the message as one line.
        toStandardError(QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
        QCoreApplication::exit(1);
        return;
    }
    QMessageBox::critical(this, QObject::tr("Error"), text, QMessageBox::Abort);
    // Attended, the user has seen why, and the process ends with status 0.
    QCoreApplication::exit(0);
}

// Thousands of files give tens of thousands of lines: the details keep the newest, and drop the
// oldest half at a time (a document trimmed at every line lays itself out again at every line). The
// log file (where enabled) and standard error (unattended) have them all.
void MainWindow::appendDetail(const QString& text)
{
    m_Ui->outputTextEdit->append(text);
    QTextDocument* details = m_Ui->outputTextEdit->document();
    if (details->blockCount() <= 2 * kDetailsLines)
        return;
    // Example with kDetailsLines = 5000: at 10001 blocks the cursor moves 10001 - 5000 = 5001
    // blocks from the start, so blocks 0 to 5000 are removed and the newest 5000 remain.
    QTextCursor cursor(details);
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, details->blockCount() - kDetailsLines);
    cursor.removeSelectedText();
}

void MainWindow::onAppendText(QString text)
{
    appendDetail(text);
    if (unattended())
        toStandardError(text);
}

void MainWindow::showEvent(QShowEvent* event)
{
    const int side = m_Ui->versionLabel->height();
    m_Ui->quillcastLabel->setMaximumSize(side, side);
    m_Ui->quillcastLabel->show();
    QWidget::showEvent(event);
}

// Both main's two-second timer and Configuration::ready call this; the guards let only the first
// call with a ready configuration start a session. When initialize() fails, the button only closes
// and an unattended run ends with 1.
void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate" << boolText(m_Finished) << boolText(m_Started);
    if (m_Finished || m_Started)
        return;
    if (m_Engine->isActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_Config->m_Ready) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    if (m_Engine->initialize()) {
        qDebug() << "Update engine initialized";
        m_Started = true;
        m_Engine->startUpdate();
    } else {
        m_Ui->cancelButton->setText(tr("Close"));
        if (unattended())
            QCoreApplication::exit(1);
    }
}

// While a session runs the close is always refused; the first confirmed request cancels it and
// sets m_CloseRequested, which silences later requests and makes the cancel or failure end with
// status 0. Unattended, the window cannot be closed during a session.
void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!m_Engine->isActive()) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_CloseRequested || unattended())
        return;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Question"), tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    m_CloseRequested = true;
    m_Engine->cancelUpdate();
}

// While step two runs as a child, the signal is passed on to it and this process waits for its
// status.
void MainWindow::onTerminationSignal(int signal)
{
    qDebug() << "Received signal" << signal;
    if (m_StepTwo) {
        // Step two rolls back and ends; its status becomes ours.
        ::kill(static_cast<pid_t>(m_StepTwo->processId()), signal);
        return;
    }
    // Only the first signal counts; a second one during the cancel is ignored.
    if (m_EndingSignal != 0)
        return;
    m_EndingSignal = signal;
    if (m_Engine->isActive()) {
        toStandardError(QStringLiteral("Ended by signal %1: cancelling the update").arg(signal));
        m_Engine->cancelUpdate();
        return;
    }
    // Between sessions: a finished step two has installed everything, anything else has not.
    toStandardError(QStringLiteral("Ended by signal %1").arg(signal));
    // Example: a finished step two exits 0; a finished step one (step two not started yet) or an
    // idle window exits 1.
    QCoreApplication::exit(m_Finished && m_Config->m_ClientUpdate ? 0 : 1);
}

// Checked in this order: a signal ends with 1, a confirmed close with 0; otherwise the session is
// cleared and reported, once.
void MainWindow::onUpdateCanceled()
{
    if (m_EndingSignal != 0) {
        m_Engine->clearCanceledSession();
        toStandardError(tr("Update cancelled"));
        QCoreApplication::exit(1);
        return;
    }
    if (m_CloseRequested) {
        QCoreApplication::exit(0);
        return;
    }
    m_Finished = false;
    m_Engine->clearCanceledSession();
    appendDetail(tr("Update cancelled"));
    showEnded();
    if (unattended()) {
        toStandardError(tr("Update cancelled"));
        QCoreApplication::exit(1);
        return;
    }
    if (s_CancelBoxOpen)
        return;
    s_CancelBoxOpen = true;
    QMessageBox::critical(this, tr("Update"), tr("Update cancelled. Push \"Details\" to check reasons."),
                          QMessageBox::Ok);
    s_CancelBoxOpen = false;
}

// The same ending as a cancel, with the cause in the line when one is given; there is no signal
// case here.
void MainWindow::onUpdateFailed(QString cause)
{
    if (m_CloseRequested) {
        QCoreApplication::exit(0);
        return;
    }
    m_Finished = false;
    m_Engine->clearCanceledSession();
    const QString line = cause.isEmpty() ? tr("Update failed") : tr("Update failed: %1").arg(cause);
    appendDetail(line);
    showEnded();
    if (unattended()) {
        toStandardError(line);
        QCoreApplication::exit(1);
        return;
    }
    if (s_CancelBoxOpen)
        return;
    s_CancelBoxOpen = true;
    QMessageBox::critical(this, tr("Update"), line + QLatin1Char('\n') + tr("Push \"Details\" for the whole log."),
                          QMessageBox::Ok);
    s_CancelBoxOpen = false;
}

// The bar stands at 0 after a session that did not finish; the button now only closes.
void MainWindow::showEnded()
{
    m_BarValue = 0;
    m_Ui->totalProgressBar->setValue(0);
    m_Transfer.clear();
    m_CurrentFile.clear();
    showStatus();
    m_Ui->cancelButton->setText(tr("Close"));
}

// The bar counts thousandths and only moves forward: 0.4567 gives 456, a smaller or equal value,
// or one above 1000, is dropped. showEnded sets m_BarValue back to 0 so a later session can move
// it again.
void MainWindow::setBar(double doneFrac)
{
    const int value = int(doneFrac * 1000);
    if (value <= m_BarValue || value > 1000)
        return;
    m_BarValue = value;
    m_Ui->totalProgressBar->setValue(value);
}

void MainWindow::onDownloadProgress(qulonglong done, qulonglong total, qulonglong speed, bool downloading)
{
    // A pause or an unknown total clears the figures and the smoothed rate, so the next transfer
    // starts its rate afresh.
    if (!downloading || total == 0) {
        m_Transfer.clear();
        m_Rate = 0.0;
        showStatus();
        return;
    }
    // Polled once a second; smoothed, so that the time left does not jump with every poll.
    m_Rate = m_Rate <= 0.0 ? double(speed) : 0.7 * m_Rate + 0.3 * double(speed);
    // done and total are unsigned: without this test, done above total would wrap to a huge
    // number.
    const quint64 left = total > done ? total - done : 0;
    m_Transfer = m_Rate >= 1.0 ? tr("%1 of %2, %3/s, %4 left")
                                     .arg(bytesText(done), bytesText(total), bytesText(quint64(m_Rate)),
                                          durationText(qint64(double(left) / m_Rate + 0.5)))
                               : tr("%1 of %2").arg(bytesText(done), bytesText(total));
    showStatus();
    // Unattended, a progress line goes to standard error at most once every kProgressLineMs.
    if (unattended() && (!m_LastProgressLine.isValid() || m_LastProgressLine.elapsed() >= kProgressLineMs)) {
        m_LastProgressLine.start();
        toStandardError(
            QStringLiteral("Downloading: %1 of %2 bytes, %3 bytes/s").arg(done).arg(total).arg(quint64(m_Rate)));
    }
}

void MainWindow::onCurrentFile(QString installedPath)
{
    m_CurrentFile = installedPath;
    showStatus();
}

void MainWindow::showStatus()
{
    // The path is elided in the middle to the banner's width, which keeps both ends of a long path
    // visible.
    const int width = m_Ui->banner->minimumWidth();
    const QString file = m_Ui->statusLabel->fontMetrics().elidedText(m_CurrentFile, Qt::ElideMiddle, width);
    m_Ui->statusLabel->setText(m_Transfer + QLatin1Char('\n') + file);
}

// The artwork has no words; the name and the translated subtitle are drawn over it.
void MainWindow::drawBanner()
{
    QPixmap banner(QStringLiteral(":/quillcast_banner"));
    // Without the resource the banner keeps whatever the form gave it.
    if (banner.isNull())
        return;
    QPainter painter(&banner);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont name = font();
    name.setBold(true);
    name.setPixelSize(29);
    painter.setFont(name);
    painter.setPen(QColor(0x1C, 0x24, 0x33));
    // The rectangles are fixed pixel places within the artwork; the pixel sizes keep the text
    // fitting them whatever the system font size.
    painter.drawText(QRect(64, 0, 260, 54), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Quillcast"));
    QFont subtitle = font();
    subtitle.setPixelSize(15);
    painter.setFont(subtitle);
    painter.setPen(QColor(0x2F, 0x6B, 0xD8));
    painter.drawText(QRect(200, 0, 256, 54), Qt::AlignRight | Qt::AlignVCenter, tr("Client Update"));
    painter.end();
    m_Ui->banner->setPixmap(banner);
}

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    m_Finished = true;
    setBar(1.0);
    m_Transfer.clear();
    m_CurrentFile.clear();
    showStatus();
    m_Ui->cancelButton->setText(tr("Close"));
    // A restart request has already decided the ending; neither follow-up runs.
    if (m_RebootRequested)
        return;
    // Step two starts the client and closes a second later; step one starts step two.
    if (m_Config->m_ClientUpdate) {
        QTimer::singleShot(1000, this, [this] {
            ProcessTools::startQc3Client(m_Config->m_InstallDir);
            close();
        });
    } else {
        QTimer::singleShot(1000, this, &MainWindow::onStartNewUpdater);
    }
}

void MainWindow::onStartNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    // "#" stands in the fourth argument whenever the version string is empty.
    const QStringList arguments{QStringLiteral("--clientupdate"), Configuration::defaultClientType(true),
                                QString::number(m_Config->m_VersionNr),
                                m_Config->m_VersionString.isEmpty() ? QStringLiteral("#") : m_Config->m_VersionString};
    // Step two takes this process's lock over, so that no other updater starts in between.
    // Unattended, a script learns the outcome from the program it started: step one runs step two
    // as its child and ends with its status.
    const QProcessEnvironment environment =
        m_Lock ? m_Lock->beginHandOver() : QProcessEnvironment::systemEnvironment();
    QProcess* child = nullptr;
    const bool started = unattended()
        ? (child = ProcessTools::runClientUpdater(m_Config->m_TempDir, arguments, environment, this)) != nullptr
        : ProcessTools::startClientUpdater(m_Config->m_TempDir, arguments, environment);
    // The hand-over ends right after the start, whether it succeeded or not, so that no later
    // program this process starts inherits the lock.
    if (m_Lock)
        m_Lock->endHandOver();
    if (!started) {
        // Step one's work is kept: the next start continues the session.
        showError(tr("Could not start the new updater in '%1'").arg(m_Config->m_TempDir));
        QCoreApplication::exit(1);
        return;
    }
    // Attended, step two runs on its own and step one simply closes.
    if (!child) {
        close();
        return;
    }
    // Step one ends with step two's status; a step two that was killed has failed.
    m_StepTwo = child;
    connect(child, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int code, QProcess::ExitStatus status) {
                m_StepTwo = nullptr;
                // A crash or kill of step two counts as status 1.
                const int result = status == QProcess::NormalExit ? code : 1;
                if (result != 0)
                    toStandardError(QStringLiteral("Step two ended with status %1").arg(result));
                QCoreApplication::exit(result);
            });
    // Hidden, not closed: closing the last window would end this process at once.
    hide();
}

// m_RebootRequested stops onUpdateFinished. Attended, "Yes" leaves the marker "qc3_force_update"
// and "No" the marker "qc3_force_update_check", and the process exits 0 either way; unattended it
// leaves the check marker and exits 1.
void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    m_RebootRequested = true;
    if (unattended()) {
        // Nobody to ask: the restart is declined, and the update is not done.
        toStandardError(QStringLiteral("A computer restart is required to continue the update; declined, since no one "
                                       "can be asked"));
        write_force_update_file(QStringLiteral("qc3_force_update_check"));
        QCoreApplication::exit(1);
        return;
    }
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Confirm reboot"),
        tr("<p>A computer restart is required to proceed with the client update. If you do not reboot now, the "
           "Quillcast update will be cancelled.</p><p>Do you want to reboot now?</p>"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        write_force_update_file(QStringLiteral("qc3_force_update"));
        QApplication::beep();
    } else {
        write_force_update_file(QStringLiteral("qc3_force_update_check"));
    }
    QCoreApplication::exit(0);
}

void MainWindow::write_force_update_file(const QString& name)
{
    // A marker in the shared temporary folder: never opened through another user's link, never
    // truncating a file someone else put there.
    const QByteArray path = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + name);
    // Without O_TRUNC or O_EXCL: an existing file is kept as it is, and only a regular file owned
    // by this user counts as the marker. Nothing is written into it: its presence is the notice.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    struct stat st;
    const bool ours = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    if (fd >= 0)
        ::close(fd);
    if (!ours) {
        const QString text = QStringLiteral("Failed to store force update notice");
        appendDetail(text);
        qDebug() << text;
    }
}

void MainWindow::delete_force_update_files()
{
    qDebug() << "delete_force_update_files" << m_Config->m_ClientUpdate;
    // Step two leaves the markers alone; only step one removes those left by an earlier run.
    if (m_Config->m_ClientUpdate)
        return;
    QFile::remove(QDir::tempPath() + QStringLiteral("/qc3_force_update"));
    QFile::remove(QDir::tempPath() + QStringLiteral("/qc3_force_update_check"));
}
