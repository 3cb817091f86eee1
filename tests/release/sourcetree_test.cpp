// Tests that a source folder is read only through descriptors checked to be the entries listed.
#include "releasetestsupport.h"
#include "smallrelease.h"
#include "sourcetree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sys/stat.h>

namespace {

// Runs `change` once, when the scan reaches `relative` at `moment`.
class ScanRace {
public:
    ScanRace(const QString& relative, ScanMoment moment, std::function<void()> change)
    {
        setScanObserver([relative, moment, change, done = false](const QString& entry, ScanMoment at) mutable {
            if (!done && entry == relative && at == moment) {
                done = true;
                change();
            }
        });
    }
    ~ScanRace() { setScanObserver(nullptr); }
};

// A user who may write inside the client folder flips an entry between the maker's file and a secret of the
// publishing machine. Wherever the flip falls, the secret is never read: before the entry is opened the scan
// refuses the changed entry, after it the scan reads the file it checked.
TEST(SourceScan, AnEntryFlippedBetweenCheckAndReadIsNeverFollowed)
{
    QTemporaryDir work;
    const QString client = work.filePath("client");
    const QString secret = work.filePath("secret");
    writeFile(secret, "the maker's secret\n");
    writeFile(work.filePath("other/readme.txt"), "the secret's folder\n");
    const auto toLink = [](const QString& path, const QString& target) {
        return [path, target] {
            QDir(path).removeRecursively();
            QFile::remove(path);
            QFile::link(target, path);
        };
    };
    const auto toOtherFile = [secret](const QString& path) {
        return [secret, path] {
            QFile::copy(secret, path + ".new");
            std::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData());
        };
    };
    const struct {
        const char* name;
        QString entry;
        ScanMoment moment;
        std::function<void()> change;
        bool refused;
    } cases[] = {
        {"file to a link, before it is opened", "data/readme.txt", ScanMoment::Listed,
         toLink(client + "/data/readme.txt", secret), true},
        {"file to another file, before it is opened", "data/readme.txt", ScanMoment::Listed,
         toOtherFile(client + "/data/readme.txt"), true},
        {"folder to a link, before it is opened", "data", ScanMoment::Listed,
         toLink(client + "/data", work.filePath("other")), true},
        {"file to a link, once it is open", "data/readme.txt", ScanMoment::Opened,
         toLink(client + "/data/readme.txt", secret), false},
        {"file to another file, once it is open", "data/readme.txt", ScanMoment::Opened,
         toOtherFile(client + "/data/readme.txt"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(client).removeRecursively();
        writeFile(client + "/data/readme.txt", "the maker's file\n");
        writeFile(client + "/update", "updater\n");
        const QString staging = work.filePath(QStringLiteral("staging-%1").arg(c.name));
        ASSERT_TRUE(QDir().mkpath(staging));

        SourceTree tree;
        QStringList warnings;
        QString error;
        bool scanned = false;
        {
            ScanRace race(c.entry, c.moment, c.change);
            scanned = scanSourceTree(client, &tree, &warnings, &error, staging);
        }
        EXPECT_EQ(scanned, !c.refused) << error.toStdString();
        if (c.refused) {
            EXPECT_TRUE(error.contains("changed while it was read; nothing was published")) << error.toStdString();
            continue;
        }
        const SourceFile file = tree.files.value("data/readme.txt");
        EXPECT_EQ(readFile(file.staged), "the maker's file\n");
        EXPECT_EQ(file.sha512, sha512Of("the maker's file\n"));
        for (const QString& name : QDir(staging).entryList(QDir::Files | QDir::Hidden))
            EXPECT_NE(readFile(staging + "/" + name), readFile(secret)) << name.toStdString();
    }
}

class SourceFolders : public SmallRelease { };

// Another user, the group or others could swap entries of such a folder while it is read.
TEST_F(SourceFolders, FoldersOthersMayWriteAreRefused)
{
    struct Case {
        const char* name;
        QString folder;
        mode_t mode;
        const char* expected;
    };
    const Case cases[] = {
        {"client folder writable by its group", path("client2"), 0775, "is writable by its group (mode 0775)"},
        {"client subfolder writable by others", path("client2/data"), 0757, "is writable by others (mode 0757)"},
        {"updater folder writable by all", path("updater"), 0777, "is writable by others (mode 0777)"},
        {"earlier version's subfolder writable by its group", path("client1/data"), 0770,
         "is writable by its group (mode 0770)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(tree()).removeRecursively();
        ASSERT_EQ(::chmod(QFile::encodeName(c.folder).constData(), c.mode), 0);
        const RunResult run = publish(2, {"--from", "1=" + path("client1")});
        ASSERT_EQ(::chmod(QFile::encodeName(c.folder).constData(), 0755), 0);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(
            QStringLiteral("%1 %2, who could change what is published").arg(c.folder, QString::fromUtf8(c.expected))))
            << run.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(tree() + "/updater-images/client/2"));
    }
    const RunResult run = publish(2, {"--from", "1=" + path("client1")});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
}

// The container, the patches and the updater carry files below 4 GiB: a larger one is refused by name
// before anything is read or packed (a sparse file, so the test writes nothing of it).
TEST_F(SourceFolders, AFileOf4GiBIsRefusedBeforeAnyWork)
{
    QFile huge(path("client2/data/huge.bin"));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    ASSERT_TRUE(huge.resize(qint64(1) << 32));
    huge.close();
    const RunResult run = publish(2);
    QFile::remove(path("client2/data/huge.bin"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(
        run.err.contains(QStringLiteral("error: %1: 4294967296 bytes; the update formats carry files below 4 GiB")
                             .arg(path("client2/data/huge.bin"))))
        << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("] pack ")) << run.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(tree() + "/updater-images/client/2"));
}

} // namespace
