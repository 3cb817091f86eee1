#include "httpservers.h"
#include "installation.h"
#include "testfiles.h"
#include "updatetree.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <iostream>

namespace {

// A real installation of version 1 is brought to version 2 by the real program: step one against
// the updater's product ini, the hand-over to the updater assembled in the session directory,
// step two against the client's product ini, then the client's start script.
TEST(TwoStepUpdate, BringsARealInstallationToTheNewVersionByteForByte)
{
    QTemporaryDir root;
    const QString install = root.filePath("install");
    const QString temp = root.filePath("tmp");
    const QString started = root.filePath("client-started");
    ASSERT_TRUE(QDir().mkpath(temp));
    const QByteArray updater = readFile(QC3_UPDATE_PROGRAM);
    const QByteArray runScript = recordingStartScript("'" + started.toUtf8() + "'");
    writeFile(install + "/update", updater, kProgram);
    writeFile(install + "/qc3client_runscript.sh", runScript, kProgram);
    writeFile(install + "/data/a.txt", "a, version 1");
    writeFile(install + "/lib/libfoo.so.1", "foo, version 1");
    writeFile(install + "/old.txt", "gone in version 2");

    UpdateTree tree(root.filePath("server"), 2);
    tree.addFile(false, "update", "update", updater);
    tree.addFile(false, "update", "update_data/notes.txt", "updater data, version 2");
    tree.addFile(true, "client", "data/a.txt", "a, version 2");
    tree.addFile(true, "client", "lib/libfoo.so.1", QByteArray("foo, version 2 ").repeated(200));
    tree.addFile(true, "client", "new/b.txt", "b, new in version 2", false);
    tree.addFile(true, "client", "qc3client_runscript.sh", runScript);
    tree.addLine(true, "delete", "old.txt", "1");
    ASSERT_TRUE(tree.publish(QC3_SOURCE_DIR "/keys/dev-private.pem"));
    NginxServer nginx(root.filePath("server"));
    ASSERT_TRUE(nginx.isRunning()) << nginx.log().toStdString();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QC3_UPDATE_URL", nginx.url(UpdateTree::basePath()));
    environment.insert("TMPDIR", temp);
    environment.insert("QC3_UNATTENDED", "1");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess stepOne;
    stepOne.setProcessEnvironment(environment);
    stepOne.setProcessChannelMode(QProcess::ForwardedChannels);
    stepOne.start(install + "/update", {"--nouser", "update_linux_x86", "2", "2.0"});
    ASSERT_TRUE(stepOne.waitForFinished(120000));
    EXPECT_EQ(stepOne.exitCode(), 0);
    ASSERT_TRUE(waitForFile(started, 120000)) << "step two never started the client";
    EXPECT_EQ(readFile(started).trimmed(), install.toUtf8());

    QDir expectedDir(root.filePath("expected"));
    writeFile(expectedDir.filePath("update"), updater, kProgram);
    writeFile(expectedDir.filePath("qc3client_runscript.sh"), runScript, kProgram);
    writeFile(expectedDir.filePath("data/a.txt"), "a, version 2");
    writeFile(expectedDir.filePath("lib/libfoo.so.1"), QByteArray("foo, version 2 ").repeated(200), kProgram);
    writeFile(expectedDir.filePath("new/b.txt"), "b, new in version 2");
    // The installed version is recorded, written the way the updater writes it.
    QSettings(expectedDir.filePath("update.ini"), QSettings::IniFormat).setValue("installed/version", 2);
    const QMap<QString, QString> expected = snapshot(expectedDir.path());
    // The session directory goes once the client has been started; give the second step its end.
    QElapsedTimer timer;
    timer.start();
    while (snapshot(install) != expected && timer.elapsed() < 30000)
        QThread::msleep(100);
    EXPECT_EQ(snapshot(install), expected);
    EXPECT_TRUE(QDir(temp).entryList({"quillcast_temp_*"}, QDir::Dirs).isEmpty()) << "the session is removed";
}

TEST(Unattended, AFailingSessionEndsWithStatusOneAndItsReasonOnStandardError)
{
    QTemporaryDir root;
    const QString install = root.filePath("install");
    ASSERT_TRUE(QDir().mkpath(root.filePath("tmp")));
    ASSERT_TRUE(QDir().mkpath(root.filePath("server")));
    writeFile(install + "/update", readFile(QC3_UPDATE_PROGRAM), kProgram);
    NginxServer nginx(root.filePath("server"));
    ASSERT_TRUE(nginx.isRunning());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QC3_UPDATE_URL", nginx.url(UpdateTree::basePath()));
    environment.insert("TMPDIR", root.filePath("tmp"));
    environment.insert("QC3_UNATTENDED", "1");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess update;
    update.setProcessEnvironment(environment);
    update.start(install + "/update", {"--nouser", "update_linux_x86", "2"});
    ASSERT_TRUE(update.waitForFinished(120000));
    EXPECT_EQ(update.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(update.exitCode(), 1);
    const QString errors = QString::fromLocal8Bit(update.readAllStandardError());
    // A failure is named as one, with its first cause; it is no cancel.
    EXPECT_TRUE(errors.contains("Update failed: Unable to download update_linux_x86.ini._lzma2_: "
                                "update_linux_x86.ini._lzma2_ returned 404"))
        << errors.toStdString();
    EXPECT_FALSE(errors.contains("Update cancelled")) << errors.toStdString();
}

// Asked without a target, an unattended run whose version server cannot be reached ends at once
// with status 1 and says why, without a box waiting for nobody.
TEST(Unattended, AnUnreachableVersionServerEndsWithStatusOne)
{
    QTemporaryDir root;
    const QString install = root.filePath("install");
    ASSERT_TRUE(QDir().mkpath(root.filePath("tmp")));
    writeFile(install + "/update", readFile(QC3_UPDATE_PROGRAM), kProgram);
    // A port that was free a moment ago refuses connections.
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QC3_VERSION_URL", QString("http://127.0.0.1:%1/qc3-client-2").arg(port));
    environment.insert("QC3_UPDATE_URL", QString("http://127.0.0.1:%1/updater-images/client/").arg(port));
    environment.insert("QC3_CONFIG_DIR", root.filePath("no-config"));
    environment.insert("TMPDIR", root.filePath("tmp"));
    environment.insert("QC3_UNATTENDED", "1");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess update;
    update.setProcessEnvironment(environment);
    update.start(install + "/update", QStringList());
    ASSERT_TRUE(update.waitForFinished(120000));
    EXPECT_EQ(update.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(update.exitCode(), 1);
    const QString errors = QString::fromLocal8Bit(update.readAllStandardError());
    EXPECT_TRUE(errors.contains("Failed to query latest client version from update server.")) << errors.toStdString();
    EXPECT_TRUE(QDir(root.filePath("tmp")).entryList({"quillcast_temp_*"}, QDir::Dirs).isEmpty());
}

// The real window under an X server, in English and in German, a few seconds into a transfer and
// at a failure; the screenshots are kept beside this test program (artifacts/) for people to look
// at. The installation holds the updater alone, so the German title can only come from the
// catalogue compiled into the program.
TEST(RealWindow, ShowsItselfInEnglishAndGermanWhileDownloadingAndAtAFailure)
{
    if (QStandardPaths::findExecutable("xvfb-run").isEmpty() || QStandardPaths::findExecutable("xwd").isEmpty())
        GTEST_SKIP() << "xvfb-run and xwd are needed (scripts/install-deps.sh installs them)";
    const QString artifacts = QCoreApplication::applicationDirPath() + "/artifacts";
    ASSERT_TRUE(QDir().mkpath(artifacts));
    const struct {
        const char* locale;
        const char* title;
        const char* boxTitle;
    } languages[] = {{"en_US.UTF-8", "Quillcast 3 Client Update", "Update"},
                     {"de_DE.UTF-8", "Quillcast 3 Client-Aktualisierung", "Aktualisierung"}};
    for (const auto& language : languages) {
        for (const QString mode : {"download", "failure"}) {
            SCOPED_TRACE(std::string(language.locale) + " " + mode.toStdString());
            QTemporaryDir root;
            ASSERT_TRUE(QDir().mkpath(root.filePath("tmp")));
            TestServer server(root.path());
            ASSERT_TRUE(server.isRunning());
            const QString install = root.filePath("install");
            writeFile(install + "/update", readFile(QC3_UPDATE_PROGRAM), kProgram);
            const QString shot =
                artifacts + "/updater-" + QString(language.locale).left(2) + "-" + mode + ".xwd";
            QFile::remove(shot);

            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // A product ini that arrives at 100 bytes a second, or none at all.
            environment.insert("QC3_UPDATE_URL", server.url(mode == "download" ? "/drip/10/" : "/status/404/"));
            environment.insert("TMPDIR", root.filePath("tmp"));
            environment.insert("QC3_CONFIG_DIR", root.filePath("no-config"));
            environment.insert("LANG", language.locale);
            environment.insert("LC_ALL", language.locale);
            environment.insert("QT_QPA_PLATFORM", "xcb");
            // libxkbcommon-x11 reads past a string it hands to strndup; the sanitizer build would stop there.
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":intercept_strndup=0");
            // A second try: xvfb-run -a may pick a display whose previous server is still going away.
            QProcess xvfb;
            for (int attempt = 0; attempt < 2; ++attempt) {
                QDir(root.filePath("tmp")).removeRecursively();
                QDir().mkpath(root.filePath("tmp"));
                xvfb.setProcessEnvironment(environment);
                xvfb.start("xvfb-run", {"-a", "-s", "-screen 0 1024x768x24", QC3_SCREENSHOT_SCRIPT,
                                        install + "/update", shot, language.title, mode, language.boxTitle});
                ASSERT_TRUE(xvfb.waitForFinished(240000));
                if (xvfb.exitCode() == 0)
                    break;
                std::cout << "screenshot attempt " << attempt + 1 << " failed: "
                          << xvfb.readAllStandardError().toStdString() << "\n";
            }
            const QString output = QString::fromLocal8Bit(xvfb.readAllStandardOutput());
            ASSERT_EQ(xvfb.exitCode(), 0) << output.toStdString() << xvfb.readAllStandardError().toStdString();
            const QStringList size = output.split('\n', Qt::SkipEmptyParts);
            ASSERT_EQ(size.size(), 2) << output.toStdString();
            const int width = size[0].section(' ', 1).toInt();
            const int height = size[1].section(' ', 1).toInt();
            EXPECT_GE(width, 468) << "the banner's width and the margins";
            EXPECT_LE(width, 560);
            EXPECT_GE(height, 150);
            EXPECT_LE(height, 420);
            EXPECT_GT(QFileInfo(shot).size(), qint64(width) * height) << "a screenshot of at least the window";
        }
    }
}

} // namespace
