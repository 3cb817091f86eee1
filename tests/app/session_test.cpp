/*
 * Tests the updater's session handling, task chain and main window against local test servers. The
 * Session fixture points TMPDIR at a temporary folder, removes the session record around each
 * test, and sets up a version 7 configuration for step two. Tests either drive UpdateEngine
 * through initialize, startUpdate and cancelUpdate, or run a MainTaskSpecification chain directly.
 * Served trees are published with UpdateTree, signed with QC3_PRIVATE_KEY, and
 * Configuration::s_UpdateUrl is pointed at the server first. The Window tests build a MainWindow,
 * find its engine as a child, emit its signals, and answer modal boxes from timers.
 */
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "httpservers.h"
#include "maintaskspecification.h"
#include "mainwindow.h"
#include "scopedenv.h"
#include "singleinstancechecker.h"
#include "testfiles.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "updatetree.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QTranslator>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>

#include <sys/stat.h>

namespace {

// Answers every message box that opens with the given button and records what it said.
class BoxAnswerer {
public:
    // A message box runs its own event loop, so this 10 ms timer still fires while a box is open
    // and answers it from inside that loop. Ticks with no box open do nothing.
    explicit BoxAnswerer(QMessageBox::StandardButton answer)
    {
        QObject::connect(&m_Timer, &QTimer::timeout, [this, answer] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            // Records the box as "title: text" before the click closes it.
            boxes << box->windowTitle() + ": " + box->text();
            QAbstractButton* button = box->button(answer);
            if (!button)
                button = box->buttons().first();
            button->click();
        });
        m_Timer.start(10);
    }
    QStringList boxes;

private:
    QTimer m_Timer;
};

// Failed downloads are retried at once while it exists.
struct NoRetryPause {
    NoRetryPause() { DownloadTaskSpecification::s_RetryPauseMs = 0; }
    ~NoRetryPause() { DownloadTaskSpecification::s_RetryPauseMs = m_Saved; }
    // The member initializer runs before the constructor body, so this saves the pause in force
    // before it is set to 0.
    int m_Saved = DownloadTaskSpecification::s_RetryPauseMs;
};

// A session's files: the update.ini beside this test program, the temporary directory, the
// installation. The version server is never asked: every configuration names its version.
class Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removes any record an earlier test left, so each test starts without a previous session.
        QFile::remove(UpdateIniData::iniPath());
        configuration.m_VersionNr = 7;
        configuration.m_ClientType = "client_linux_x86";
        configuration.m_ClientUpdate = true;
        configuration.m_Ready = true;
        // An installation always holds its updater.
        QFile updater(install.filePath("update"));
        // Opening for writing creates the updater as an empty file, which is closed when the QFile
        // leaves scope.
        ASSERT_TRUE(updater.open(QIODevice::WriteOnly));
    }
    void TearDown() override
    {
        QFile::remove(UpdateIniData::iniPath());
        // Also removes a directory a test may have made at the record's path; rmdir returns false
        // and changes nothing when the path is a file or absent.
        QDir().rmdir(UpdateIniData::iniPath());
    }
    QString sessionDir(int n) const { return temp.filePath("quillcast_temp_" + QString::number(n)); }
    // A linear congruential sequence: each byte is the top eight bits of the next state, so the
    // same seed and size always give the same bytes. For seed 7 the first state is 3429651764 and
    // the first byte is 204.
    static QByteArray randomBytes(int size, quint32 seed)
    {
        QByteArray bytes(size, 0);
        for (char& c : bytes) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 24);
        }
        return bytes;
    }
    // Version 7 with a small client file and a large one that the server sends at rate (nginx's
    // limit_rate), served from root; the update address points at it.
    static void serveClientWithLargeFile(const QString& root, const QByteArray& big, const char* rate,
                                         std::unique_ptr<NginxServer>* nginx)
    {
        // Publishes version 7 under root; the signed publish must succeed before any server
        // starts.
        UpdateTree tree(root, 7);
        tree.addFile(true, "client", "data/a.txt", "a, version 7");
        tree.addFile(true, "client", "data/big.bin", big);
        tree.addFile(false, "update", "update", "the updater's own tree, not used by step two");
        ASSERT_TRUE(tree.publish(QC3_PRIVATE_KEY));
        *nginx = std::make_unique<NginxServer>(root, QString("location ~ big { limit_rate %1; }").arg(rate));
        // An ASSERT only returns from this helper, so callers check the server again themselves.
        ASSERT_TRUE((*nginx)->isRunning()) << (*nginx)->log().toStdString();
        // All later requests of the session go to this server.
        Configuration::s_UpdateUrl = (*nginx)->url(UpdateTree::basePath());
    }
    void makeSession(int n, const QByteArray& file = "left over")
    {
        // Made with mode 0700 as a session folder. It fails if the folder exists, so each number
        // is used once per test.
        ASSERT_EQ(::mkdir(QFile::encodeName(sessionDir(n)).constData(), 0700), 0);
        // A left-over download file; whether it exists afterwards shows if the folder was kept or
        // cleaned.
        QFile left(sessionDir(n) + "/download._lzma2_");
        ASSERT_TRUE(left.open(QIODevice::WriteOnly));
        left.write(file);
    }

    QTemporaryDir temp;
    QTemporaryDir install;
    ScopedEnv tmpdir{"TMPDIR", QFile::encodeName(temp.path())};
    Configuration configuration;
};

TEST_F(Session, ARecordOfTheSameVersionIsContinued)
{
    makeSession(3);
    // A record for the configured version 7, pointing at session folder 3.
    ASSERT_TRUE(UpdateIniData::modify(7, sessionDir(3), install.path(), "client_linux_x86"));
    // Step one finds a session an earlier run left; step two always finds the one step one handed
    // over, which is no earlier session to tell the user of.
    for (const bool stepTwo : {false, true}) {
        SCOPED_TRACE(stepTwo ? "step two" : "step one");
        // Only m_ClientUpdate differs between the passes; the record and folder from the first
        // pass are still there for the second.
        configuration.m_ClientUpdate = stepTwo;
        UpdateEngine engine(&configuration, nullptr);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        ASSERT_TRUE(engine.initialize());
        EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT);
        EXPECT_EQ(texts(messages),
                  stepTwo ? QStringList() : QStringList{"Previous update session for v. 7 found"});
        // Both paths come from the record and not from a new session.
        EXPECT_EQ(configuration.m_TempDir, sessionDir(3));
        EXPECT_EQ(configuration.m_InstallDir, install.path());
        EXPECT_TRUE(QFileInfo::exists(sessionDir(3) + "/download._lzma2_")) << "verified downloads are kept";
    }
}

TEST_F(Session, ARecordOfAnotherVersionIsCleanedUp)
{
    makeSession(3);
    // Version 6 differs from the configured 7, so the old session is cleaned up and folder 0 is
    // taken for the new one.
    ASSERT_TRUE(UpdateIniData::modify(6, sessionDir(3), install.path(), "client_linux_x86"));
    configuration.m_ClientUpdate = false;
    UpdateEngine engine(&configuration, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(texts(messages),
              (QStringList{"Cleanup previous session (v. 6, " + sessionDir(3) + ") files...", "Ok"}));
    EXPECT_FALSE(QFileInfo::exists(sessionDir(3)));
    EXPECT_EQ(configuration.m_TempDir, sessionDir(0));
    QSettings ini(UpdateIniData::iniPath(), QSettings::IniFormat);
    // The record is rewritten for the new session.
    EXPECT_EQ(ini.value("current/dir").toString(), sessionDir(0));
    EXPECT_EQ(ini.value("current/version").toInt(), 7);
}

TEST_F(Session, RecordsThatAreNoSessionOfOursStartANewOneAndTouchNothing)
{
    QTemporaryDir precious;
    QFile keep(precious.filePath("keep"));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    // sessionDir(4) was never created, and precious exists but has no session name. In both cases
    // nothing may be deleted.
    for (const QString& dir : {sessionDir(4), precious.path()}) {
        SCOPED_TRACE(dir.toStdString());
        ASSERT_TRUE(UpdateIniData::modify(6, dir, install.path(), "client_linux_x86"));
        // A fresh configuration per pass, so the first pass's temporary folder is not carried into
        // the second.
        Configuration fresh;
        fresh.m_VersionNr = 7;
        fresh.m_ClientType = "client_linux_x86";
        UpdateEngine engine(&fresh, nullptr);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        ASSERT_TRUE(engine.initialize());
        EXPECT_TRUE(messages.isEmpty()) << "no clean-up of a directory that is gone or not ours";
        EXPECT_TRUE(fresh.m_TempDir.startsWith(temp.path() + "/quillcast_temp_"));
        // Removes the new session folder so the next pass starts without it.
        QDir(fresh.m_TempDir).removeRecursively();
    }
    EXPECT_TRUE(QFileInfo::exists(precious.filePath("keep")));
}

TEST_F(Session, AnUnwritableUpdateIniStopsTheStartAndLeavesNoSessionFolder)
{
    // A directory at the record's path makes writing the record fail.
    ASSERT_TRUE(QDir().mkdir(UpdateIniData::iniPath()));
    configuration.m_ClientUpdate = false;
    UpdateEngine engine(&configuration, nullptr);
    QSignalSpy errors(&engine, &UpdateEngine::error);
    EXPECT_FALSE(engine.initialize());
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    EXPECT_EQ(texts(errors), QStringList{"Failed to write update.ini. The updater does not seem to have the required "
                                         "write permissions."});
    EXPECT_TRUE(QDir(temp.path()).entryList({"quillcast_temp_*"}, QDir::Dirs).isEmpty())
        << "nothing could continue the session the folder was made for";
}

TEST_F(Session, CancelOnlyActsWhileRunningAndEndsTheSessionOnce)
{
    TestServer server(temp.path());
    ASSERT_TRUE(server.isRunning());
    ScopedEnv url("QC3_UPDATE_URL", server.url("/hang/").toUtf8());
    // Read after the ScopedEnv above, so the static address is taken while the variable names the
    // test server.
    Configuration::s_UpdateUrl = Configuration::defaultUpdateUrl();
    configuration.m_ClientUpdate = false;
    UpdateEngine engine(&configuration, nullptr);
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
    QSignalSpy figures(&engine, &UpdateEngine::downloadProgress);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    ASSERT_TRUE(engine.initialize());
    // Before startUpdate there is nothing to cancel, so the state must stay POST_INIT.
    engine.cancelUpdate();
    EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT) << "nothing to cancel before the start";
    ASSERT_TRUE(engine.startUpdate());
    EXPECT_TRUE(engine.isActive());
    // The cancel arrives after 300 ms, from the event loop that canceled.wait runs.
    QTimer::singleShot(300, &engine, &UpdateEngine::cancelUpdate);
    ASSERT_TRUE(canceled.wait(30000));
    EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
    EXPECT_EQ(texts(messages).last(), "User aborted update");
    ASSERT_FALSE(figures.isEmpty());
    // All-zero figures with downloading false end the transfer display.
    EXPECT_EQ(figures.last(), (QList<QVariant>{0ull, 0ull, 0ull, false}));
    int endings = 0;
    for (const QList<QVariant>& f : figures)
        endings += f == QList<QVariant>{0ull, 0ull, 0ull, false};
    EXPECT_EQ(endings, 1);

    // After clearing, initialize must find the same version's record again, which shows the
    // session is still recorded.
    engine.clearCanceledSession();
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    QSignalSpy again(&engine, &UpdateEngine::message);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(texts(again), QStringList{"Previous update session for v. 7 found"}) << "the failed session is continued";
}

// A failure is not the user's cancel: the engine names the first cause, in the words of the task
// that failed, and the session stays recorded for the next start.
TEST_F(Session, AFailedSessionEndsAsAFailureWithItsFirstCause)
{
    TestServer server(temp.path());
    ASSERT_TRUE(server.isRunning());
    // Every download fails here with status 404, as the expected cause below shows.
    ScopedEnv url("QC3_UPDATE_URL", server.url("/status/404/").toUtf8());
    Configuration::s_UpdateUrl = Configuration::defaultUpdateUrl();
    // Retries follow at once, so the failure arrives within the wait.
    NoRetryPause noPause;
    configuration.m_ClientUpdate = false;
    UpdateEngine engine(&configuration, nullptr);
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
    QSignalSpy failed(&engine, &UpdateEngine::updateFailed);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.startUpdate());
    ASSERT_TRUE(failed.wait(30000));
    EXPECT_TRUE(canceled.isEmpty());
    // A failure also leaves the engine CANCELED; only the signal tells it apart from a user's
    // cancel.
    EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
    const QString cause = failed.first().first().toString();
    EXPECT_TRUE(cause.startsWith("Unable to download update_linux_x86.ini._lzma2_: ")) << cause.toStdString();
    EXPECT_TRUE(cause.endsWith("returned 404")) << cause.toStdString();
    EXPECT_FALSE(texts(messages).contains("User aborted update"));
}

TEST_F(Session, TheChainHasSixStagesInStepOneAndSevenInStepTwo)
{
    TestServer server(temp.path());
    ASSERT_TRUE(server.isRunning());
    ScopedEnv url("QC3_UPDATE_URL", server.url("/status/404/").toUtf8());
    Configuration::s_UpdateUrl = Configuration::defaultUpdateUrl();
    QNetworkAccessManager manager;
    // The chain works directly in the fixture's temporary folder; no engine sets up a session
    // here.
    configuration.m_TempDir = temp.path();
    for (bool clientUpdate : {false, true}) {
        configuration.m_ClientUpdate = clientUpdate;
        MainTaskSpecification chain(&manager, &configuration, nullptr, 1.0);
        QSignalSpy messages(&chain, &TaskSpecification::message);
        chain.execute();
        // subTasks() is read right after execute(), before the chain fails.
        EXPECT_EQ(chain.subTasks().size(), clientUpdate ? 7 : 6);
        EXPECT_EQ(texts(messages).first(),
                  QString("Starting update process for ") + (clientUpdate ? "client" : "updater"));
        // canceled is emitted for a failed chain too, and state() then tells Failed from Canceled.
        QSignalSpy ended(&chain, &TaskSpecification::canceled);
        ASSERT_TRUE(ended.wait(30000));
        EXPECT_EQ(chain.state(), Failed);
    }
}

// Step two's chain cancelled while it downloads: nothing is installed. Reset, it runs every stage
// again and installs the version.
TEST_F(Session, TheChainCancelledWhileDownloadingRunsAgainAfterReset)
{
    QTemporaryDir server;
    // 2 MiB (2097152 bytes) at 800k per second takes about 2.6 s, which leaves time to cancel
    // during the transfer.
    const QByteArray big = randomBytes(2 << 20, 7);
    std::unique_ptr<NginxServer> nginx;
    serveClientWithLargeFile(server.path(), big, "800k", &nginx);
    ASSERT_TRUE(nginx && nginx->isRunning());
    configuration.m_TempDir = sessionDir(0);
    configuration.m_InstallDir = install.path();
    ASSERT_EQ(::mkdir(QFile::encodeName(configuration.m_TempDir).constData(), 0700), 0);

    QNetworkAccessManager manager;
    MainTaskSpecification chain(&manager, &configuration, nullptr, 1.0);
    QSignalSpy ended(&chain, &TaskSpecification::canceled);
    chain.execute();
    QElapsedTimer timer;
    timer.start();
    // Waits until the partial file has bytes, which shows the download stage is under way;
    // processEvents lets the network requests progress.
    while (QFileInfo(sessionDir(0) + "/data/big.bin._lzma2_.part").size() == 0 && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(chain.state(), Running);
    chain.cancel();
    // cancel() may emit canceled before it returns, so an emission already seen counts; wait alone
    // would need a second one.
    ASSERT_TRUE(ended.count() > 0 || ended.wait(30000));
    EXPECT_EQ(chain.state(), Canceled);
    EXPECT_FALSE(QFileInfo::exists(install.filePath("data"))) << "nothing is installed";

    // reset returns the chain to its start, and the same chain then runs every stage again.
    chain.reset();
    QSignalSpy finished(&chain, &TaskSpecification::finished);
    chain.execute();
    ASSERT_TRUE(finished.wait(60000)) << "state " << chain.state();
    EXPECT_EQ(readFile(install.filePath("data/a.txt")), "a, version 7");
    EXPECT_EQ(readFile(install.filePath("data/big.bin")), big);
}

// The session's progress moves with the bytes of the download stage: sampled each time the engine
// reports its transfer figures, it is the stages before plus the download stage's weight times the
// share of the bytes done, and the figures never go back.
TEST_F(Session, ProgressFollowsTheBytesOfARateLimitedDownload)
{
    QTemporaryDir server;
    // 3 MiB at 500k per second lasts about 6 s, which gives several progress reports.
    const QByteArray big = randomBytes(3 << 20, 9);
    std::unique_ptr<NginxServer> nginx;
    serveClientWithLargeFile(server.path(), big, "500k", &nginx);
    ASSERT_TRUE(nginx && nginx->isRunning());
    makeSession(3);
    // A record of the configured version, so initialize continues session 3 instead of starting a
    // new one.
    ASSERT_TRUE(UpdateIniData::modify(7, sessionDir(3), install.path(), "client_linux_x86"));

    UpdateEngine engine(&configuration, nullptr);
    double progress = 0.0;
    QList<QPair<double, double>> samples; // share of the bytes done, progress
    // Keeps the latest total progress so that each transfer report can be paired with it.
    QObject::connect(&engine, &UpdateEngine::updateProgress, [&](double value) { progress = value; });
    QObject::connect(&engine, &UpdateEngine::downloadProgress,
                     [&](qulonglong done, qulonglong total, qulonglong, bool downloading) {
                         // Only reports during a transfer of known size are sampled; the zero end
                         // report is skipped.
                         if (downloading && total > 0)
                             samples.append({double(done) / double(total), progress});
                     });
    QSignalSpy finished(&engine, &UpdateEngine::updateFinished);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.startUpdate());
    ASSERT_TRUE(finished.wait(90000));
    EXPECT_EQ(readFile(install.filePath("data/big.bin")), big);

    ASSERT_GE(samples.size(), 4) << "a transfer of several seconds";
    double lastShare = 0.0;
    // At half the bytes the expected progress is 0.15 + 0.4 × 0.5 = 0.35, within 0.03, and the
    // shares must not fall from one sample to the next.
    for (const auto& sample : samples) {
        // Product ini 0.1 and plan 0.05 are done; the download stage weighs 0.4.
        EXPECT_NEAR(sample.second, 0.15 + 0.4 * sample.first, 0.03) << "at " << sample.first;
        EXPECT_GE(sample.first, lastShare);
        lastShare = sample.first;
    }
    EXPECT_GT(samples.last().first - samples.first().first, 0.3) << "the samples span the transfer";
}

// A failure after the files were replaced (a required install command after them, a deletion
// that cannot happen) puts back every replaced and deleted file: the session fails over the
// installation it started from, never over a mix.
TEST_F(Session, AFailureAfterTheReplaceStageRollsBackTheWholeStepTwo)
{
    const struct {
        const char* name;
        bool failingCommand;
        bool immutableObsolete;
    } cases[] = {
        {"a required post-install command fails", true, false},
        {"an obsolete file cannot be deleted", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a version 6 installation: the updater, a.txt, and a file that
        // version 7 deletes.
        QDir(install.path()).removeRecursively();
        QDir(sessionDir(0)).removeRecursively();
        writeFile(install.filePath("update"), "updater");
        writeFile(install.filePath("data/a.txt"), "a, version 6");
        writeFile(install.filePath("data/obsolete.txt"), "gone in version 7");
        QTemporaryDir server;
        UpdateTree tree(server.path(), 7);
        tree.addFile(true, "client", "data/a.txt", "a, version 7");
        tree.addFile(true, "client", "data/b.txt", "b, new in version 7");
        // Version 7 lists obsolete.txt for deletion.
        tree.addLine(true, "delete", "data/obsolete.txt", "1");
        // Only the first case adds the required post-install command fail.sh, which exits with 3.
        if (c.failingCommand)
            tree.addLine(true, "postinstall", "fail.sh", QStringList{"linux32"});
        tree.addFile(false, "update", "update", "the updater's own tree, not used by step two");
        ASSERT_TRUE(tree.publish(QC3_PRIVATE_KEY));
        NginxServer nginx(server.path());
        ASSERT_TRUE(nginx.isRunning()) << nginx.log().toStdString();
        Configuration::s_UpdateUrl = nginx.url(UpdateTree::basePath());
        configuration.m_TempDir = sessionDir(0);
        configuration.m_InstallDir = install.path();
        ASSERT_EQ(::mkdir(QFile::encodeName(configuration.m_TempDir).constData(), 0700), 0);
        // The failing script is placed in the session folder.
        writeFile(sessionDir(0) + "/fail.sh", "#!/bin/sh\nexit 3\n");
        // Marks the file immutable so that deleting it fails. chattr needs privilege and a file
        // system that supports the flag; when it fails, the case is skipped.
        const bool immutable = c.immutableObsolete &&
            QProcess::execute("chattr", {"+i", install.filePath("data/obsolete.txt")}) == 0;
        if (c.immutableObsolete && !immutable) {
            std::cout << "[ SKIPPED  ] " << c.name << ": no immutable files here\n";
            continue;
        }

        QNetworkAccessManager manager;
        MainTaskSpecification chain(&manager, &configuration, nullptr, 1.0);
        QSignalSpy ended(&chain, &TaskSpecification::canceled);
        QSignalSpy messages(&chain, &TaskSpecification::message);
        chain.execute();
        const bool done = ended.wait(60000);
        // The flag is cleared before the ASSERT below, which could leave the test early and keep a
        // file the temporary folder could not delete.
        if (immutable)
            QProcess::execute("chattr", {"-i", install.filePath("data/obsolete.txt")});
        ASSERT_TRUE(done);
        EXPECT_EQ(chain.state(), Failed);
        EXPECT_TRUE(texts(messages).contains("rolling back file updates")) << texts(messages).join('\n').toStdString();
        // The rollback restores a.txt, removes the added b.txt and puts back the deleted file.
        EXPECT_EQ(readFile(install.filePath("data/a.txt")), "a, version 6");
        EXPECT_FALSE(QFileInfo::exists(install.filePath("data/b.txt")));
        EXPECT_EQ(readFile(install.filePath("data/obsolete.txt")), "gone in version 7");
    }
}

class Window : public Session {
protected:
    // The window owns its engine as a child object.
    UpdateEngine* engineOf(MainWindow& window) { return window.findChild<UpdateEngine*>(); }
};

TEST_F(Window, HeaderWithAndWithoutVersionText)
{
    // Channel 1 is shown as Beta and 0 as Stable, and the version line appears only while a
    // version string is set.
    configuration.m_Channel = 1;
    configuration.m_VersionString = "3.9.80";
    MainWindow window(&configuration);
    window.updateVersionLabel();
    auto* label = window.findChild<QLabel*>("versionLabel");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), "<div style=\"font-weight:bold;font-size:large\">Update to Quillcast 3.9.80</div>"
                             "<div style=\"margin-top:0.2em\">You are currently on <strong>Beta channel</strong>.</div>"
                             "<div style=\"margin-top:0.2em;font-style:italic\">Step two: Updating Quillcast client</div>");
    configuration.m_VersionString.clear();
    // The step line follows m_ClientUpdate: false is step one.
    configuration.m_ClientUpdate = false;
    configuration.m_Channel = 0;
    window.updateVersionLabel();
    EXPECT_EQ(label->text(), "<div style=\"margin-top:0.2em\">You are currently on <strong>Stable channel</strong>.</div>"
                             "<div style=\"margin-top:0.2em;font-style:italic\">Step one: Updating updater</div>");
    EXPECT_EQ(window.windowTitle(), "Quillcast 3 Client Update");
}

TEST_F(Window, TwoErrorsShowTwoBoxesAndTwoLines)
{
    MainWindow window(&configuration);
    // Each error signal opens its box at once, and the answerer closes it from the box's own loop.
    // The second emit therefore runs only after the first box is gone.
    BoxAnswerer answerer(QMessageBox::Ok);
    emit engineOf(window)->error("first problem");
    emit engineOf(window)->error("second problem");
    EXPECT_EQ(answerer.boxes, (QStringList{"Error: first problem", "Error: second problem"}));
    // Each error is also appended to the details as one line.
    EXPECT_EQ(window.findChild<QTextEdit*>("outputTextEdit")->toPlainText(), "first problem\nsecond problem");
}

TEST_F(Window, AFailedVersionQueryShowsOneBoxOverTheWindowAndEndsTheLoopWithZero)
{
    MainWindow window(&configuration);
    window.show();
    QStringList boxes;
    QWidget* parent = nullptr;
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        boxes << box->windowTitle() + ": " + box->text();
        // Kept to show that the box is parented to the main window.
        parent = box->parentWidget();
        // Abort is pressed, and the event loop must still end with 0.
        box->button(QMessageBox::Abort)->click();
    });
    answerer.start(10);
    QTimer::singleShot(0, &configuration, [this] { emit configuration.versionQueryFailed(); });
    // A fallback exit with 99, so a loop that never ends fails the check instead of hanging.
    QTimer::singleShot(30000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(boxes, QStringList{"Error: Failed to query latest client\nversion from update server."});
    EXPECT_EQ(parent, &window);
}

TEST_F(Window, TheEnginesRebootRequestAsksTheUser)
{
    MainWindow window(&configuration);
    BoxAnswerer answerer(QMessageBox::No);
    // Emitted from the event loop, so the box opens inside exec.
    QTimer::singleShot(0, engineOf(window), [&window, this] { emit engineOf(window)->rebootRequested(); });
    QTimer::singleShot(30000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), 0);
    ASSERT_EQ(answerer.boxes.size(), 1);
    EXPECT_TRUE(answerer.boxes.first().startsWith("Confirm reboot: ")) << answerer.boxes.first().toStdString();
}

TEST_F(Window, CloseAsksWhileActiveAndAYesCancelsAndEndsTheLoop)
{
    TestServer server(temp.path());
    ASSERT_TRUE(server.isRunning());
    ScopedEnv url("QC3_UPDATE_URL", server.url("/hang/").toUtf8());
    Configuration::s_UpdateUrl = Configuration::defaultUpdateUrl();
    configuration.m_ClientUpdate = false;
    MainWindow window(&configuration);
    window.show();
    // invokeMethod calls the slot by name through the meta-object system.
    QMetaObject::invokeMethod(&window, "onStartUpdate");
    ASSERT_TRUE(engineOf(window)->isActive());

    {
        BoxAnswerer no(QMessageBox::No);
        // close() asks while the session is active, and the answer No leaves it running.
        window.close();
        EXPECT_EQ(no.boxes.size(), 1);
        EXPECT_TRUE(no.boxes.first().startsWith("Question: "));
        EXPECT_TRUE(engineOf(window)->isActive()) << "No leaves the update running";
    }
    BoxAnswerer yes(QMessageBox::Yes);
    // The second close must not ask again, which the single recorded box below checks.
    QTimer::singleShot(0, [&window] {
        window.close();
        window.close();
    });
    QTimer::singleShot(30000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), 0) << "the loop ends with 0 once the cancellation is through";
    EXPECT_EQ(yes.boxes.size(), 1) << "one question, and no cancel box after a confirmed close";

    // The window must not start a new session after a confirmed cancel.
    QMetaObject::invokeMethod(&window, "onStartUpdate");
    EXPECT_FALSE(engineOf(window)->isActive()) << "a session ended by the user is not started again";
}

// A session that fails says so in one box with its first cause, not as a cancel; the errors on the
// way are in the details. The Cancel button then closes the window.
TEST_F(Window, AFailureIsNamedWithItsCauseAndTheButtonThenCloses)
{
    TestServer server(temp.path());
    ASSERT_TRUE(server.isRunning());
    ScopedEnv url("QC3_UPDATE_URL", server.url("/status/404/").toUtf8());
    Configuration::s_UpdateUrl = Configuration::defaultUpdateUrl();
    NoRetryPause noPause;
    configuration.m_ClientUpdate = false;
    MainWindow window(&configuration);
    window.show();
    auto* button = window.findChild<QPushButton*>("cancelButton");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), "Cancel");
    BoxAnswerer answerer(QMessageBox::Ok);
    QMetaObject::invokeMethod(&window, "onStartUpdate");
    QElapsedTimer timer;
    timer.start();
    // Polls until the failure box has been answered, for at most 30 s.
    while (answerer.boxes.isEmpty() && timer.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(answerer.boxes.size(), 1) << answerer.boxes.join('\n').toStdString();
    EXPECT_EQ(answerer.boxes.first(), "Update: Update failed: Unable to download update_linux_x86.ini._lzma2_: "
                                      "update_linux_x86.ini._lzma2_ returned 404\n"
                                      "Push \"Details\" for the whole log.");
    const QString details = window.findChild<QTextEdit*>("outputTextEdit")->toPlainText();
    // The details must not report the failure as a cancel.
    EXPECT_FALSE(details.contains("cancelled")) << details.toStdString();
    EXPECT_TRUE(details.endsWith("Update failed: Unable to download update_linux_x86.ini._lzma2_: "
                                 "update_linux_x86.ini._lzma2_ returned 404"))
        << details.toStdString();
    // The bar is back at 0 after the failure.
    EXPECT_EQ(window.findChild<QProgressBar*>("totalProgressBar")->value(), 0);
    EXPECT_EQ(button->text(), "Close");
    // With the session over, the button reads Close and closes the window at once.
    button->click();
    EXPECT_FALSE(window.isVisible()) << "after the end the button closes without a question";
    EXPECT_EQ(answerer.boxes.size(), 1);
}

// The bar never goes back during a session (a retried download restarts its bytes); below it, the
// transfer's figures and the file being worked on.
TEST_F(Window, TheBarOnlyMovesForwardAndTheStatusShowsTheTransfer)
{
    MainWindow window(&configuration);
    UpdateEngine* engine = engineOf(window);
    auto* bar = window.findChild<QProgressBar*>("totalProgressBar");
    auto* status = window.findChild<QLabel*>("statusLabel");
    ASSERT_TRUE(bar && status);
    // Bar values are the reported progress times 1000 and only rise. 0.3 would go back and 1.1
    // exceeds 1.0, so both leave 500; 0.6 then shows 600.
    const struct {
        double reported;
        int shown;
    } steps[] = {{0.5, 500}, {0.3, 500}, {1.1, 500}, {0.6, 600}, {1.0, 1000}};
    for (const auto& step : steps) {
        emit engine->updateProgress(step.reported);
        EXPECT_EQ(bar->value(), step.shown) << step.reported;
    }
    // 1 MiB of 4 MiB at 512 KiB/s: the 3 MiB left take 6 s, shown as 0:06.
    emit engine->downloadProgress(1 << 20, 4 << 20, 512 << 10, true);
    emit engine->currentFile("data/sounds/ding.raw");
    EXPECT_EQ(status->text(), "1.0 MB of 4.0 MB, 512.0 kB/s, 0:06 left\ndata/sounds/ding.raw");
    // An end report clears the figures, while the file name line stays.
    emit engine->downloadProgress(0, 0, 0, false);
    EXPECT_EQ(status->text(), "\ndata/sounds/ding.raw");
}

// The details of a session over tens of thousands of files stay bounded: past twice the number it
// keeps, the oldest lines go, and the newest are there.
TEST_F(Window, TheDetailsKeepTheNewestLinesOfALongSession)
{
    MainWindow window(&configuration);
    const auto line = [](int i) { return QString("add/replace data/f%1.txt (whole file)").arg(i); };
    // Up to 10000 lines are kept whole.
    for (int i = 0; i < 10000; ++i)
        emit engineOf(window)->message(line(i));
    const QTextDocument* details = window.findChild<QTextEdit*>("outputTextEdit")->document();
    EXPECT_EQ(details->blockCount(), 10000);
    emit engineOf(window)->message(line(10000));
    EXPECT_EQ(details->blockCount(), 5000);
    EXPECT_EQ(details->firstBlock().text(), line(5001));
    EXPECT_EQ(details->lastBlock().text(), line(10000));
}

// Unattended, nothing asks or informs in a box: each report goes to standard error, the answer is
// the one that changes nothing, and the process ends with 1.
TEST_F(Window, UnattendedRunsShowNoBoxAndEndWithOne)
{
    // Unattended mode is on while this variable is set.
    ScopedEnv unattended("QC3_UNATTENDED", "1");
    const struct {
        const char* name;
        std::function<void(MainWindow&)> trigger;
    } cases[] = {
        {"version query failed", [this](MainWindow&) { emit configuration.versionQueryFailed(); }},
        {"configuration error", [this](MainWindow&) { emit configuration.fatalError("no client type"); }},
        {"engine fatal error", [this](MainWindow& w) { emit engineOf(w)->fatalError("invalid proxy"); }},
        {"reboot request", [this](MainWindow& w) { emit engineOf(w)->rebootRequested(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before each case. The last case, the reboot request, must leave it behind when
        // it declines the restart, which is checked after the loop.
        QFile::remove(QDir::tempPath() + "/qc3_force_update_check");
        MainWindow window(&configuration);
        window.show();
        // Would answer Yes to any box that did open; the empty list below shows that none did.
        BoxAnswerer answerer(QMessageBox::Yes);
        QTimer::singleShot(0, &window, [&] { c.trigger(window); });
        QTimer::singleShot(30000, [] { QCoreApplication::exit(99); });
        // Each case must end the event loop with 1.
        EXPECT_EQ(QApplication::exec(), 1);
        EXPECT_TRUE(answerer.boxes.isEmpty()) << answerer.boxes.join('\n').toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(QDir::tempPath() + "/qc3_force_update_check")) << "the restart was declined";
}

// The catalogue is part of the program: a new installation has no translations folder yet.
TEST_F(Window, SpeaksGermanFromTheCatalogueCompiledIntoTheProgram)
{
    QTranslator german;
    // Loaded from the resources and not from a folder on disk.
    ASSERT_TRUE(german.load("update_de_DE", ":/translations"));
    // Installed before the window is built, so its texts are translated when it is constructed.
    QCoreApplication::installTranslator(&german);
    {
        MainWindow window(&configuration);
        EXPECT_EQ(window.windowTitle(), "Quillcast 3 Client-Aktualisierung");
        EXPECT_EQ(window.findChild<QPushButton*>("cancelButton")->text(), "Abbrechen");
        EXPECT_EQ(window.findChild<QPushButton*>("detailsButton")->text(), "Details");
    }
    QCoreApplication::removeTranslator(&german);
    QTranslator qt;
    // The Qt catalogue is checked only when it is compiled in.
    if (qt.load("qt_de_DE", ":/translations")) {
        EXPECT_EQ(qt.translate("QPlatformTheme", "&Yes"), "&Ja");
    }
}

TEST_F(Window, ASecondInstanceBringsTheWindowToTheFront)
{
    MainWindow window(&configuration);
    QWidget other;
    window.show();
    other.show();
    // Another window is active first, so a change back must come from the notification.
    other.activateWindow();
    QApplication::processEvents();
    ASSERT_NE(QApplication::activeWindow(), &window);
    // Notifies the running instance as a second start would.
    ASSERT_TRUE(SingleInstanceChecker::notifyOtherInstance("#"));
    QElapsedTimer timer;
    timer.start();
    // Polls for up to 10 s while the window comes to the front.
    while (QApplication::activeWindow() != &window && timer.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(QApplication::activeWindow(), &window);
}

} // namespace
