#include "releasetestsupport.h"
#include "versionsinfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace {

// Small text-only versions of a client and its updater: quick to publish, so every case makes its
// own tree.
class TreeSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Work.isValid());
        for (int v = 1; v <= 2; ++v) {
            writeFile(path("client%1/data/readme.txt", v), "version " + QByteArray::number(v) + "\n");
            writeFile(path("client%1/update", v), "updater\n");
        }
        writeFile(path("updater/update"), "updater\n");
    }

    QString path(const QString& relative, int v = 0) const
    {
        return m_Work.path() + QLatin1Char('/') + (relative.contains(QLatin1String("%1")) ? relative.arg(v) : relative);
    }
    QString tree() const { return path("tree"); }

    RunResult publish(int version, const QStringList& extra = {}, const QString& client = QString())
    {
        return runRelease(
            QStringList{"publish", "--tree", tree(), "--version", QString::number(version), "--version-text",
                        QString::number(version) + ".0", "--client",
                        client.isEmpty() ? path("client%1", version) : client, "--updater", path("updater"), "--key",
                        QStringLiteral(RELEASE_SOURCE_DIR "/keys/dev-private.pem"), "--binpatch", BINPATCH_TOOL}
            + extra);
    }

    int announced(const QString& channel)
    {
        const QByteArray bytes = readFile(tree() + "/qc3-client-2");
        quillcast::VersionsInfo info;
        if (quillcast::parseVersions(bytes.constData(), bytes.size(), &info) != quillcast::ParseVersions_Ok)
            return -1;
        const auto found = info.channels.find(channel.toStdString());
        return found == info.channels.end() ? 0 : found->second.versionNumber;
    }

    QTemporaryDir m_Work;
};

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

} // namespace
