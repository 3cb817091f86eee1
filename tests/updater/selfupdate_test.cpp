/*
 * Drives the stage that prepares a new updater in a session directory.
 * UpdateSelfUnzipTaskSpecification takes ReplaceData entries and the configuration's session and
 * installation directories. It copies plain files, unpacks packed ones and rebuilds patched ones
 * there, leaves the new updater executable, writes a session update.ini and copies the running
 * updater's translations. The fixture points TMPDIR at a private directory, makes the session
 * directory and writes the record the stage reads, then removes that record and the translations
 * afterwards. Each run is started with execute() and awaited through the event loop.
 */
#include "configuration.h"
#include "scriptedtask.h"
#include "testfiles.h"
#include "updateinidata.h"
#include "updateselfunziptaskspecification.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Step one's last stage. The running updater is this test program: its update.ini and its
// translations lie beside it, so these tests share that directory with the other config tests.
class SelfUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        // TMPDIR is saved and pointed at this test's directory, so the session directory made
        // below lies directly inside the temporary directory. TearDown restores the old value, or
        // unsets the variable when there was none.
        m_SavedTmpdir = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(temp.path()));
        configuration.m_TempDir = temp.filePath("quillcast_temp_0");
        configuration.m_InstallDir = install.path();
        // The directory is created with mode 0700, because a session directory that group or
        // others can write to is not accepted as a session.
        ASSERT_EQ(::mkdir(QFile::encodeName(configuration.m_TempDir).constData(), 0700), 0);
        // This writes the record into the update.ini beside this program. The stage copies it into
        // the session with the second step's type.
        ASSERT_TRUE(UpdateIniData::modify(977, configuration.m_TempDir, install.path(), "update_linux_x86"));
        writeFile(translations() + "/update_de.qm", "de");
        writeFile(translations() + "/update_fr.qm", "fr");
    }
    void TearDown() override
    {
        // The ini file and the translations lie beside the test program, which other tests share,
        // so they are removed here so that later tests do not see them.
        QFile::remove(UpdateIniData::iniPath());
        QDir(translations()).removeRecursively();
        if (m_SavedTmpdir.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_SavedTmpdir);
    }
    static QString translations() { return QCoreApplication::applicationDirPath() + "/translations"; }
    QString tempFile(const QString& relative) const { return configuration.m_TempDir + "/" + relative; }

    // pkg/libcore._lzma2_ in the session, as the download stage leaves it: a container of
    // lib/libcore.so.1, which is not there yet.
    void downloadPackedLibrary()
    {
        // The library is packed by the external tool and then deleted, so only the stage's
        // unpacking can bring it back.
        writeFile(tempFile("lib/libcore.so.1"), "library");
        ASSERT_TRUE(QDir().mkpath(tempFile("pkg")));
        QProcess pack;
        pack.start(BINPATCH_TOOL, {"pack", tempFile("lib/libcore.so.1"), tempFile("pkg/libcore._lzma2_")});
        ASSERT_TRUE(pack.waitForFinished(60000) && pack.exitCode() == 0);
        QFile::remove(tempFile("lib/libcore.so.1"));
    }

    TaskState runStage(QList<ReplaceData>& replaces, QStringList* errors)
    {
        // The stage has weight 0.4 and no parent. Texts emitted through its error signal while it
        // runs are collected into errors in order.
        UpdateSelfUnzipTaskSpecification stage(&replaces, &configuration, nullptr, 0.4);
        QSignalSpy errorSpy(&stage, &TaskSpecification::error);
        stage.execute();
        EXPECT_TRUE(waitForEnd(stage));
        for (const QList<QVariant>& args : errorSpy)
            *errors << args.at(0).toString();
        return stage.state();
    }

    QTemporaryDir temp;
    QTemporaryDir install;
    Configuration configuration;
    QByteArray m_SavedTmpdir;
};

TEST_F(SelfUpdate, PlainFilesOnlyStillPrepareTheNewUpdater)
{
    writeFile(tempFile("update"), "new updater");
    writeFile(tempFile("translations/update_fr.qm"), "already here");
    QList<ReplaceData> replaces{{"update", "update", QString(), 0, QString(), QString()}};
    QStringList errors;
    EXPECT_EQ(runStage(replaces, &errors), Finished);
    EXPECT_TRUE(errors.isEmpty());
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(tempFile("update")).constData(), &st), 0);
    // The new updater must end up executable, with mode 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    QSettings ini(tempFile("update.ini"), QSettings::IniFormat);
    EXPECT_EQ(ini.value("current/type").toString(), "client_linux_x86");
    EXPECT_EQ(ini.value("current/dir").toString(), configuration.m_TempDir);
    EXPECT_EQ(readFile(tempFile("translations/update_de.qm")), "de");
    // A translation already present in the session is kept, while a missing one, such as
    // update_de, is copied from beside the program.
    EXPECT_EQ(readFile(tempFile("translations/update_fr.qm")), "already here");
}

TEST_F(SelfUpdate, PackedFilesAreUnpackedIntoTheirPlace)
{
    downloadPackedLibrary();
    // 7 is the byte length of library, the content the unpacked file must have. In the patch test
    // the same field holds the new version's size.
    QList<ReplaceData> replaces{{"update", "pkg/libcore._lzma2_", "H", 7, "lib/libcore.so.1", QString()}};
    QStringList errors;
    EXPECT_EQ(runStage(replaces, &errors), Finished);
    EXPECT_EQ(readFile(tempFile("lib/libcore.so.1")), "library");
}

TEST_F(SelfUpdate, APatchRebuildsTheNewFileBesideItsOldCopy)
{
    const QString data = BINPATCH_TEST_DATA;
    const QByteArray oldVersion = readFile(data + "/xmlwf_2.5.0-1+deb12u2");
    const QByteArray newVersion = readFile(data + "/xmlwf_2.5.0-1+deb12u5");
    writeFile(install.filePath("tools/xmlwf"), oldVersion);
    ASSERT_TRUE(QDir().mkpath(tempFile("tools")));
    QProcess gen;
    gen.start(BINPATCH_TOOL, {"gen", data + "/xmlwf_2.5.0-1+deb12u2", data + "/xmlwf_2.5.0-1+deb12u5",
                              tempFile("tools/xmlwf_patch_")});
    ASSERT_TRUE(gen.waitForFinished(120000) && gen.exitCode() == 0);
    // The patch turns the installed old version into the new one. The stage reads the old copy
    // from the installation directory and writes both the rebuilt file and a copy of the old one
    // into the session.
    QList<ReplaceData> replaces{{"update", "tools/xmlwf._lzma2_", "H", quint64(newVersion.size()), "tools/xmlwf",
                                 "tools/xmlwf_patch_"}};
    QStringList errors;
    EXPECT_EQ(runStage(replaces, &errors), Finished);
    EXPECT_EQ(readFile(tempFile("tools/xmlwf")), newVersion);
    EXPECT_EQ(readFile(tempFile("tools/xmlwf_old")), oldVersion);
    EXPECT_EQ(readFile(install.filePath("tools/xmlwf")), oldVersion) << "step one changes nothing installed";
}

// A failed stage is reset and run again once its cause is gone: it unpacks afresh and finishes.
TEST_F(SelfUpdate, AResetStageRunsAgainAfterAFailure)
{
    downloadPackedLibrary();
    // A directory in place of the session's update.ini makes the first run fail.
    ASSERT_TRUE(QDir().mkpath(tempFile("update.ini"))) << "a directory where the file belongs";
    QList<ReplaceData> replaces{{"update", "pkg/libcore._lzma2_", "H", 7, "lib/libcore.so.1", QString()}};
    UpdateSelfUnzipTaskSpecification stage(&replaces, &configuration, nullptr, 0.4);
    stage.execute();
    ASSERT_TRUE(waitForEnd(stage));
    EXPECT_EQ(stage.state(), Failed);

    ASSERT_TRUE(QDir().rmdir(tempFile("update.ini")));
    // The file unpacked by the failed run is removed, so the second run has to unpack it afresh.
    QFile::remove(tempFile("lib/libcore.so.1"));
    stage.reset();
    stage.execute();
    ASSERT_TRUE(waitForEnd(stage));
    EXPECT_EQ(stage.state(), Finished);
    EXPECT_EQ(stage.subTasks().size(), 1) << "the sub-tasks of the first run are gone";
    EXPECT_EQ(readFile(tempFile("lib/libcore.so.1")), "library");
    EXPECT_TRUE(QFileInfo(tempFile("update.ini")).isFile());
}

TEST_F(SelfUpdate, AnUnwritableTemporaryUpdateIniFailsTheStage)
{
    ASSERT_TRUE(QDir().mkpath(tempFile("update.ini"))) << "a directory where the file belongs";
    QList<ReplaceData> replaces;
    QStringList errors;
    EXPECT_EQ(runStage(replaces, &errors), Failed);
    EXPECT_EQ(errors, QStringList{"Failed to write temp update.ini. The updater does not seem to have the required "
                                  "write permissions."});
    // The stage stops at the failed write, before any translation has been copied.
    EXPECT_FALSE(QFileInfo::exists(tempFile("translations/update_de.qm")));
}

} // namespace
