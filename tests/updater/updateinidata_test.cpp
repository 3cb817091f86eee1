/*
 * Checks the record of a running update session, kept in the update.ini beside the program, and
 * the other groups that share that file. UpdateIniData::modify writes the current group. get reads
 * it back only when every field is sound and the session directory passes the ownership, mode and
 * location checks. modifyTempIni copies the record, with the second step's type and the settings
 * that step reads, into another directory. removeRecord takes the current group away and keeps the
 * others. The installed version and the accepted answer's time are written and read in the same
 * file.
 */
#include "updateinidata.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sessions live directly in the temporary directory; each test gets a private one.
class UpdateIniDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The update.ini lies beside the test program and may have been left by another test, so
        // it is removed before each test.
        QFile::remove(UpdateIniData::iniPath());
        m_SavedTmpdir = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(m_Temp.path()));
        // The session directory gets mode 0700 because get rejects a directory that group or
        // others can write to.
        ASSERT_EQ(::mkdir(QFile::encodeName(m_SessionPath).constData(), 0700), 0);
    }
    void TearDown() override
    {
        QFile::remove(UpdateIniData::iniPath());
        // A test may leave a directory at the ini path. rmdir removes it, and does nothing when
        // there is none.
        QDir().rmdir(UpdateIniData::iniPath());
        if (m_SavedTmpdir.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_SavedTmpdir);
    }
    void writeInstallIni(const QByteArray& text)
    {
        QFile file(UpdateIniData::iniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The file closes when it goes out of scope, so the text is on disk before the caller
        // reads it back.
        file.write(text);
    }
    QTemporaryDir m_Temp;
    // This member is initialised after m_Temp, whose path it uses, so the order of the two members
    // matters.
    const QString m_SessionPath = m_Temp.filePath("quillcast_temp_3");
    QByteArray m_SavedTmpdir;
};

TEST_F(UpdateIniDataTest, PathIsBesideTheProgram)
{
    EXPECT_EQ(UpdateIniData::iniPath(), QCoreApplication::applicationDirPath() + "/update.ini");
}

TEST_F(UpdateIniDataTest, ModifyAddsTheRecordAndKeepsForeignGroups)
{
    writeInstallIni("[Channel]\nbeta=true\nalpha=\n\n[update]\nproxy=http://proxy:8080\nstreams=3\n"
                    "[Mine]\nkey=kept value\n");
    // Foreign groups alone are no record: without a current group, get fails.
    EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));

    ASSERT_TRUE(UpdateIniData::modify(977, m_SessionPath, "/opt/qc3", "update_linux_x86"));

    QSettings ini(UpdateIniData::iniPath(), QSettings::IniFormat);
    EXPECT_EQ(ini.value("current/version").toInt(), 977);
    EXPECT_EQ(ini.value("current/dir").toString(), m_SessionPath);
    EXPECT_EQ(ini.value("current/qc3dir").toString(), "/opt/qc3");
    EXPECT_EQ(ini.value("current/type").toString(), "update_linux_x86");
    EXPECT_TRUE(ini.value("Channel/beta").toBool());
    EXPECT_EQ(ini.value("update/proxy").toString(), "http://proxy:8080");
    EXPECT_EQ(ini.value("update/streams").toInt(), 3);
    // Groups and keys the updater does not use survive the rewrite unchanged.
    EXPECT_EQ(ini.value("Mine/key").toString(), "kept value");

    int version = 0;
    QString type, dir, qc3dir;
    ASSERT_TRUE(UpdateIniData::get(&version, &type, &dir, &qc3dir));
    EXPECT_EQ(version, 977);
    EXPECT_EQ(type, "update_linux_x86");
    EXPECT_EQ(dir, m_SessionPath);
    EXPECT_EQ(qc3dir, "/opt/qc3");
    // Every out-parameter is optional; null ones are simply not filled.
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(UpdateIniDataTest, IncompleteRecordsAreNotSessions)
{
    const QString dir = m_SessionPath;
    // Each text lacks one sound field. The version is not a number, is missing, is negative or is
    // zero; or the type is missing; or dir is missing or names a directory that does not exist.
    const QByteArray cases[] = {
        "[current]\nversion=97x\ndir=" + dir.toUtf8() + "\ntype=t\n",
        "[current]\ndir=" + dir.toUtf8() + "\ntype=t\n",
        "[current]\nversion=977\ndir=" + dir.toUtf8() + "\n",
        "[current]\nversion=977\ntype=t\n",
        "[current]\nversion=977\ndir=" + dir.toUtf8() + "/gone\ntype=t\n",
        "[current]\nversion=-5\ndir=" + dir.toUtf8() + "\ntype=t\n",
        "[current]\nversion=0\ndir=" + dir.toUtf8() + "\ntype=t\n",
    };
    for (const QByteArray& text : cases) {
        QFile::remove(UpdateIniData::iniPath());
        writeInstallIni(text);
        int version = -1;
        QString type = "untouched";
        EXPECT_FALSE(UpdateIniData::get(&version, &type, nullptr, nullptr)) << text.toStdString();
        // A failed get leaves its out-parameters as they were.
        EXPECT_EQ(version, -1);
        EXPECT_EQ(type, "untouched");
    }
    QFile::remove(UpdateIniData::iniPath());
    writeInstallIni("[current]\nversion=977\ndir=" + dir.toUtf8() + "\ntype=t\n");
    QString qc3dir = "untouched";
    // qc3dir is the one field that may be missing: get still succeeds and sets it to an empty
    // string.
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, &qc3dir));
    EXPECT_EQ(qc3dir, "") << "the installation directory may be empty";
}

TEST_F(UpdateIniDataTest, TempIniCopiesTheRecordWithTheSecondStepType)
{
    QTemporaryDir target;
    // With no record to copy, the call fails and no file is written into the target.
    EXPECT_FALSE(UpdateIniData::modifyTempIni(target.path())) << "no record to copy";
    EXPECT_FALSE(QFile::exists(target.filePath("update.ini")));

    ASSERT_TRUE(UpdateIniData::modify(977, m_SessionPath, "/opt/qc3", "update_linux_x86"));
    ASSERT_TRUE(UpdateIniData::modifyTempIni(target.path()));
    QSettings copy(target.filePath("update.ini"), QSettings::IniFormat);
    EXPECT_EQ(copy.value("current/version").toInt(), 977);
    EXPECT_EQ(copy.value("current/dir").toString(), m_SessionPath);
    EXPECT_EQ(copy.value("current/qc3dir").toString(), "/opt/qc3");
    // The record's type, update_linux_x86, becomes client_linux_x86 in the copy.
    EXPECT_EQ(copy.value("current/type").toString(), "client_linux_x86");
}

// The installation's update.ini may hold the user's channel and network settings beside the record:
// the second step runs from the session directory and must see them, and the end of a session must
// not take them away.
TEST_F(UpdateIniDataTest, TheUsersSettingsReachTheSecondStepAndOutliveTheSession)
{
    writeInstallIni("[Channel]\nalpha=http://127.0.0.1:1/alpha/\nalphaRevno=0\n[update]\nproxy=http://127.0.0.1:3\n"
                    "streams=2\n[Unknown]\nkey=1\n");
    ASSERT_TRUE(UpdateIniData::modify(977, m_SessionPath, "/opt/qc3", "update_linux_x86"));
    QTemporaryDir target;
    ASSERT_TRUE(UpdateIniData::modifyTempIni(target.path()));
    {
        QSettings copy(target.filePath("update.ini"), QSettings::IniFormat);
        EXPECT_EQ(copy.value("Channel/alpha").toString(), "http://127.0.0.1:1/alpha/");
        EXPECT_EQ(copy.value("update/proxy").toString(), "http://127.0.0.1:3");
        EXPECT_EQ(copy.value("update/streams").toInt(), 2);
        EXPECT_FALSE(copy.contains("Unknown/key")) << "only what the second step reads";
        EXPECT_EQ(copy.value("current/type").toString(), "client_linux_x86");
    }

    // The current group is removed, the other groups stay, and get no longer finds a session.
    UpdateIniData::removeRecord();
    EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
    QSettings after(UpdateIniData::iniPath(), QSettings::IniFormat);
    EXPECT_EQ(after.childGroups(), QStringList({"Channel", "Unknown", "update"}));
    EXPECT_EQ(after.value("update/proxy").toString(), "http://127.0.0.1:3");

    QFile::remove(UpdateIniData::iniPath());
    // In a fresh file the record is the only group, so removing it removes the whole file.
    ASSERT_TRUE(UpdateIniData::modify(977, m_SessionPath, "/opt/qc3", "update_linux_x86"));
    UpdateIniData::removeRecord();
    EXPECT_FALSE(QFile::exists(UpdateIniData::iniPath())) << "a file that held only the record goes";
}

// The installed version and the newest accepted version answer are our own groups: written beside
// the user's settings and a running session's record without touching them, copied for a second
// step, and kept when the session record goes. Values that are no positive number count as none.
TEST_F(UpdateIniDataTest, InstalledVersionAndAcceptedAnswerLiveBesideTheOtherGroups)
{
    // banana and -4 are not positive numbers, so both read as 0.
    writeInstallIni("[Channel]\nbeta=true\n[installed]\nversion=banana\n[answer]\nissued=-4\n");
    EXPECT_EQ(UpdateIniData::installedVersion(), 0);
    EXPECT_EQ(UpdateIniData::acceptedAnswerIssued(), 0);
    ASSERT_TRUE(UpdateIniData::modify(977, m_SessionPath, "/opt/qc3", "update_linux_x86"));
    // These values are written after the session record and must not disturb it, as the get below
    // shows.
    ASSERT_TRUE(UpdateIniData::recordInstalledVersion(976));
    ASSERT_TRUE(UpdateIniData::recordAcceptedAnswer(1765000000));
    EXPECT_EQ(UpdateIniData::installedVersion(), 976);
    EXPECT_EQ(UpdateIniData::acceptedAnswerIssued(), 1765000000);
    int version = 0;
    EXPECT_TRUE(UpdateIniData::get(&version, nullptr, nullptr, nullptr));
    EXPECT_EQ(version, 977);

    QTemporaryDir target;
    ASSERT_TRUE(UpdateIniData::modifyTempIni(target.path()));
    // The overloads that take a path read another update.ini; the session copy carries both
    // values.
    EXPECT_EQ(UpdateIniData::installedVersion(target.filePath("update.ini")), 976);
    EXPECT_EQ(UpdateIniData::acceptedAnswerIssued(target.filePath("update.ini")), 1765000000);

    UpdateIniData::removeRecord();
    QSettings after(UpdateIniData::iniPath(), QSettings::IniFormat);
    // Only the session's current group is gone; the channel settings and both of our groups
    // remain.
    EXPECT_EQ(after.childGroups(), QStringList({"Channel", "answer", "installed"}));
    EXPECT_TRUE(after.value("Channel/beta").toBool());
    EXPECT_EQ(UpdateIniData::installedVersion(), 976);

    const QString elsewhere = target.filePath("installation/update.ini");
    ASSERT_TRUE(QDir().mkpath(target.filePath("installation")));
    // Writing through a path creates an update.ini that did not exist yet.
    ASSERT_TRUE(UpdateIniData::recordInstalledVersion(980, elsewhere));
    EXPECT_EQ(UpdateIniData::installedVersion(elsewhere), 980);
}

TEST_F(UpdateIniDataTest, WriteErrorsAreReported)
{
    // A directory at the ini path makes every write fail and return false.
    ASSERT_TRUE(QDir().mkdir(UpdateIniData::iniPath())) << "a directory where the file belongs";
    EXPECT_FALSE(UpdateIniData::modify(977, m_SessionPath, "", "t"));
    EXPECT_FALSE(UpdateIniData::recordInstalledVersion(977));
    EXPECT_FALSE(UpdateIniData::recordAcceptedAnswer(1765000000));
}

TEST_F(UpdateIniDataTest, OnlyASessionDirectoryOfOurOwnIsContinued)
{
    const QString temp = m_Temp.path();
    ASSERT_TRUE(QDir().mkpath(temp + "/elsewhere/quillcast_temp_1"));
    ASSERT_EQ(::mkdir(QFile::encodeName(temp + "/quillcast_temp_open").constData(), 0700), 0);
    ASSERT_EQ(::mkdir(QFile::encodeName(temp + "/quillcast_temp_7").constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(temp + "/quillcast_temp_7").constData(), 0777), 0);
    ASSERT_EQ(::mkdir(QFile::encodeName(temp + "/quillcast_temp_8").constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(temp + "/quillcast_temp_8").constData(), 0720), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(m_SessionPath).constData(),
                        QFile::encodeName(temp + "/quillcast_temp_9").constData()),
              0);
    ASSERT_TRUE(QFile(temp + "/quillcast_temp_5").open(QIODevice::WriteOnly));
    struct Case {
        QString dir;
        const char* why;
    } cases[] = {
        {temp + "/quillcast_temp_9", "a symbolic link, even to a good session"},
        {temp + "/quillcast_temp_7", "writable by others"},
        {temp + "/quillcast_temp_8", "writable by the group"},
        {temp + "/quillcast_temp_5", "a file"},
        {temp + "/quillcast_temp_open", "not a name this program gives"},
        {temp + "/elsewhere/quillcast_temp_1", "not directly in the temporary directory"},
        {temp + "/elsewhere/../quillcast_temp_9", "a symbolic link reached through .."},
    };
    // Each record names one directory that must be rejected: a symbolic link, even one pointing to
    // a good session; a directory writable by others or by the group; a plain file; a name this
    // program does not give; a directory nested below the temporary directory; and a path through
    // .. that ends at the link.
    for (const Case& c : cases) {
        QFile::remove(UpdateIniData::iniPath());
        writeInstallIni("[current]\nversion=977\ndir=" + c.dir.toUtf8() + "\ntype=t\n");
        QString dir = "untouched";
        EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, &dir, nullptr)) << c.why;
        // The rejection leaves the out-parameter unchanged.
        EXPECT_EQ(dir, "untouched");
    }
    // Another user's directory needs a second account; as root, one is made by chown.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir(QFile::encodeName(temp + "/quillcast_temp_6").constData(), 0700), 0);
        // As root, the directory is handed to another uid so that the owner check can be
        // exercised.
        ASSERT_EQ(::chown(QFile::encodeName(temp + "/quillcast_temp_6").constData(), 65534, 65534), 0);
        QFile::remove(UpdateIniData::iniPath());
        writeInstallIni("[current]\nversion=977\ndir=" + temp.toUtf8() + "/quillcast_temp_6\ntype=t\n");
        EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr)) << "owned by another user";
    }
    QFile::remove(UpdateIniData::iniPath());
    writeInstallIni("[current]\nversion=977\ndir=" + m_SessionPath.toUtf8() + "/\ntype=t\n");
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr)) << "a trailing separator is the same directory";
}

} // namespace
