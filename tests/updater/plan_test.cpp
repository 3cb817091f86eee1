/*
 * Writes product INI files with QSettings into a temporary tree, runs
 * MakeDownloadReplaceListTaskSpecification over them, and checks the download, replace, delete and
 * install-command lists it plans and the messages it emits. The Plan fixture makes install and
 * temp directories under one QTemporaryDir. plan() writes the lines and then runs, while
 * planWrittenIni() runs over whatever ini is already there. Before a run the output holds one
 * placeholder delete, so a test can see whether a failed run left the lists untouched. Multi-field
 * values are joined with "::", and file hashes are hex SHA-512.
 */
#include "configuration.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "scriptedtask.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// One INI entry. The value is a QVariant, so a QStringList is stored as Qt's comma-separated INI
// list; the install command lines use this.
struct Line {
    QString section;
    QString key;
    QVariant value;
};

// Hex SHA-512 of the content, the form the ini lines use for hashes that the planner compares with
// installed files.
QString sha512(const QByteArray& content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha512).toHex());
}

// Plain file lines have two fields: hash and size. Packed and patch lines have five: download
// hash, download size, hash and size of the file the line matches, and target path. For example,
// "version three" is 13 bytes.
QString fields(const QStringList& parts)
{
    return parts.join("::");
}

// ok is true only when the task ended Finished. messages holds the text of each message signal in
// order.
struct PlanResult {
    bool ok = false;
    QStringList messages;
    DownloadReplaceLists lists;
};

class Plan : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both directories must exist before a plan runs. A fatal failure in SetUp makes gtest
        // skip the test body.
        ASSERT_TRUE(QDir().mkpath(install()));
        ASSERT_TRUE(QDir().mkpath(temp()));
    }
    QString install() const { return root.filePath("install"); }
    QString temp() const { return root.filePath("temp"); }

    void put(const QString& dir, const QString& relative, const QByteArray& content)
    {
        const QString path = dir + "/" + relative;
        // Creates the parent directories, so a relative path such as "bin/app" can be written in
        // one call.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // Writes the product ini the way the release side writes it: with Qt's INI writer.
    void writeIni(bool clientUpdate, const QList<Line>& lines)
    {
        // The file name depends on clientUpdate, so a client run and an updater run read different
        // inis. The old file is removed first so that keys from an earlier writeIni in the same
        // test do not linger.
        const QString path = QDir(temp()).filePath(IniDownloadTaskSpecification::productIniName(clientUpdate));
        QFile::remove(path);
        QSettings ini(path, QSettings::IniFormat);
        for (const Line& line : lines) {
            // Each line opens its own group, so lines of different sections may be interleaved in
            // any order.
            ini.beginGroup(line.section);
            ini.setValue(line.key, line.value);
            ini.endGroup();
        }
        // sync puts the file on disk before the task reads it, and status then reports any write
        // failure.
        ini.sync();
        ASSERT_EQ(ini.status(), QSettings::NoError);
    }

    PlanResult plan(bool clientUpdate, const QList<Line>& lines)
    {
        writeIni(clientUpdate, lines);
        return planWrittenIni(clientUpdate);
    }

    PlanResult planWrittenIni(bool clientUpdate)
    {
        Configuration configuration;
        configuration.m_ClientUpdate = clientUpdate;
        configuration.m_InstallDir = install();
        configuration.m_TempDir = temp();
        PlanResult result;
        result.lists.deletes.append(DeleteData{"stale", false}); // replaced only on success
        // The task's lists are checked to change only when it ends Finished. On failure the
        // placeholder delete stays.
        MakeDownloadReplaceListTaskSpecification task(&configuration, &result.lists, nullptr, 0.05);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        EXPECT_TRUE(waitForEnd(task));
        result.ok = task.state() == Finished;
        for (const QList<QVariant>& args : messages)
            result.messages << args.at(0).toString();
        return result;
    }

    QTemporaryDir root;
};

// The first message of a client run. An updater run, with clientUpdate false, starts with the
// updater wording instead.
const QString kClientMessage = "Compiling download and replace list for client";

TEST_F(Plan, NothingToPlanFails)
{
    // The INI reader takes keys of a section named "General" as keys outside any section.
    for (const QByteArray& text : {QByteArray(), QByteArray("loose=H::1\n[General]\nfile=H::1\n")}) {
        // Written raw instead of through QSettings, so the task reads exactly these bytes. Both
        // texts yield no file line, and so the same failure.
        QFile ini(QDir(temp()).filePath(IniDownloadTaskSpecification::productIniName(true)));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(text);
        ini.close();
        const PlanResult result = planWrittenIni(true);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.messages, (QStringList{kClientMessage, "No files in product ini"}));
        EXPECT_EQ(result.lists.deletes.size(), 1) << "the output is untouched on failure";
    }
}

TEST_F(Plan, FileLinesPatchesAndReuse)
{
    // The sizes 11 and 13 in the lines below are the lengths of v1 (and v2) and of v3.
    const QByteArray v1 = "version one", v2 = "version two", v3 = "version three";
    put(install(), "bin/app", v1);         // older: gets the patch made from v1
    put(install(), "bin/current", v3);     // current
    put(install(), "data/plain.txt", "x"); // a plain file that differs
    put(install(), "bin/other", v1);       // matches a patch of another section only
    const QByteArray patch = "patch bytes";
    // A file with the download's name and hash already in temp is reused. bin/reused therefore
    // gets a replace but no download.
    put(temp(), "bin/reused._lzma2_", "packed"); // left by an interrupted update

    // bin/app holds v1, and a patch from v1 exists, so only that patch is downloaded. The v0 patch
    // matches nothing installed. bin/current already holds v3 and is skipped. bin/missing is not
    // installed, so the packed file is downloaded and its patch is unused. bin/three, with three
    // fields, is the single invalid line. data/plain.txt is downloaded whole although a patch
    // matches it. bin/other's patch lies in another section and is not used.
    const PlanResult result = plan(true, {
        {"client", "bin/app._lzma2_", fields({"P1", "100", sha512(v3), "13", "bin/app"})},
        {"client", "bin/app_from_v0_patch_", fields({sha512(patch), "11", sha512("v0"), "9", "bin/app"})},
        {"client", "bin/app_from_v1_patch_", fields({sha512(patch), "11", sha512(v1), "11", "bin/app"})},
        {"client", "bin/current._lzma2_", fields({"P2", "200", sha512(v3), "13", "bin/current"})},
        {"client", "bin/missing._lzma2_", fields({"P3", "300", sha512(v3), "13", "bin/missing"})},
        {"client", "bin/missing_patch_", fields({"P4", "1", sha512(v1), "11", "bin/missing"})},
        {"client", "bin/reused._lzma2_", fields({sha512("packed"), "6", sha512(v3), "13", "bin/reused"})},
        {"client", "bin/three", fields({"a", "b", "c"})},
        {"client", "data/plain.txt", fields({sha512("y"), "1"})},
        {"client", "data/plain.txt_patch_", fields({"P5", "1", sha512("x"), "1", "data/plain.txt"})},
        {"other", "bin/other._lzma2_", fields({"P6", "600", sha512(v2), "11", "bin/other"})},
        {"client", "bin/other_patch_", fields({"P7", "1", sha512(v1), "11", "bin/other"})},
    });
    ASSERT_TRUE(result.ok) << result.messages.join('\n').toStdString();
    EXPECT_EQ(result.messages,
              (QStringList{kClientMessage, "Warning: product ini contains invalid line in section client"}));

    QStringList replaces, downloads;
    // Each replace is written as section:name>target, plus the patch it uses. Each download shows
    // its first 8 hash characters, which is the whole of short hashes like P3, followed by its
    // size.
    for (const ReplaceData& r : result.lists.replaces)
        replaces << r.section + ":" + r.name + ">" + relativeTargetPath(r, QString()) + (r.patchName.isEmpty() ? "" : " via " + r.patchName);
    for (const DownloadData& d : result.lists.downloads)
        downloads << d.section + ":" + d.name + " " + d.sha512.left(8) + " " + QString::number(d.size);
    EXPECT_EQ(replaces, (QStringList{
                            "client:bin/app._lzma2_>bin/app via bin/app_from_v1_patch_",
                            "client:bin/missing._lzma2_>bin/missing",
                            "client:bin/reused._lzma2_>bin/reused",
                            "client:data/plain.txt>data/plain.txt",
                            "other:bin/other._lzma2_>bin/other",
                        }));
    EXPECT_EQ(downloads, (QStringList{
                             "client:bin/app_from_v1_patch_ " + sha512(patch).left(8) + " 11",
                             "client:bin/missing._lzma2_ P3 300",
                             "client:data/plain.txt " + sha512("y").left(8) + " 1",
                             "other:bin/other._lzma2_ P6 600",
                         }));
}

// The list of executable files lies outside any section, where older readers look for no file; a
// tree without it plans as before.
TEST_F(Plan, FilesTheIniListsAsExecutableAreMarked)
{
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "with the list" : "without the list");
        writeIni(true, {
            {"client", "bin/tool._lzma2_", fields({"P1", "1", "F1", "1", "bin/tool"})},
            {"client", "bin/data._lzma2_", fields({"P2", "1", "F2", "1", "bin/data"})},
            {"client", "run.sh", fields({"P3", "1"})},
        });
        if (listed) {
            QSettings ini(QDir(temp()).filePath(IniDownloadTaskSpecification::productIniName(true)),
                          QSettings::IniFormat);
            // A second QSettings adds a top-level key to the written file. not/in/the/ini names no
            // file line and so marks nothing.
            ini.setValue("executables", QStringList{"bin/tool", "run.sh", "not/in/the/ini"});
        }
        const PlanResult result = planWrittenIni(true);
        ASSERT_TRUE(result.ok) << result.messages.join('\n').toStdString();
        QStringList marked;
        for (const ReplaceData& r : result.lists.replaces) {
            if (r.executable)
                marked << relativeTargetPath(r, QString());
        }
        // Matching is by target path: bin/tool marks the line keyed bin/tool._lzma2_. The unlisted
        // bin/data stays unmarked, and without the list nothing is marked.
        EXPECT_EQ(marked, (listed ? QStringList{"bin/tool", "run.sh"} : QStringList()));
    }
}

TEST_F(Plan, CurrentUpdaterFilesAreCopiedInStepOne)
{
    put(install(), "update", "updater");
    put(install(), "translations/update_de.qm", "de");
    put(temp(), "translations/existing.qm", "kept");
    put(install(), "translations/existing.qm", "installed");
    const QList<Line> lines{
        {"update", "update._lzma2_", fields({"P", "1", sha512("updater"), "7", "update"})},
        {"update", "translations/update_de.qm", fields({sha512("de"), "2"})},
        {"update", "translations/existing.qm", fields({sha512("installed"), "9"})},
    };
    // In the client run every installed file already matches its line, so nothing is planned and
    // nothing is copied into temp.
    const PlanResult stepTwo = plan(true, lines);
    ASSERT_TRUE(stepTwo.ok);
    EXPECT_TRUE(stepTwo.lists.replaces.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(temp() + "/update"));

    // The updater run reads the other ini name, which plan() writes anew. With every file current,
    // it copies the installed updater files into temp instead of planning replaces.
    const PlanResult stepOne = plan(false, lines);
    ASSERT_TRUE(stepOne.ok);
    EXPECT_EQ(stepOne.messages.first(), "Compiling download and replace list for updater");
    EXPECT_TRUE(stepOne.lists.replaces.isEmpty());
    EXPECT_TRUE(stepOne.lists.downloads.isEmpty());
    QFile copied(temp() + "/translations/update_de.qm");
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), "de");
    EXPECT_TRUE(QFileInfo::exists(temp() + "/update"));
    QFile kept(temp() + "/translations/existing.qm");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "kept") << "an existing file in the temporary directory is not overwritten";
}

TEST_F(Plan, AMalformedPatchLineFailsTheRun)
{
    // Section b's patch line is malformed. Unlike an invalid file line, which is skipped with a
    // warning, this fails the whole run, which ends on that same warning.
    const PlanResult result = plan(true, {
        {"a", "file", fields({"H", "1"})},
        {"b", "file_patch_", fields({"H", "1", "O", "target"})},
    });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.messages.last(), "Warning: product ini contains invalid line in section b");
}

// Two lines that write one installed path would race in the replace stage, and the rollback of one
// could take the original the other kept.
TEST_F(Plan, AnIniThatNamesOneTargetTwiceIsRefused)
{
    const struct {
        QList<Line> lines;
        QString twice;
    } cases[] = {
        {{{"a", "lib.so", fields({"H", "1"})}, {"b", "lib.so", fields({"H", "1"})}}, "lib.so"},
        {{{"a", "x.pkg", fields({"H", "1", "F", "2", "bin/tool"})}, {"b", "bin/tool", fields({"H", "1"})}},
         "bin/tool"},
        {{{"a", "one.pkg", fields({"H", "1", "F", "2", "dir/t"})}, {"a", "two.pkg", fields({"H", "1", "F", "2", "dir/./t"})}},
         "dir/t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.twice.toStdString());
        const PlanResult result = plan(true, c.lines);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.messages.last(), "Product ini names '" + c.twice + "' more than once");
        EXPECT_EQ(result.lists.deletes.size(), 1) << "the output is untouched on failure";
    }
}

// The work carries copies and returns its lists through its signal: a task reset or destroyed while
// the plan runs in the pool is never written by it, and a second run plans afresh.
TEST_F(Plan, ResetOrDestroyedWhileThePlanRuns)
{
    QList<Line> lines;
    // Each of the 3000 installed files is 9 bytes and does not match its line's hash. The plan
    // therefore runs long enough to be interrupted, and a completed run downloads them all.
    for (int i = 0; i < 3000; ++i) {
        const QString name = QString("f%1").arg(i);
        put(install(), name, "installed");
        lines << Line{"a", name, fields({"0000", "9"})};
    }
    writeIni(true, lines);
    Configuration configuration;
    configuration.m_ClientUpdate = true;
    configuration.m_InstallDir = install();
    configuration.m_TempDir = temp();
    DownloadReplaceLists output;
    {
        auto* task = new MakeDownloadReplaceListTaskSpecification(&configuration, &output, nullptr, 0.05);
        task->execute();
        // Deleted right after execute, while the plan still runs. The drain below lets any result
        // arrive, and output must stay empty.
        delete task;
    }
    drainEvents();
    EXPECT_TRUE(output.downloads.isEmpty()) << "a destroyed task's plan goes nowhere";

    MakeDownloadReplaceListTaskSpecification task(&configuration, &output, nullptr, 0.05);
    task.execute();
    // A reset right after execute puts the task back to NotStarted, and the running plan's result
    // is dropped.
    task.reset();
    drainEvents();
    EXPECT_EQ(task.state(), NotStarted);
    EXPECT_TRUE(output.downloads.isEmpty()) << "a reset task's plan goes nowhere";
    // A fresh execute plans again and fills output with all 3000 downloads.
    task.execute();
    ASSERT_TRUE(waitForEnd(task));
    EXPECT_EQ(task.state(), Finished);
    EXPECT_EQ(output.downloads.size(), 3000);
}

TEST_F(Plan, DeleteValues)
{
    for (const char* name : {"v2", "vminus1", "v10", "v11", "v12", "v13", "vtext"})
        put(install(), QString("gone/") + name, "x");
    put(install(), "tree/sub/file", "x");
    // Of these values, 2 gives a recursive delete, and 12, -1 and a non-number give a plain one.
    // 10, 11 and 13 give no entry. A path that is not installed, such as "missing", is left out.
    const PlanResult result = plan(true, {
        {"delete", "gone/v10", "10"},   {"delete", "gone/v11", "11"}, {"delete", "gone/v12", "12"},
        {"delete", "gone/v13", "13"},   {"delete", "gone/v2", "2"},   {"delete", "gone/vminus1", "-1"},
        {"delete", "gone/vtext", "no"}, {"delete", "missing", "1"},   {"delete", "tree", "2"},
    });
    ASSERT_TRUE(result.ok);
    QStringList deletes;
    for (const DeleteData& d : result.lists.deletes)
        deletes << d.path + (d.recursive ? " recursive" : "");
    EXPECT_EQ(deletes, (QStringList{"gone/v12", "gone/v2 recursive", "gone/vminus1", "gone/vtext", "tree recursive"}));
}

TEST_F(Plan, InstallCommands)
{
    // OS names match case-insensitively, so LINUX32 runs, while other_os.sh names neither matching
    // code. A command whose matching code is listed twice appears twice. Arguments split on "::",
    // and __QC3_DIR__ becomes the install directory. An empty argument field gives no arguments.
    // Only the exact word "optional" makes a command optional, so "Optional" leaves it required.
    const PlanResult result = plan(true, {
        {"preinstall", "capitals.sh", QStringList{"LINUX32"}},
        {"preinstall", "other_os.sh", QStringList{"linux64::win32"}},
        {"preinstall", "twice.sh", QStringList{"linux32::linux32", "-a"}},
        {"postinstall", "post.sh", QStringList{"linux64::linux32", "--path=__QC3_DIR__/x::__QC3_DIR__", "optional"}},
        {"postinstall", "required.sh", QStringList{"linux32", "", "Optional"}},
    });
    ASSERT_TRUE(result.ok);
    auto describe = [](const QList<InstallCommandData>& commands) {
        QStringList out;
        for (const InstallCommandData& c : commands)
            out << c.command + " " + QString::number(c.arguments.size()) + "[" + c.arguments.join('|') + "] " +
                       (c.required ? "required" : "optional");
        return out;
    };
    EXPECT_EQ(describe(result.lists.preInstalls),
              (QStringList{"capitals.sh 0[] required", "twice.sh 1[-a] required", "twice.sh 1[-a] required"}));
    EXPECT_EQ(describe(result.lists.postInstalls),
              (QStringList{"post.sh 2[--path=" + install() + "/x|" + install() + "] optional",
                           "required.sh 0[] required"}));
}

// The signed unpacked size of a packed file bounds its unpack; a line whose size is missing or no
// number is refused like any invalid line, and 0 stands for an empty file.
TEST_F(Plan, APackedLineWithoutItsSizeIsRefused)
{
    const QString skipped = "Warning: product ini contains invalid line in section client";
    const PlanResult lines = plan(true, {
        {"client", "a.gz", fields({"H", "1", "S", "", "a"})},
        {"client", "b.gz", fields({"H", "1", "S", "12x", "b"})},
        {"client", "c.gz", fields({"H", "1", "S", "0", "c"})},
    });
    ASSERT_TRUE(lines.ok);
    EXPECT_EQ(lines.messages, (QStringList{kClientMessage, skipped, skipped}));
    ASSERT_EQ(lines.lists.replaces.size(), 1);
    EXPECT_EQ(lines.lists.replaces[0].targetPath, "c");
    // fileSize takes the fourth field, so a 0 there is kept as an empty file, not refused.
    EXPECT_EQ(lines.lists.replaces[0].fileSize, 0u);
}

TEST_F(Plan, PathsLeavingTheirDirectoryAreRefused)
{
    put(install(), "inside", "x");
    const QString skipped = "Warning: product ini contains invalid line in section ";
    // A key or target that leaves the install tree, through .. or as an absolute target, is
    // skipped with a warning. The lines fine and inside remain.
    const PlanResult lines = plan(true, {
        {"client", "../escape", fields({"H", "1"})},
        {"client", "packed", fields({"H", "1", "H", "1", "/etc/passwd"})},
        {"client", "sub/../../up", fields({"H", "1"})},
        {"client", "fine", fields({"H", "1"})},
        {"delete", "../../home", "2"},
        {"delete", "inside", "1"},
    });
    ASSERT_TRUE(lines.ok);
    EXPECT_EQ(lines.messages, (QStringList{kClientMessage, skipped + "client", skipped + "client",
                                           skipped + "client", skipped + "delete"}));
    ASSERT_EQ(lines.lists.replaces.size(), 1);
    EXPECT_EQ(lines.lists.replaces[0].name, "fine");
    ASSERT_EQ(lines.lists.deletes.size(), 1);
    EXPECT_EQ(lines.lists.deletes[0].path, "inside");

    // These escapes fail the whole run instead: in a patch line's key or target, or in an install
    // command's name.
    const QList<QList<Line>> fatal{
        {{"client", "../p_patch_", fields({"H", "1", "O", "1", "fine"})}},
        {{"client", "p_patch_", fields({"H", "1", "O", "1", "../../bin/sh"})}},
        {{"postinstall", "../../bin/evil", QStringList{"linux32"}}},
        {{"preinstall", "tools/../../evil", QStringList{"linux32"}}},
    };
    for (const QList<Line>& line : fatal) {
        const PlanResult result = plan(true, line);
        EXPECT_FALSE(result.ok) << line[0].key.toStdString();
        EXPECT_EQ(result.messages.last(), skipped + line[0].section);
    }
}

TEST_F(Plan, KeysKeepSlashesPercentSpacesAndLetters)
{
    // The name mixes UTF-8 letters, spaces and a percent sign, which QSettings escapes in INI
    // keys. The planner must recover the name unchanged.
    const QString name = QString::fromUtf8("Sounds/f\xc3\xbcr alle 100% \xe4\xb8\xad.wav");
    put(install(), name, "old");
    const PlanResult result = plan(true, {{"client", name, fields({sha512("new"), "3"})}});
    ASSERT_TRUE(result.ok);
    ASSERT_EQ(result.lists.downloads.size(), 1);
    EXPECT_EQ(result.lists.downloads[0].name, name);
    ASSERT_EQ(result.lists.replaces.size(), 1);
    // The prefix goes in front of the file name only, after the last slash.
    EXPECT_EQ(relativeTargetPath(result.lists.replaces[0], "_old_"),
              QString::fromUtf8("Sounds/_old_f\xc3\xbcr alle 100% \xe4\xb8\xad.wav"));
}

TEST(PlanHelpers, OsCodesAndTargetPaths)
{
    // Names map to codes case-insensitively. A name without the bit width is not recognised and
    // gives 0.
    EXPECT_EQ(osCodeFromName("win32"), 1);
    EXPECT_EQ(osCodeFromName("Win64"), 2);
    EXPECT_EQ(osCodeFromName("LINUX32"), 3);
    EXPECT_EQ(osCodeFromName("linux64"), 4);
    EXPECT_EQ(osCodeFromName("mac"), 5);
    EXPECT_EQ(osCodeFromName("linux"), 0);
    // A line without a target path, like plain, uses its name as the target. The prefix is
    // inserted before the last path component of whichever path is used.
    ReplaceData plain{"s", "a/b/name", "", 0, "", ""};
    ReplaceData packed{"s", "pkg._lzma2_", "H", 1, "top", ""};
    EXPECT_EQ(relativeTargetPath(plain, ""), "a/b/name");
    EXPECT_EQ(relativeTargetPath(plain, "_old_"), "a/b/_old_name");
    EXPECT_EQ(relativeTargetPath(packed, "_old_"), "_old_top");
    EXPECT_EQ(IniDownloadTaskSpecification::productIniName(true), "qc3_client_linux_x86.ini");
    EXPECT_EQ(IniDownloadTaskSpecification::productIniName(false), "update_linux_x86.ini");
}

} // namespace
