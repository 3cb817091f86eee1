#ifndef PUBLISHEDUPDATE_H
#define PUBLISHEDUPDATE_H

#include "httpservers.h"
#include "installation.h"
#include "testfiles.h"
#include "updatetree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <signal.h>

inline const int kRunMs = 180000;
inline const QString kBase = "/updater-images/client/";

// Whole updates of a real installation against a tree that qc3-release published: version 1 on the
// stable and alpha channels, then version 2 on the stable channel with patches from version 1. The
// tree is published once; every test serves its own copy.
class PublishedUpdate : public ::testing::Test {
protected:
    // The published tree is kept in the build tree for the programs that made it, so that each test
    // process (ctest runs one per test) does not publish it again.
    static void SetUpTestSuite()
    {
        const QString cache = QC3_E2E_CACHE_DIR;
        ASSERT_TRUE(QDir().mkpath(cache));
        QLockFile lock(cache + "/lock");
        lock.setStaleLockTime(0);
        ASSERT_TRUE(lock.lock());
        const QByteArray programs = readFile(QC3_UPDATE_PROGRAM) + readFile(QC3_RELEASE_TOOL) +
            readFile(QC3_BINPATCH_TOOL) + readFile(__FILE__);
        s_Template = cache + "/" + sha512Hex(programs).left(16);
        if (QFileInfo::exists(s_Template + "/complete")) {
            s_Ready = true;
            return;
        }
        for (const QString& stale : QDir(cache).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            QDir(cache + "/" + stale).removeRecursively();
        s_Ready = publishTemplate(s_Template);
        if (s_Ready)
            writeFile(s_Template + "/complete", "");
    }

    static bool publishTemplate(const QString& t)
    {
        const QByteArray runScript = recordingStartScript("\"$QC3_TEST_STARTED\"");
        const QString data = QC3_SOURCE_DIR "/tests/data/binpatch/";
        for (int v = 1; v <= 2; ++v) {
            const QString client = t + "/client" + QString::number(v);
            writeFile(client + "/qc3client_runscript.sh", runScript, kProgram);
            writeFile(client + "/qc3client_linux_x86",
                      readFile(data + (v == 1 ? "xmlwf_2.5.0-1+deb12u2" : "xmlwf_2.5.0-1+deb12u5")), kProgram);
            writeFile(client + "/data/readme.txt", "Quillcast test client, version " + QByteArray::number(v) + "\n");
            // A program whose name is on no built-in list: executable only through the ini's list.
            writeFile(client + "/tools/qc3-helper", "#!/bin/sh\necho helper " + QByteArray::number(v) + "\n",
                      kProgram);
            writeFile(client + "/data/sounds/ding.raw", QByteArray(100000, 'a'));
        }
        writeFile(t + "/client1/data/old-notes.txt", "notes of version 1, gone in version 2\n");
        writeFile(t + "/client2/data/new/notes.txt", "new in version 2\n");
        // Large and incompressible, so that a slow server keeps it in transfer for a while.
        QByteArray big(3 << 20, 0);
        quint32 state = 12345;
        for (char& c : big) {
            state = state * 1103515245u + 12345u;
            c = static_cast<char>(state >> 24);
        }
        writeFile(t + "/client2/data/big.bin", big);
        writeFile(t + "/updater/update", readFile(QC3_UPDATE_PROGRAM), kProgram);
        const QString translations = QFileInfo(QC3_UPDATE_PROGRAM).absolutePath() + "/translations";
        for (const QString& name : QDir(translations).entryList(QDir::Files))
            writeFile(t + "/updater/translations/" + name, readFile(translations + "/" + name));
        // The client ships the updater's own files: the second step installs them with the client's.
        for (int v = 1; v <= 2; ++v) {
            const QString client = t + "/client" + QString::number(v);
            writeFile(client + "/update", readFile(QC3_UPDATE_PROGRAM), kProgram);
            for (const QString& name : QDir(translations).entryList(QDir::Files))
                writeFile(client + "/translations/" + name, readFile(translations + "/" + name));
        }

        // The answers expire long after any build tree holding this cache is gone. The answer that
        // names version 1 is kept aside: what an attacker could replay once version 2 is out.
        return release({"publish", "--tree", t + "/tree", "--version", "1", "--version-text", "1.0", "--channel",
                        "stable", "--channel", "alpha", "--client", t + "/client1", "--updater", t + "/updater",
                        "--expires", "3650"}) &&
            QFile::copy(t + "/tree/qc3-client-2", t + "/answer1") &&
            QFile::copy(t + "/tree/qc3-client-2.sig", t + "/answer1.sig") &&
            release({"publish", "--tree", t + "/tree", "--version", "2", "--version-text", "2.0", "--channel", "stable",
                     "--client", t + "/client2", "--from", "1=" + t + "/client1", "--updater", t + "/updater",
                     "--updater-from", "1=" + t + "/updater", "--expires", "3650"});
    }

    static bool release(QStringList args)
    {
        args << "--key" << QC3_SOURCE_DIR "/keys/dev-private.pem"
             << "--development";
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QC3_RELEASE_TOOL, args);
        const bool ok =
            process.waitForFinished(600000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (!ok)
            ADD_FAILURE() << "qc3-release " << args.join(' ').toStdString() << " failed";
        return ok;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_Ready) << "the tree could not be published";
        ASSERT_TRUE(copyTree(s_Template + "/tree", tree()));
        ASSERT_TRUE(QDir().mkpath(temp()));
    }
    void TearDown() override
    {
        // A second step left running by a failed test must not outlive it.
        for (qint64 pid : processesRunningFrom(temp()))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    QString tree() const { return m_Root.filePath("tree"); }
    QString versionDir(int v) const { return tree() + kBase + QString::number(v); }
    QString temp() const { return m_Root.filePath("tmp"); }
    QString install() const { return m_Root.filePath("install"); }
    QString started() const { return m_Root.filePath("client-started"); }
    static QString client(int v) { return s_Template + "/client" + QString::number(v); }

    // An installation of version v, or of the updater alone (v = 0), as a user has it.
    void installVersion(int v)
    {
        if (v != 0) {
            ASSERT_TRUE(copyTree(client(v), install()));
        }
        writeFile(install() + "/update", readFile(QC3_UPDATE_PROGRAM), kProgram);
    }
    // After a successful update to version v the installation holds exactly that version, and its
    // update.ini records it.
    void expectInstalled(int v)
    {
        QMap<QString, QString> actual = snapshot(install());
        EXPECT_TRUE(actual.remove("update.ini")) << "the installed version is recorded";
        EXPECT_EQ(QSettings(install() + "/update.ini", QSettings::IniFormat).value("installed/version").toInt(), v);
        EXPECT_EQ(actual, expected(v));
    }
    // What an installation of version v holds after an update: the client's files, among them the
    // updater's own.
    static QMap<QString, QString> expected(int v) { return snapshot(client(v)); }

    void serve(const QString& serverConfig = QString())
    {
        m_Nginx = std::make_unique<NginxServer>(tree(), serverConfig);
        ASSERT_TRUE(m_Nginx->isRunning()) << m_Nginx->log().toStdString();
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QC3_UPDATE_URL", m_UpdateUrl.isEmpty() ? m_Nginx->url(kBase) : m_UpdateUrl);
        environment.insert("QC3_VERSION_URL", m_Nginx->url("/qc3-client-2"));
        environment.insert("QC3_CONFIG_DIR", m_Root.filePath("no-config"));
        environment.insert("TMPDIR", temp());
        environment.insert("QC3_UNATTENDED", "1");
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("QC3_TEST_STARTED", started());
        for (auto it = m_Environment.cbegin(); it != m_Environment.cend(); ++it) {
            if (it.value().isEmpty())
                environment.remove(it.key());
            else
                environment.insert(it.key(), it.value());
        }
        return environment;
    }
    // Starts step one of the installation's updater; the caller waits for it.
    void startUpdate(QProcess& update, const QStringList& args,
                     QProcess::ProcessChannelMode mode = QProcess::ForwardedChannels) const
    {
        update.setProcessEnvironment(environment());
        update.setProcessChannelMode(mode);
        update.start(install() + "/update", args);
    }
    // Runs a whole update: step one, which in unattended mode waits for the second step it starts
    // and returns its outcome. Returns step one's exit status.
    // With output, what both steps wrote is kept there instead of passed on.
    int runUpdate(const QStringList& args = {}, QString* output = nullptr)
    {
        QProcess update;
        startUpdate(update, args, output ? QProcess::MergedChannels : QProcess::ForwardedChannels);
        EXPECT_TRUE(update.waitForFinished(kRunMs)) << "step one did not end";
        if (output)
            *output = QString::fromLocal8Bit(update.readAll());
        EXPECT_TRUE(waitUntilNoProcessRunsFrom(temp(), 5000)) << "step one ended before step two";
        return update.exitStatus() == QProcess::NormalExit ? update.exitCode() : -1;
    }
    // The paths the server delivered from the access-log line mark on ("GET PATH STATUS BYTES").
    QStringList requestsSince(int mark) const { return m_Nginx->accessLog().mid(mark); }

    static inline QString s_Template;
    static inline bool s_Ready = false;
    QTemporaryDir m_Root;
    std::unique_ptr<NginxServer> m_Nginx;
    QString m_UpdateUrl;
    // Set over the defaults above; an empty value removes the variable.
    QMap<QString, QString> m_Environment;
};


// The lines of lines that contain part.
QStringList withPath(const QStringList& lines, const QString& part);

#endif
