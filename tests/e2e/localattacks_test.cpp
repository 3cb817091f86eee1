// Attacks by another local account on whoever runs `update`, with a real second account.
#include "publishedupdate.h"
#include "singleinstancechecker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QThread>

#include <functional>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A throwaway account, made with useradd when the tests run as root and removed at the end.
class OtherAccount {
public:
    OtherAccount()
    {
        if (::geteuid() != 0)
            return;
        const QString name = QStringLiteral("qc3atk%1").arg(QCoreApplication::applicationPid() % 1000000);
        QProcess::execute("userdel", {name});
        if (QProcess::execute("useradd", {"--no-create-home", "--home-dir", "/nonexistent", "--shell",
                                          "/usr/sbin/nologin", "--user-group", name})
            != 0)
            return;
        const struct passwd* entry = ::getpwnam(name.toLocal8Bit().constData());
        if (!entry)
            return;
        m_Name = name;
        m_Uid = entry->pw_uid;
        m_Gid = entry->pw_gid;
    }
    ~OtherAccount()
    {
        if (m_Name.isEmpty())
            return;
        // Whatever the account left running (a child of a command of its own) goes with it.
        QProcess::execute("pkill", {"-KILL", "-u", QString::number(m_Uid)});
        for (int i = 0; i < 50 && QProcess::execute("userdel", {m_Name}) != 0; ++i)
            QThread::msleep(100);
    }
    bool valid() const { return !m_Name.isEmpty(); }

    // A shell command line run as this account, without any group of ours.
    QStringList shell(const QString& script) const
    {
        return {
            "--reuid", QString::number(m_Uid), "--regid", QString::number(m_Gid), "--clear-groups", "--", "sh", "-c",
            script};
    }
    int run(const QString& script) const
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start("setpriv", shell(script));
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    // Starts a long-lived command as this account; it ends with the returned process.
    std::unique_ptr<QProcess> start(const QString& script) const
    {
        auto process = std::make_unique<QProcess>();
        // Not our output: a child it leaves behind must not keep the test's output open.
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        process->start("setpriv", shell(script));
        process->waitForStarted();
        return process;
    }

private:
    QString m_Name;
    uid_t m_Uid = 0;
    gid_t m_Gid = 0;
};

// A process of the other account listening on a Unix socket at path and accepting every
// connection, as someone would who wants updaters to believe another instance runs.
QString listenerScript(const QString& path)
{
    return QStringLiteral("exec python3 -c 'import socket,sys\n"
                          "s=socket.socket(socket.AF_UNIX)\n"
                          "s.bind(sys.argv[1])\n"
                          "s.listen(16)\n"
                          "open(sys.argv[1]+\".ready\",\"w\").close()\n"
                          "while True: s.accept()' '%1'")
        .arg(path);
}

// The temporary folder is shared as /tmp is: anyone may create names in it, only owners remove them.
class LocalAttacks : public PublishedUpdate {
protected:
    void SetUp() override
    {
        if (!m_Other.valid())
            GTEST_SKIP() << "attacks by another account need root, to create a throwaway account";
        PublishedUpdate::SetUp();
        ASSERT_TRUE(::chmod(QFile::encodeName(m_Root.path()).constData(), 0711) == 0);
        ASSERT_TRUE(::chmod(QFile::encodeName(temp()).constData(), 01777) == 0);
        installVersion(1);
    }
    void TearDown() override
    {
        m_Running.clear();
        PublishedUpdate::TearDown();
    }
    QProcessEnvironment environmentWithState() const
    {
        QProcessEnvironment env = environment();
        env.insert("XDG_STATE_HOME", state());
        env.remove("XDG_RUNTIME_DIR");
        return env;
    }
    // Step one and the step two it waits for, to their ends; what both wrote.
    int runAsUs(QString* output, const QStringList& args = {})
    {
        QProcess update;
        update.setProcessEnvironment(environmentWithState());
        update.setProcessChannelMode(QProcess::MergedChannels);
        update.start(install() + "/update", args);
        EXPECT_TRUE(update.waitForFinished(kRunMs)) << "step one did not end";
        *output = QString::fromLocal8Bit(update.readAll());
        EXPECT_TRUE(waitUntilNoProcessRunsFrom(temp(), 5000));
        return update.exitStatus() == QProcess::NormalExit ? update.exitCode() : -1;
    }
    QString state() const { return m_Root.filePath("state"); }
    QString secret() const { return m_Root.filePath("secret"); }

    OtherAccount m_Other;
    std::vector<std::unique_ptr<QProcess>> m_Running;
};

// Names the log file of a start at any second of the next two minutes would take.
QString logLinksScript(const QString& folder, const QString& target)
{
    return QStringLiteral("now=$(date +%s); for i in $(seq -5 120); do "
                          "ln -s '%2' \"%1/update__$(date -d @$((now + i)) +%Y-%m-%d__%H_%M_%S).log\"; done")
        .arg(folder, target);
}

// The log never writes through another account's names: a marker of someone else's switches
// nothing on, and a log folder that is someone else's, or that others may write, is left for one
// of the user's own, which standard error names. A file of ours the links point to is untouched,
// and the update is done.
TEST_F(LocalAttacks, TheLogNeverWritesThroughAnotherAccountsNames)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool logged; // a log of ours is written to our state folder
    };
    const QString shared = temp() + "/quillcast_update_log";
    const Case cases[] = {
        {"the marker and a folder full of links are the other account's",
         [&] {
             ASSERT_EQ(m_Other.run(QStringLiteral("touch '%1/qc3_update_log' && mkdir -m 0777 '%2' && %3")
                                       .arg(temp(), shared, logLinksScript(shared, secret()))),
                       0);
         },
         false},
        {"our marker, the other account's folder full of links",
         [&] {
             ASSERT_EQ(
                 m_Other.run(QStringLiteral("mkdir -m 0777 '%1' && %2").arg(shared, logLinksScript(shared, secret()))),
                 0);
             ASSERT_TRUE(QDir().mkdir(temp() + "/qc3_update_log"));
         },
         true},
        {"our marker, our folder that others may write, their links in it",
         [&] {
             ASSERT_TRUE(QDir().mkdir(temp() + "/qc3_update_log"));
             ASSERT_TRUE(QDir().mkdir(shared));
             ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0777), 0);
             ASSERT_EQ(m_Other.run(logLinksScript(shared, secret())), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(install()).removeRecursively();
        QDir(state()).removeRecursively();
        for (const QString& name : QDir(temp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
            QProcess::execute("rm", {"-rf", temp() + "/" + name});
        installVersion(1);
        writeFile(secret(), "a file only we may read\n", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        c.prepare();
        if (HasFatalFailure())
            return;
        serve();
        QString output;
        EXPECT_EQ(runAsUs(&output), 0) << output.toStdString();
        expectInstalled(2);
        EXPECT_EQ(readFile(secret()), "a file only we may read\n");
        QStringList logs;
        QDirIterator it(state() + "/quillcast_update_log", {"update__*.log"}, QDir::Files);
        while (it.hasNext())
            logs << it.next();
        if (!c.logged) {
            EXPECT_TRUE(logs.isEmpty()) << logs.join(' ').toStdString();
            continue;
        }
        ASSERT_FALSE(logs.isEmpty());
        EXPECT_TRUE(output.contains("the log goes to " + state() + "/quillcast_update_log/")) << output.toStdString();
        for (const QString& log : logs) {
            struct stat st;
            ASSERT_EQ(::stat(QFile::encodeName(log).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_TRUE(readFile(log).contains("Quillcast updater started"));
        }
        struct stat folder;
        ASSERT_EQ(::stat(QFile::encodeName(state() + "/quillcast_update_log").constData(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
    }
}

// What another account can do to the shared temporary folder and, with read access, to the
// installation neither makes an update stop early nor fails it: each start below updates.
TEST_F(LocalAttacks, AnotherAccountNeitherSilencesNorStopsAnUpdate)
{
    const QString oldSocket = temp() + "/" + SingleInstanceChecker::serverName(install() + "/update", QDir::homePath());
    const QString ownFolder = temp() + QStringLiteral("/quillcast_update_run_%1").arg(::geteuid());
    struct Case {
        const char* name;
        QString script; // run to its end as the other account before the update
        QString background; // kept running as the other account during the update
        QString ready; // a file the background command makes once it is in place
    };
    const Case cases[] = {
        {"a listener on the single-instance name in the temporary folder", "", listenerScript(oldSocket),
         oldSocket + ".ready"},
        {"a listener in a folder named as ours would be", QStringLiteral("mkdir -m 0777 '%1'").arg(ownFolder),
         listenerScript(ownFolder + "/" + SingleInstanceChecker::serverName(install() + "/update", QDir::homePath())),
         ownFolder + "/" + SingleInstanceChecker::serverName(install() + "/update", QDir::homePath()) + ".ready"},
        {"a lock held on the installation folder, which reading allows", "",
         QStringLiteral("exec flock -n '%1' sh -c 'touch %2/flocked.ready; exec sleep 600'").arg(install(), temp()),
         temp() + "/flocked.ready"},
        {"every session folder name from quillcast_temp_0 to _999 taken",
         QStringLiteral("cd '%1' && for i in $(seq 0 999); do mkdir quillcast_temp_$i; done").arg(temp()), "", ""},
    };
    serve();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Running.clear();
        for (const QString& name : QDir(temp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
            QProcess::execute("rm", {"-rf", temp() + "/" + name});
        QDir(install()).removeRecursively();
        installVersion(1);
        if (!c.script.isEmpty()) {
            ASSERT_EQ(m_Other.run(c.script), 0);
        }
        if (!c.background.isEmpty()) {
            m_Running.push_back(m_Other.start(c.background));
            ASSERT_TRUE(waitForFile(c.ready, 10000)) << "the other account's command is not in place";
        }
        // The lock itself needs the right to write the installation's update.ini.
        EXPECT_NE(m_Other.run(QStringLiteral("exec 3<>'%1/update.ini'").arg(install())), 0);
        QString output;
        EXPECT_EQ(runAsUs(&output), 0) << output.toStdString();
        expectInstalled(2);
        EXPECT_FALSE(output.contains("Another updater")) << output.toStdString();
    }
}

// Whatever umask the updater starts with, nothing it writes into the installation is writable by
// others, and an update.ini an earlier run left writable by all is narrowed; a group-writable
// installation folder keeps what it grants its group.
TEST_F(LocalAttacks, ModesDoNotFollowTheUmask)
{
    serve();
    for (const bool groupShared : {false, true}) {
        SCOPED_TRACE(groupShared ? "a group-writable installation" : "a private installation");
        QDir(install()).removeRecursively();
        installVersion(1);
        ASSERT_EQ(::chmod(QFile::encodeName(install()).constData(), groupShared ? 0775 : 0755), 0);
        writeFile(install() + "/update.ini", "[update]\nstreams=4\n");
        ASSERT_EQ(::chmod(QFile::encodeName(install() + "/update.ini").constData(), 0666), 0);
        QProcess update;
        update.setProcessEnvironment(environmentWithState());
        update.setProcessChannelMode(QProcess::ForwardedChannels);
        update.start("sh", {"-c", "umask 000; exec \"$0\"", install() + "/update"});
        ASSERT_TRUE(update.waitForFinished(kRunMs));
        EXPECT_EQ(update.exitCode(), 0);
        ASSERT_TRUE(waitUntilNoProcessRunsFrom(temp(), 5000));
        // A shared folder lets new files be group-writable; a private one has them exactly.
        if (!groupShared)
            expectInstalled(2);
        const mode_t forbidden = groupShared ? S_IWOTH : (S_IWGRP | S_IWOTH);
        QDirIterator it(install(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            struct stat st;
            ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & forbidden, 0u) << path.toStdString() << " " << std::oct << (st.st_mode & 07777);
        }
    }
}

} // namespace
