#include "smallrelease.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

#include <csignal>
#include <cstring>
#include <sys/stat.h>

namespace {

class TreeSafety : public SmallRelease { };

TEST_F(TreeSafety, ChannelMovesBackOnlyWhenAsked)
{
    struct Case {
        const char* name;
        QStringList extra;
        int exitCode;
        int stable; // what stable names afterwards
        const char* expected;
    };
    const Case cases[] = {
        {"refused", {"--channel", "stable"}, 1, 2, "channel stable goes back from version 2 to 1"},
        {"refused among other channels",
         {"--channel", "beta", "--channel", "stable"},
         1,
         2,
         "--allow-downgrade for a deliberate rollback"},
        {"another channel", {"--channel", "beta"}, 0, 2, ""},
        {"deliberate rollback",
         {"--channel", "stable", "--allow-downgrade"},
         0,
         1,
         "warning: channel stable goes back from version 2 to 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(tree()).removeRecursively();
        ASSERT_EQ(publish(2, {"--channel", "stable"}).exitCode, 0);
        const QMap<QString, QByteArray> before = snapshot(tree());

        const RunResult run = publish(1, c.extra);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.expected))) << run.err.toStdString();
        EXPECT_EQ(announced("stable"), c.stable);
        if (c.exitCode != 0) {
            EXPECT_TRUE(snapshot(tree()) == before);
        }
    }
}

TEST_F(TreeSafety, RefusesTreesOthersCanWrite)
{
    struct Case {
        const char* name;
        const char* directory; // below the tree
        mode_t mode;
        QList<int> refusedVersions;
        const char* expected;
    };
    const Case cases[] = {
        {"tree writable by its group", "", 0775, {1, 2}, "is writable by its group (mode 0775)"},
        {"tree writable by others", "", 0757, {1, 2}, "is writable by others (mode 0757)"},
        {"versions folder writable by its group",
         "/updater-images/client",
         0775,
         {1, 2},
         "is writable by its group (mode 0775)"},
        {"version folder writable by others",
         "/updater-images/client/1",
         0777,
         {1},
         "is writable by others (mode 0777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(tree()).removeRecursively();
        ASSERT_EQ(publish(1).exitCode, 0);
        const QString directory = tree() + QString::fromUtf8(c.directory);
        ASSERT_EQ(::chmod(QFile::encodeName(directory).constData(), c.mode), 0);
        const QMap<QString, QByteArray> before = snapshot(tree());

        // Publishing the same version again only moves the channel: it is refused all the same.
        for (int version : c.refusedVersions) {
            const RunResult run = publish(version, {"--channel", "stable"});
            EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
            EXPECT_TRUE(run.err.contains(directory + QStringLiteral(" ") + QString::fromUtf8(c.expected)))
                << run.err.toStdString();
            EXPECT_TRUE(snapshot(tree()) == before);
        }
    }

    // A new tree is made 0755 whatever the umask.
    QDir(tree()).removeRecursively();
    const mode_t umask = ::umask(0);
    const RunResult run = publish(1);
    ::umask(umask);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    for (const QString& directory : {tree(), tree() + "/updater-images", tree() + "/updater-images/client"}) {
        struct stat st { };
        ASSERT_EQ(::stat(QFile::encodeName(directory).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << directory.toStdString();
    }
}

TEST_F(TreeSafety, RefusesLinksThatLeaveTheSourceTree)
{
    writeFile(path("secret"), "a file of the publishing machine\n");
    const QString secret = QFileInfo(path("secret")).canonicalFilePath();
    ASSERT_TRUE(QFile::link(path("client2/data/readme.txt"), path("back-inside")));
    struct Case {
        const char* name;
        const char* link; // below the client folder
        QString target; // as written into the link
        QString refusedTarget; // empty when the link is followed
    };
    const Case cases[] = {
        {"absolute, outside", "etc/hostname", path("secret"), secret},
        {"relative, outside", "data/notes.txt", "../../secret", secret},
        {"to a system file", "etc/passwd", "/etc/passwd", "/etc/passwd"},
        {"relative, inside", "data/copy.txt", "readme.txt", ""},
        {"absolute, inside", "data/absolute.txt", path("client2/data/readme.txt"), ""},
        {"through a link outside back inside", "data/via.txt", "../../back-inside", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(tree()).removeRecursively();
        QDir(path("client2")).removeRecursively();
        writeFile(path("client2/data/readme.txt"), "version 2\n");
        writeFile(path("client2/update"), "updater\n");
        const QString link = path("client2/") + QString::fromUtf8(c.link);
        QDir().mkpath(QFileInfo(link).path());
        ASSERT_TRUE(QFile::link(c.target, link));

        const RunResult run = publish(2);
        if (!c.refusedTarget.isEmpty()) {
            EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
            EXPECT_TRUE(run.err.contains(QStringLiteral("error: %1: a link to %2, outside").arg(link, c.refusedTarget)))
                << run.err.toStdString();
            EXPECT_FALSE(QFileInfo::exists(tree() + "/updater-images/client/2"));
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
            EXPECT_EQ(readFile(tree() + "/updater-images/client/2/client/" + QString::fromUtf8(c.link) + "._lzma2_"),
                      readFile(tree() + "/updater-images/client/2/client/data/readme.txt._lzma2_"));
        }
    }

    // The updater's folder is held to the same rule.
    QDir(path("client2")).removeRecursively();
    writeFile(path("client2/update"), "updater\n");
    ASSERT_TRUE(QFile::link(path("secret"), path("updater/secret")));
    const RunResult run = publish(2);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(path("updater/secret") + ": a link to " + secret)) << run.err.toStdString();
}

// Publishing a version the channel already names again signs an answer whose signature is missing or
// made by another key: updaters that require signed answers would refuse it.
TEST_F(TreeSafety, PublishingAgainSignsAnAnswerLeftUnsigned)
{
    const QString signature = tree() + "/qc3-client-2.sig";
    const KeyPair other = makeKeyPair(m_Work.path(), "other");
    const struct {
        const char* name;
        std::function<void()> damage;
    } cases[] = {
        {"signature missing", [signature] { QFile::remove(signature); }},
        {"signature by another key",
         [this, signature, other] { opensslSign(other.privatePem, tree() + "/qc3-client-2", signature); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(tree()).removeRecursively();
        ASSERT_EQ(publish(1, {"--channel", "stable"}).exitCode, 0);
        c.damage();
        const RunResult run = publish(1, {"--channel", "stable"});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains("already published with the same content")) << run.err.toStdString();
        const RunResult verified = runRelease({"verify", "--tree", tree(), "--version", "1", "--public-key",
                                               QStringLiteral(RELEASE_SOURCE_DIR "/keys/dev-public.der")});
        EXPECT_EQ(verified.exitCode, 0) << verified.err.toStdString();
        EXPECT_FALSE(verified.err.contains("qc3-client-2.sig")) << verified.err.toStdString();
        EXPECT_EQ(announced("stable"), 1);
    }
}

TEST_F(TreeSafety, VerifyFailsForFilesThatAreNotTheEarlierVersion)
{
    ASSERT_EQ(publish(1).exitCode, 0);
    ASSERT_EQ(publish(2, {"--from", "1=" + path("client1")}).exitCode, 0);
    struct Case {
        const char* name;
        std::function<void(const QString& dir)> change;
        const char* expected; // empty: verify passes
    };
    const Case cases[] = {
        {"the files of version 1", [](const QString&) {}, ""},
        {"a changed file", [](const QString& dir) { writeFile(dir + "/data/readme.txt", "version 2\n"); },
         "data/readme.txt differs from the file version 1 installs"},
        {"a missing file", [](const QString& dir) { QFile::remove(dir + "/update"); },
         "update is missing; version 1 installs it"},
        {"a file too many", [](const QString& dir) { writeFile(dir + "/data/extra.txt", "x"); },
         "data/extra.txt is not a file of version 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString earlier = path("earlier");
        QDir(earlier).removeRecursively();
        ASSERT_TRUE(copyTree(path("client1"), earlier));
        c.change(earlier);
        const RunResult run
            = runRelease({"verify", "--tree", tree(), "--version", "2", "--public-key",
                          QStringLiteral(RELEASE_SOURCE_DIR "/keys/dev-public.der"), "--from", "1=" + earlier});
        const QString expected = QString::fromUtf8(c.expected);
        EXPECT_EQ(run.exitCode, expected.isEmpty() ? 0 : 1) << run.err.toStdString();
        if (!expected.isEmpty()) {
            EXPECT_TRUE(run.err.contains(QStringLiteral("error: --from 1=%1: %2").arg(earlier, expected)))
                << run.err.toStdString();
        }
    }
}

// A publish slow enough to be caught at work: a large file that LZMA2 cannot shrink.
class StoppedPublish : public SmallRelease {
protected:
    void SetUp() override
    {
        SmallRelease::SetUp();
        QByteArray noise(6 << 20, 0);
        quint32 state = 2463534242u;
        for (char& c : noise) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            c = static_cast<char>(state);
        }
        writeFile(path("client2/data/noise.bin"), noise);
        ASSERT_EQ(publish(1, {"--channel", "stable"}).exitCode, 0);
        ASSERT_TRUE(QDir().mkpath(scratch()));
    }

    QString versions() const { return tree() + "/updater-images/client"; }
    QString scratch() const { return path("scratch"); }

    QString m_Stderr; // of the stopped publish

    QStringList leftovers() const
    {
        return QDir(versions()).entryList(QStringList{".2-*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
    }

    // Starts publishing version 2 and sends `signal` once its folder is being assembled.
    void stopPublish(int signal)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", scratch());
        process.setProcessEnvironment(environment);
        process.setStandardInputFile(QProcess::nullDevice());
        const QString key = RELEASE_SOURCE_DIR "/keys/dev-private.pem";
        process.start(QC3_RELEASE_TOOL,
                      {"publish", "--tree", tree(), "--version", "2", "--version-text", "2.0", "--channel", "stable",
                       "--client", path("client2"), "--from", "1=" + path("client1"), "--updater", path("updater"),
                       "--key", key, "--development", "--binpatch", BINPATCH_TOOL});
        ASSERT_TRUE(process.waitForStarted());
        QElapsedTimer bound;
        bound.start();
        while (leftovers().isEmpty() && process.state() == QProcess::Running && bound.elapsed() < 60000)
            QThread::msleep(5);
        ASSERT_FALSE(leftovers().isEmpty()) << "the publish never began assembling its folder";
        ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), signal), 0);
        ASSERT_TRUE(process.waitForFinished(60000));
        m_Stderr = QString::fromLocal8Bit(process.readAllStandardError());
        EXPECT_EQ(process.exitStatus(), QProcess::CrashExit) << m_Stderr.toStdString();
    }
};

TEST_F(StoppedPublish, SignalsLeaveNothingHalfMade)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const QMap<QString, QByteArray> before = snapshot(tree());
        stopPublish(signal);
        EXPECT_TRUE(snapshot(tree()) == before) << leftovers().join(' ').toStdString() << m_Stderr.toStdString();
        EXPECT_EQ(QDir(scratch()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }
    const RunResult run = publish(2, {"--channel", "stable", "--from", "1=" + path("client1")});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(announced("stable"), 2);
}

TEST_F(StoppedPublish, TheNextPublishRemovesWhatSigkillLeft)
{
    // Entries that only look like leftovers of this user's publish stay.
    const QString lookalikeLink = versions() + "/.7-abcdef";
    const QString lookalikeFile = versions() + "/.8-failed";
    ASSERT_TRUE(QFile::link(path("updater"), lookalikeLink));
    writeFile(lookalikeFile, "not a folder\n");
    writeFile(versions() + "/.9-notours/x", "not the name of a staging folder\n");

    stopPublish(SIGKILL);
    const QStringList left = leftovers();
    ASSERT_EQ(left.size(), 1) << m_Stderr.toStdString();
    // Never readable by a web server running as another user.
    EXPECT_EQ(QFileInfo(versions() + "/" + left.first()).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0)
        << m_Stderr.toStdString();

    const RunResult run = publish(2, {"--channel", "stable", "--from", "1=" + path("client1")});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("removed " + versions() + "/" + left.first() + ", left by a stopped publish"))
        << run.err.toStdString();
    EXPECT_EQ(leftovers(), QStringList());
    EXPECT_EQ(announced("stable"), 2);
    EXPECT_TRUE(QFileInfo(lookalikeLink).isSymLink());
    EXPECT_TRUE(QFileInfo(lookalikeFile).isFile());
    EXPECT_TRUE(QFileInfo::exists(versions() + "/.9-notours/x"));
    EXPECT_TRUE(QFileInfo::exists(path("updater/update")));
}

} // namespace
