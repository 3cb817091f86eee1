/*
 * Drives one update session through PRE_INIT, POST_INIT and RUNNING, then FINISHED or CANCELED;
 * initialize, startUpdate and clearCanceledSession abort the process when called in the wrong
 * state. initialize() reads the session record and either continues a session of the same version
 * or undoes and deletes one of another version; it then writes the record. startUpdate() builds
 * the main task, relays its signals and starts a one-second timer that polls download figures. The
 * task's finished or canceled signal stops the timer, removes session files as the step requires
 * and schedules the task's deletion. clearCanceledSession() returns a canceled engine to PRE_INIT.
 */
#include "updateengine.h"

#include "configuration.h"
#include "installedfilebackup.h"
#include "journal.h"
#include "maintaskspecification.h"
#include "proxyfactory.h"
#include "rsahelper.h"
#include "updateinidata.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QTimer>

#include <exception>

namespace {

// qFatal ends the process, so a call made in the wrong state never continues.
void assertState(int state, int expected, const char* text)
{
    if (state != expected)
        qFatal("ASSERT: \"%s\"", text);
}

} // namespace

UpdateEngine::UpdateEngine(Configuration* config, QObject* parent)
    : QObject(parent), m_Config(config), m_Timer(new QTimer(this)), m_NetworkManager(new QNetworkAccessManager(this))
{
    connect(m_Config, &Configuration::message, this, &UpdateEngine::message);
    connect(m_Timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    m_Config->readNetworkSettings();
    // The factory goes to the network manager below, which owns it from then on; an invalid proxy
    // setting is only reported, and the factory is installed anyway.
    auto* proxies = new ProxyFactory(m_Config->m_Proxy);
    const QString text = proxies->invalidReason();
    if (!text.isEmpty()) {
        // Queued, so that the report reaches the window, which connects right after constructing us.
        QMetaObject::invokeMethod(
            this, [this, text] { emit fatalError(text); }, Qt::QueuedConnection);
    }
    m_NetworkManager->setProxyFactory(proxies);
}

bool UpdateEngine::initialize()
{
    assertState(m_State, PRE_INIT, "m_State == PRE_INIT");
    try {
        // An exception from the crypto setup becomes a fatal error and leaves the state at
        // PRE_INIT.
        crypt_init();
    } catch (const std::exception& e) {
        emit fatalError(QString::fromLocal8Bit(e.what()));
        return false;
    }
    int prevVersion = 0;
    QString prevDir;
    QString prevInstallDir;
    // A record whose version matches passes prevDir and prevInstallDir to initalizeStart, so the
    // session continues there. A record for version 5 meeting version 6 is undone instead: its
    // folder is removed, both strings are cleared and the record is dropped, so initalizeStart
    // starts afresh.
    if (UpdateIniData::get(&prevVersion, nullptr, &prevDir, &prevInstallDir)) {
        qDebug() << "Current version =" << prevVersion << "/ new version =" << m_Config->m_VersionNr;
        if (prevVersion == m_Config->m_VersionNr) {
            qDebug() << "Continuing previous session";
            // Step two always finds the record step one handed over; only step one can meet one
            // left by an earlier, interrupted run.
            if (!m_Config->m_ClientUpdate)
                emit message(QStringLiteral("Previous update session for v. %1 found").arg(prevVersion));
        } else {
            qDebug() << "Cleaning up previous session";
            emit message(QStringLiteral("Cleanup previous session (v. %1, %2) files...").arg(prevVersion).arg(prevDir));
            // What that session changed goes back first: its kept originals go with its folder.
            QString reason;
            if (!Journal::undo(prevDir, this, &reason)) {
                emit error(
                    QStringLiteral("Cannot undo the unfinished update to version %1: %2").arg(prevVersion).arg(reason));
                // Returning here keeps the record and the folder, so the originals they hold are
                // not lost.
                return false;
            }
            removeSessionDirectory(prevDir, true);
            prevDir.clear();
            prevInstallDir.clear();
            UpdateIniData::removeRecord();
        }
    }
    if (!m_Config->initalizeStart(prevDir, prevInstallDir))
        return false;
    qDebug() << "initialize" << "modifying update.ini" << (m_Config->m_ClientUpdate ? 1 : 0);
    // Written for both steps; it names the version and the temporary and installation directories
    // that a later start uses to continue.
    if (!UpdateIniData::modify(m_Config->m_VersionNr, m_Config->m_TempDir, m_Config->m_InstallDir,
                               m_Config->m_ClientType)) {
        qDebug() << "Failed to write to update.ini";
        // Nothing could continue a session without its record: a folder made for it now goes.
        if (prevDir.isEmpty())
            removeSessionDirectory(m_Config->m_TempDir, false);
        emit error(QStringLiteral(
            "Failed to write update.ini. The updater does not seem to have the required write permissions."));
        return false;
    }
    m_State = POST_INIT;
    return true;
}

// Only called with a directory UpdateIniData::get has vetted: ours, named by us, in the temporary path.
void UpdateEngine::removeSessionDirectory(const QString& dir, bool reportResult)
{
    removeDirContents(dir);
    // cleanPath drops a trailing separator, so fileName is the last component: /tmp/upd/ gives
    // parent /tmp and name upd.
    const QFileInfo info(QDir::cleanPath(dir));
    QDir parent(info.absolutePath());
    // Without a parent the folder cannot exist either, and nothing is reported.
    if (!parent.exists())
        return;
    // rmdir removes only an empty directory, so anything removeDirContents could not delete leaves
    // the folder in place and reports failure.
    const bool removed = parent.rmdir(info.fileName());
    if (reportResult)
        emit message(removed ? QStringLiteral("Ok") : QStringLiteral("Failed to remove directory"));
}

bool UpdateEngine::startUpdate()
{
    assertState(m_State, POST_INIT, "m_State == POST_INIT");
    qDebug() << "Starting update";
    // The task is a child of this engine, and every signal is relayed before execute, which
    // already emits a message.
    m_Task = new MainTaskSpecification(m_NetworkManager, m_Config, this, 1.0);
    connect(m_Task, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_Task, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(m_Task, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(m_Task, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(m_Task, &TaskSpecification::message, this, &UpdateEngine::message);
    connect(m_Task, &TaskSpecification::rebootRequested, this, &UpdateEngine::rebootRequested);
    connect(m_Task, &TaskSpecification::fileStarted, this, &UpdateEngine::currentFile);
    m_State = RUNNING;
    // Polls the download figures once a second, for as long as the state stays RUNNING.
    m_Timer->start(1000);
    m_Task->execute();
    return true;
}

bool UpdateEngine::isActive() const
{
    return m_State == POST_INIT || m_State == RUNNING;
}

void UpdateEngine::clearCanceledSession()
{
    assertState(m_State, CANCELED, "m_State==CANCELED");
    m_State = PRE_INIT;
    // Disconnected first, so that the task, deleted later, can no longer reach these handlers.
    if (m_Task) {
        disconnect(m_Task, nullptr, this, nullptr);
        m_Task->deleteLater();
        m_Task = nullptr;
    }
}

void UpdateEngine::cancelUpdate()
{
    // Ignored outside RUNNING; the outcome still arrives through the task's signals.
    if (m_State == RUNNING && m_Task)
        m_Task->cancel();
}

void UpdateEngine::onTimer()
{
    if (m_State != RUNNING || !m_Task)
        return;
    quint64 done = 0;
    quint64 total = 0;
    quint64 speed = 0;
    bool downloading = false;
    // The figures are filled by reference; the zero defaults go out if the task leaves them unset.
    m_Task->getDownloadProgress(done, total, speed, downloading);
    emit downloadProgress(done, total, speed, downloading);
}

void UpdateEngine::onTaskFinished()
{
    m_Timer->stop();
    // Files are removed before FINISHED is set and before anyone hears of success.
    cleanup();
    m_State = FINISHED;
    emit message(QStringLiteral("Update successfully finished"));
    // Deleted later, because this slot runs inside the task's own signal.
    m_Task->deleteLater();
    m_Task = nullptr;
    // Zero figures reset the download display of listeners.
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    m_Timer->stop();
    m_State = CANCELED;
    // The Canceled state means the user stopped the session; any other state counts as a failure
    // and is reported with the task's first cause.
    const bool userCanceled = m_Task->state() == Canceled;
    const QString cause = m_Task->failureCause();
    if (userCanceled)
        emit message(QStringLiteral("User aborted update"));
    // Everything kept there went back with the rollback; only its empty folders are left.
    if (m_Config->m_ClientUpdate)
        InstalledFileBackup::removeEmptyHiddenFolder(*m_Config);
    m_Task->deleteLater();
    m_Task = nullptr;
    emit downloadProgress(0, 0, 0, false);
    if (userCanceled)
        emit updateCanceled();
    else
        emit updateFailed(cause);
}

void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    const QString localIni = UpdateIniData::iniPath();
    if (m_Config->m_ClientUpdate) {
        qDebug() << "Removing temporary files";
        emit message(QStringLiteral("Remove temporary files..."));
        InstalledFileBackup::removeHiddenFolder(*m_Config);
        QString dir;
        // Without a record only the hidden folder goes; the session folder, the local ini and the
        // installation's record stay.
        if (UpdateIniData::get(nullptr, nullptr, &dir, nullptr)) {
            removeSessionDirectory(dir, false);
            // The local ini goes along with the folder it names.
            QFile::remove(localIni);
            // Step one left the record in the installation so that an interrupted step two continues.
            UpdateIniData::removeRecord(m_Config->m_InstallDir + QStringLiteral("/update.ini"), dir);
            // Kept so that later version answers naming an older version are refused: the version
            // the signed ini names, never the unsigned answer's number.
            if (m_Config->m_SignedIniVersion > 0)
                UpdateIniData::recordInstalledVersion(m_Config->m_SignedIniVersion,
                                                      m_Config->m_InstallDir + QStringLiteral("/update.ini"));
        }
        emit message(QStringLiteral("Temporary files removed."));
    } else {
        // The record stays until step two ends: should step two be interrupted, the next start
        // continues this session instead of downloading everything again.
        qDebug() << "Kept the session record in" << localIni << "for the second step";
    }
}

// Works recursively in three passes: regular files, then symbolic links of any kind, then real
// subdirectories, each emptied before rmdir. Failures are silent, so a directory that keeps an
// entry simply stays.
void UpdateEngine::removeDirContents(const QString& path)
{
    QDir dir(path);
    const QDir::Filters filters = QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot;
    // NoSymLinks keeps links out of this pass and the directory pass; the middle pass removes
    // them.
    for (const QString& file : dir.entryList(QDir::Files | filters))
        dir.remove(file);
    // Symbolic links are never followed into; a link to a directory is removed as a link.
    for (const QFileInfo& link : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                   QDir::NoDotAndDotDot)) {
        if (link.isSymLink())
            QFile::remove(link.filePath());
    }
    for (const QString& sub : dir.entryList(QDir::Dirs | filters)) {
        removeDirContents(dir.filePath(sub));
        dir.rmdir(sub);
    }
}

// Deletes only the listed names that resolve to a file directly in directory; anything else, or
// anything missing, is skipped.
void UpdateEngine::removeQt4Files(const QString& directory)
{
    static const char* const names[] = {"libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4", "libQtSql.so.4"};
    const QDir dir(directory);
    for (const char* name : names) {
        const QString path = dir.absoluteFilePath(QLatin1String(name));
        if (QFileInfo(path).isFile()) {
            qDebug() << "Remove Qt4 file:" << path;
            QFile::remove(path);
        }
    }
}

// Each listed name is looked for with the _old_ prefix (update becomes _old_update) and is removed
// when any entry of that name exists.
void UpdateEngine::removeOldFiles(const QString& directory)
{
    static const char* const names[] = {
        "update",           "libQtCore.so.4",    "libQtGui.so.4",     "libQtNetwork.so.4", "libQtSql.so.4",
        "libQt5Core.so.5",  "libQt5Gui.so.5",    "libQt5Network.so.5", "libQt5Sql.so.5",    "libqgif.so",
        "libqjpeg.so",      "libqtaccessiblewidgets.so", "libsqlite.so"};
    const QDir dir(directory);
    for (const char* name : names) {
        const QString path = dir.absoluteFilePath(QStringLiteral("_old_") + QLatin1String(name));
        if (QFileInfo::exists(path)) {
            qDebug() << "Remove old file:" << path;
            QFile::remove(path);
        }
    }
}
