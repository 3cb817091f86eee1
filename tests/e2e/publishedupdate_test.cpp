#include "publishedupdate.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <signal.h>

QStringList withPath(const QStringList& lines, const QString& part)
{
    return lines.filter(part);
}

namespace {

// An installation that holds only the updater asks the version server and gets the newest version
// of the stable channel; a later update of version 1 fetches patches, not the whole changed files.
TEST_F(PublishedUpdate, FreshAndPatchedUpdatesThroughTheVersionQuery)
{
    serve();
    installVersion(0);
    EXPECT_EQ(runUpdate(), 0);
    expectInstalled(2);
    // The client is started detached; its marker may come a little after step two has ended.
    ASSERT_TRUE(waitForFile(started(), kRunMs)) << "the client was not started";
    EXPECT_EQ(readFile(started()).trimmed(), install().toUtf8()) << "the client was started in its installation";
    EXPECT_TRUE(QDir(temp()).entryList({"quillcast_temp_*"}, QDir::Dirs).isEmpty()) << "the session is removed";

    QDir(install()).removeRecursively();
    QFile::remove(started());
    installVersion(1);
    const int mark = m_Nginx->accessLog().size();
    EXPECT_EQ(runUpdate(), 0);
    expectInstalled(2);
    EXPECT_TRUE(waitForFile(started(), kRunMs)) << "the client was not started";
    const QStringList requests = requestsSince(mark);
    EXPECT_EQ(withPath(requests, "GET /qc3-client-2 200").size(), 1) << requests.join('\n').toStdString();
    EXPECT_FALSE(withPath(requests, "/2/client/qc3client_linux_x86_from_1_patch_").isEmpty())
        << requests.join('\n').toStdString();
    EXPECT_TRUE(withPath(requests, "/2/client/qc3client_linux_x86._lzma2_").isEmpty())
        << "a patch instead of the whole file";
    EXPECT_TRUE(withPath(requests, "ding.raw").isEmpty()) << "unchanged files are not fetched";
    EXPECT_TRUE(withPath(requests, "/2/update/update.").isEmpty()) << "the updater program is current";
}

// What an unattended run tells its caller on standard error: files by their installed paths and
// how each came, a progress line while bytes move, a status that waited for step two, and no
// "previous session" for the hand-over between the steps.
TEST_F(PublishedUpdate, TheReportNamesInstalledFilesAndHowTheyCame)
{
    serve("location ~ big\\.bin { limit_rate 1m; }");
    installVersion(1);
    QProcess update;
    update.setProcessEnvironment(environment());
    update.setProcessChannelMode(QProcess::MergedChannels);
    update.start(install() + "/update", {"--nouser", "update_linux_x86", "2"});
    ASSERT_TRUE(update.waitForFinished(kRunMs));
    EXPECT_EQ(update.exitCode(), 0);
    EXPECT_TRUE(processesRunningFrom(temp()).isEmpty()) << "step one waited for step two";
    expectInstalled(2);
    const QStringList lines = QString::fromLocal8Bit(update.readAll()).split('\n');
    for (const char* expectedLine :
         {"Downloading qc3client_linux_x86 (patch)", "Downloading data/big.bin (whole file)",
          "add/replace qc3client_linux_x86 (patch)", "add/replace data/big.bin (whole file)",
          "Update successfully finished"})
        EXPECT_TRUE(lines.contains(expectedLine)) << expectedLine << "\n" << lines.join('\n').toStdString();
    // The product inis are no installed files; they keep the names they have on the server.
    for (const QString& line : lines) {
        if ((line.startsWith("Downloading ") || line.startsWith("add/replace ")) && !line.contains(".ini.")) {
            EXPECT_FALSE(line.contains("_lzma2_") || line.contains("_patch_")) << line.toStdString();
        }
    }
    const QStringList progress = lines.filter(QRegularExpression("^Downloading: \\d+ of \\d+ bytes, \\d+ bytes/s$"));
    EXPECT_FALSE(progress.isEmpty()) << "a progress line while the large file is in transfer";
    EXPECT_TRUE(lines.filter("Previous update session").isEmpty()) << "the hand-over is no previous session";
}

// A file changed locally matches no patch's source: it is fetched whole, and the result is still
// exactly version 2.
TEST_F(PublishedUpdate, ALocallyModifiedFileIsDownloadedWhole)
{
    serve();
    installVersion(1);
    QFile xmlwf(install() + "/qc3client_linux_x86");
    ASSERT_TRUE(xmlwf.open(QIODevice::Append));
    xmlwf.write("local change");
    xmlwf.close();
    const int mark = m_Nginx->accessLog().size();
    EXPECT_EQ(runUpdate({"--nouser", "update_linux_x86", "2", "2.0"}), 0);
    expectInstalled(2);
    const QStringList requests = requestsSince(mark);
    EXPECT_TRUE(withPath(requests, "GET /qc3-client-2 ").isEmpty()) << "the target was given";
    EXPECT_EQ(withPath(requests, "/2/client/qc3client_linux_x86._lzma2_ 200").size(), 1)
        << requests.join('\n').toStdString();
    EXPECT_TRUE(withPath(requests, "_patch_").isEmpty());
}

// The alpha channel named in the installation's update.ini has its own address and version; the
// second step, which runs from the session directory, stays on it, and the user's settings outlive
// the update.
TEST_F(PublishedUpdate, TheAlphaChannelOfTheInstallationsSettingsDecidesTheVersion)
{
    serve();
    installVersion(0);
    const QByteArray settings = "[Channel]\nalpha=" + m_Nginx->url(kBase).toUtf8() + "\nalphaRevno=0\n";
    writeFile(install() + "/update.ini", settings);
    // The stable channel's address leads nowhere: only the alpha address may be used.
    m_UpdateUrl = m_Nginx->url("/nowhere/");
    const int mark = m_Nginx->accessLog().size();
    EXPECT_EQ(runUpdate(), 0);
    QMap<QString, QString> actual = snapshot(install());
    EXPECT_TRUE(actual.remove("update.ini"));
    EXPECT_EQ(actual, expected(1)) << "version 1, the alpha channel's";
    QSettings kept(install() + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ(kept.value("Channel/alpha").toString(), m_Nginx->url(kBase));
    EXPECT_FALSE(kept.contains("current/version")) << "the session record is gone";
    EXPECT_FALSE(withPath(requestsSince(mark), "/1/qc3_client_linux_x86.ini._lzma2_ 200").isEmpty());
}

// Behind a proxy both steps go through it: the second step reads the proxy beside itself in the
// session directory.
TEST_F(PublishedUpdate, BothStepsGoThroughTheConfiguredProxy)
{
    ProxyServer proxy;
    ASSERT_TRUE(proxy.isRunning()) << "tinyproxy is needed (scripts/install-deps.sh installs it)";
    serve();
    installVersion(1);
    writeFile(install() + "/update.ini", "[update]\nproxy=" + proxy.url().toUtf8() + "\n");
    EXPECT_EQ(runUpdate({"--nouser", "update_linux_x86", "2"}), 0);
    QMap<QString, QString> actual = snapshot(install());
    EXPECT_TRUE(actual.remove("update.ini")) << "the user's proxy setting stays";
    EXPECT_EQ(actual, expected(2));
    const QString log = proxy.log();
    EXPECT_TRUE(log.contains("/2/update_linux_x86.ini._lzma2_")) << log.toStdString();
    EXPECT_TRUE(log.contains("/2/qc3_client_linux_x86.ini._lzma2_")) << log.toStdString();
    EXPECT_TRUE(log.contains("/2/client/qc3client_linux_x86_from_1_patch_")) << log.toStdString();
}

// Killed hard while the second step downloads, the update is started again with the same target: it
// continues the session and fetches nothing that was already downloaded and verified.
TEST_F(PublishedUpdate, AKilledUpdateContinuesItsSessionWithoutFetchingVerifiedFilesAgain)
{
    serve("location ~ big\\.bin { limit_rate 400k; }");
    installVersion(1);
    QProcess update;
    startUpdate(update, {"--nouser", "update_linux_x86", "2"});
    // Step two fetches the small files at once and the large one slowly.
    QElapsedTimer timer;
    timer.start();
    QStringList done;
    while (timer.elapsed() < kRunMs) {
        done = withPath(m_Nginx->accessLog(), "/2/client/").filter(" 200 ");
        if (done.size() >= 3)
            break;
        QThread::msleep(20);
    }
    ASSERT_GE(done.size(), 3) << m_Nginx->accessLog().join('\n').toStdString();
    ASSERT_TRUE(withPath(done, "big.bin").isEmpty()) << "the large file was meant to be still in transfer";
    // The server has sent them; wait until the updater has written them whole into its session.
    const QStringList sessions = QDir(temp()).entryList({"quillcast_temp_*"}, QDir::Dirs);
    ASSERT_EQ(sessions.size(), 1);
    for (const QString& line : done) {
        const QString path = line.section(' ', 1, 1);
        const QString relative = path.mid(path.indexOf("/2/client/") + 10); // kept without the section
        const QString local = temp() + "/" + sessions.first() + "/" + relative;
        const QByteArray content = readFile(tree() + path);
        while (readFile(local) != content && timer.elapsed() < kRunMs)
            QThread::msleep(20);
        ASSERT_EQ(readFile(local), content) << local.toStdString();
    }
    const QList<qint64> stepTwo = processesRunningFrom(temp());
    ASSERT_EQ(stepTwo.size(), 1);
    ASSERT_EQ(::kill(static_cast<pid_t>(stepTwo.first()), SIGKILL), 0);
    ASSERT_TRUE(waitUntilNoProcessRunsFrom(temp(), 10000));
    // Step one waited for step two, and tells its caller that the update did not happen.
    ASSERT_TRUE(update.waitForFinished(kRunMs));
    EXPECT_EQ(update.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(update.exitCode(), 1);
    QMap<QString, QString> killed = snapshot(install());
    EXPECT_TRUE(killed.remove("update.ini")) << "the session stays recorded";
    EXPECT_EQ(killed, expected(1)) << "killed before anything was replaced";

    const int mark = m_Nginx->accessLog().size();
    EXPECT_EQ(runUpdate({"--nouser", "update_linux_x86", "2"}), 0);
    expectInstalled(2);
    EXPECT_TRUE(QDir(temp()).entryList({"quillcast_temp_*"}, QDir::Dirs).isEmpty()) << "one session, removed";
    const QStringList again = requestsSince(mark);
    for (const QString& line : done) {
        const QString path = line.section(' ', 1, 1);
        if (path.contains(".ini"))
            continue; // the product ini is fetched and checked on every start
        EXPECT_TRUE(withPath(again, path + " ").isEmpty()) << path.toStdString() << " was fetched again";
    }
    EXPECT_FALSE(withPath(again, "big.bin").isEmpty()) << again.join('\n').toStdString();
}

// A fault on the server or in the installation makes the update fail, and the installation is
// exactly what it was: nothing replaced stays replaced, nothing deleted stays deleted.
TEST_F(PublishedUpdate, AFailedUpdateLeavesTheInstallationExactlyAsItWas)
{
    struct Case {
        const char* name;
        std::function<void()> fault;
        QString cause; // the start of the reason step one reports last
    };
    const Case cases[] = {
        {"every file of version 2 corrupted on the server",
         [this] {
             QDirIterator it(versionDir(2) + "/client", QDir::Files, QDirIterator::Subdirectories);
             while (it.hasNext()) {
                 const QString path = it.next();
                 QByteArray content = readFile(path);
                 content[content.size() / 2] = static_cast<char>(content[content.size() / 2] ^ 0x20);
                 writeFile(path, content);
             }
         },
         "Signature check failed for "},
        {"the client's product ini changed after signing",
         [this] {
             const QString packed = versionDir(2) + "/qc3_client_linux_x86.ini._lzma2_";
             const QString plain = m_Root.filePath("ini");
             QProcess binpatch;
             binpatch.start(QC3_BINPATCH_TOOL, {"unpack", packed, plain});
             ASSERT_TRUE(binpatch.waitForFinished(60000) && binpatch.exitCode() == 0);
             QByteArray ini = readFile(plain);
             ASSERT_TRUE(ini.contains("readme.txt"));
             writeFile(plain, ini.replace("readme.txt", "README.txt"));
             binpatch.start(QC3_BINPATCH_TOOL, {"pack", plain, packed});
             ASSERT_TRUE(binpatch.waitForFinished(60000) && binpatch.exitCode() == 0);
         },
         "Signature check failed for the product ini qc3_client_linux_x86.ini"},
        {"the client's product ini without its signature",
         [this] { ASSERT_TRUE(QFile::remove(versionDir(2) + "/qc3_client_linux_x86.ini.sig")); },
         "Unable to download qc3_client_linux_x86.ini.sig: qc3_client_linux_x86.ini.sig returned 404"},
        {"a new file's place taken by a directory in the installation",
         [this] { writeFile(install() + "/data/new/notes.txt/keep", "in the way"); },
         "Could not replace '" + install() + "/data/new/notes.txt': a directory is in its place"},
    };
    serve();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(install()).removeRecursively();
        QDir(temp()).removeRecursively();
        QDir().mkpath(temp());
        QDir(tree()).removeRecursively();
        ASSERT_TRUE(copyTree(s_Template + "/tree", tree()));
        installVersion(1);
        c.fault();
        const QMap<QString, QString> before = snapshot(install());
        QString output;
        EXPECT_EQ(runUpdate({"--nouser", "update_linux_x86", "2"}, &output), 1);
        // The first cause, named as the user knows the file; never a cancel.
        const QStringList failed = output.split('\n').filter(QRegularExpression("^Update failed: "));
        ASSERT_EQ(failed.size(), 1) << output.toStdString();
        EXPECT_TRUE(failed.first().startsWith("Update failed: " + c.cause)) << failed.first().toStdString();
        EXPECT_FALSE(failed.first().contains("quillcast_temp_")) << failed.first().toStdString();
        EXPECT_FALSE(output.contains("Update cancelled"));
        QMap<QString, QString> after = snapshot(install());
        // The session stays recorded, so that the next start with this target continues it.
        EXPECT_TRUE(after.remove("update.ini"));
        EXPECT_EQ(QSettings(install() + "/update.ini", QSettings::IniFormat).childGroups(), QStringList{"current"});
        EXPECT_EQ(after, before);
        EXPECT_FALSE(QFileInfo::exists(started())) << "the client is not started after a failure";
    }
}

} // namespace
