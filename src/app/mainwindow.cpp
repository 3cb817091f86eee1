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
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>

#include <cstdio>

MainWindow* MainWindow::s_Instance = nullptr;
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

} // namespace

bool MainWindow::unattended()
{
    return qgetenv("QC3_UNATTENDED") == "1";
}

MainWindow::MainWindow(Configuration* config) : QWidget(nullptr), m_Ui(new Ui::MainWindow), m_Config(config)
{
    m_Ui->setupUi(this);
    s_Instance = this;
    m_Engine = new UpdateEngine(m_Config, this);

    connect(m_Engine, &UpdateEngine::error, this, &MainWindow::showError);
    connect(m_Engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_Engine, &UpdateEngine::updateProgress, this,
            [this](double doneFrac) { m_Ui->totalProgressBar->setValue(int(doneFrac * 1000)); });
    connect(m_Engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_Engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_Engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(m_Engine, &UpdateEngine::rebootRequested, this, &MainWindow::onRebootWithConfirmation);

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

    auto* checker = new SingleInstanceChecker(this);
    connect(checker, &SingleInstanceChecker::otherInstanceActivate, this, [this](const QString& message) {
        if (message != QLatin1String("#"))
            return;
        raise();
        activateWindow();
    });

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
        text += QStringLiteral("<div style=\"font-weight:bold;font-size:large\">") +
                tr("Update to Quillcast %1").arg(m_Config->m_VersionString) + QStringLiteral("</div>");
    text += QStringLiteral("<div style=\"margin-top:0.2em\">") +
            tr("You are currently on <strong>%1 channel</strong>.").arg(channel) + QStringLiteral("</div>");
    text += QStringLiteral("<div style=\"margin-top:0.2em;font-style:italic\">") +
            (m_Config->m_ClientUpdate ? tr("Step two: Updating Quillcast client") : tr("Step one: Updating updater")) +
            QStringLiteral("</div>");
    m_Ui->versionLabel->setText(text);
}

void MainWindow::showError(const QString& text)
{
    m_Ui->outputTextEdit->append(text);
    if (unattended()) {
        toStandardError(text);
        return;
    }
    QMessageBox::critical(this, QObject::tr("Error"), text, QMessageBox::Ok);
}

void MainWindow::onFatalError(QString errorMessage)
{
    if (unattended())
        toStandardError(errorMessage);
    else
        QMessageBox::critical(this, QObject::tr("Error"), errorMessage, QMessageBox::Ok);
    QCoreApplication::exit(2);
}

void MainWindow::onVersionQueryFailed()
{
    QMessageBox::critical(this, QObject::tr("Error"),
                          QObject::tr("Failed to query latest client\nversion from update server."),
                          QMessageBox::Abort);
    QCoreApplication::exit(0);
}

void MainWindow::onAppendText(QString text)
{
    m_Ui->outputTextEdit->append(text);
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
    } else if (unattended()) {
        QCoreApplication::exit(1);
    }
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!m_Engine->isActive()) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_CloseRequested || unattended())
        return;
    const QMessageBox::StandardButton answer =
        QMessageBox::question(this, tr("Question"), tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    m_CloseRequested = true;
    m_Engine->cancelUpdate();
}

void MainWindow::onUpdateCanceled()
{
    if (m_CloseRequested) {
        QCoreApplication::exit(0);
        return;
    }
    m_Finished = false;
    m_Engine->clearCanceledSession();
    m_Ui->outputTextEdit->append(tr("Update cancelled"));
    m_Ui->totalProgressBar->setValue(0);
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

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    m_Finished = true;
    if (m_RebootRequested)
        return;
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
    const QStringList arguments{QStringLiteral("--clientupdate"), Configuration::defaultClientType(true),
                                QString::number(m_Config->m_VersionNr),
                                m_Config->m_VersionString.isEmpty() ? QStringLiteral("#") : m_Config->m_VersionString};
    // Step two takes this process's lock over, so that no other updater starts in between.
    if (m_Lock)
        m_Lock->beginHandOver();
    const bool started = ProcessTools::startClientUpdater(m_Config->m_TempDir, arguments);
    if (m_Lock)
        m_Lock->endHandOver();
    if (!started) {
        // Step one's work is kept: the next start continues the session.
        showError(QStringLiteral("Could not start the new updater in '%1'").arg(m_Config->m_TempDir));
        QCoreApplication::exit(1);
        return;
    }
    close();
}

void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    m_RebootRequested = true;
    QMessageBox::StandardButton answer = QMessageBox::No;
    if (!unattended()) {
        answer = QMessageBox::question(
            this, tr("Confirm reboot"),
            tr("<p>A computer restart is required to proceed with the client update. If you do not reboot now, the "
               "Quillcast update will be cancelled.</p><p>Do you want to reboot now?</p>"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    }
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
    QFile file(QDir::tempPath() + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QString text = QStringLiteral("Failed to store force update notice");
        m_Ui->outputTextEdit->append(text);
        qDebug() << text;
    }
}

void MainWindow::delete_force_update_files()
{
    qDebug() << "delete_force_update_files" << m_Config->m_ClientUpdate;
    if (m_Config->m_ClientUpdate)
        return;
    QFile::remove(QDir::tempPath() + QStringLiteral("/qc3_force_update"));
    QFile::remove(QDir::tempPath() + QStringLiteral("/qc3_force_update_check"));
}
