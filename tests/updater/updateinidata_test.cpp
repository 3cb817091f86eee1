#include "updateinidata.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class UpdateIniDataTest : public ::testing::Test {
protected:
    void SetUp() override { QFile::remove(UpdateIniData::iniPath()); }
    void TearDown() override
    {
        QFile::remove(UpdateIniData::iniPath());
        QDir().rmdir(UpdateIniData::iniPath());
    }
    void writeInstallIni(const QByteArray& text)
    {
        QFile file(UpdateIniData::iniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    QTemporaryDir m_Session;
};

TEST_F(UpdateIniDataTest, PathIsBesideTheProgram)
{
    EXPECT_EQ(UpdateIniData::iniPath(), QCoreApplication::applicationDirPath() + "/update.ini");
}

TEST_F(UpdateIniDataTest, ModifyAddsTheRecordAndKeepsForeignGroups)
{
    writeInstallIni("[Channel]\nbeta=true\nalpha=\n\n[update]\nproxy=http://proxy:8080\nstreams=3\n"
                    "[Mine]\nkey=kept value\n");
    EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));

    ASSERT_TRUE(UpdateIniData::modify(977, m_Session.path(), "/opt/qc3", "update_linux_x86"));

    QSettings ini(UpdateIniData::iniPath(), QSettings::IniFormat);
    EXPECT_EQ(ini.value("current/version").toInt(), 977);
    EXPECT_EQ(ini.value("current/dir").toString(), m_Session.path());
    EXPECT_EQ(ini.value("current/qc3dir").toString(), "/opt/qc3");
    EXPECT_EQ(ini.value("current/type").toString(), "update_linux_x86");
    EXPECT_TRUE(ini.value("Channel/beta").toBool());
    EXPECT_EQ(ini.value("update/proxy").toString(), "http://proxy:8080");
    EXPECT_EQ(ini.value("update/streams").toInt(), 3);
    EXPECT_EQ(ini.value("Mine/key").toString(), "kept value");

    int version = 0;
    QString type, dir, qc3dir;
    ASSERT_TRUE(UpdateIniData::get(&version, &type, &dir, &qc3dir));
    EXPECT_EQ(version, 977);
    EXPECT_EQ(type, "update_linux_x86");
    EXPECT_EQ(dir, m_Session.path());
    EXPECT_EQ(qc3dir, "/opt/qc3");
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(UpdateIniDataTest, IncompleteRecordsAreNotSessions)
{
    const QString dir = m_Session.path();
    const QByteArray cases[] = {
        "[current]\nversion=97x\ndir=" + dir.toUtf8() + "\ntype=t\n",
        "[current]\ndir=" + dir.toUtf8() + "\ntype=t\n",
        "[current]\nversion=977\ndir=" + dir.toUtf8() + "\n",
        "[current]\nversion=977\ntype=t\n",
        "[current]\nversion=977\ndir=" + dir.toUtf8() + "/gone\ntype=t\n",
    };
    for (const QByteArray& text : cases) {
        QFile::remove(UpdateIniData::iniPath());
        writeInstallIni(text);
        int version = -1;
        QString type = "untouched";
        EXPECT_FALSE(UpdateIniData::get(&version, &type, nullptr, nullptr)) << text.toStdString();
        EXPECT_EQ(version, -1);
        EXPECT_EQ(type, "untouched");
    }
    QFile::remove(UpdateIniData::iniPath());
    writeInstallIni("[current]\nversion=977\ndir=" + dir.toUtf8() + "\ntype=t\n");
    QString qc3dir = "untouched";
    EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, &qc3dir));
    EXPECT_EQ(qc3dir, "") << "the installation directory may be empty";
}

TEST_F(UpdateIniDataTest, TempIniCopiesTheRecordWithTheSecondStepType)
{
    QTemporaryDir target;
    EXPECT_FALSE(UpdateIniData::modifyTempIni(target.path())) << "no record to copy";
    EXPECT_FALSE(QFile::exists(target.filePath("update.ini")));

    ASSERT_TRUE(UpdateIniData::modify(977, m_Session.path(), "/opt/qc3", "update_linux_x86"));
    ASSERT_TRUE(UpdateIniData::modifyTempIni(target.path()));
    QSettings copy(target.filePath("update.ini"), QSettings::IniFormat);
    EXPECT_EQ(copy.value("current/version").toInt(), 977);
    EXPECT_EQ(copy.value("current/dir").toString(), m_Session.path());
    EXPECT_EQ(copy.value("current/qc3dir").toString(), "/opt/qc3");
    EXPECT_EQ(copy.value("current/type").toString(), "client_linux_x86");
}

TEST_F(UpdateIniDataTest, WriteErrorsAreReported)
{
    ASSERT_TRUE(QDir().mkdir(UpdateIniData::iniPath())) << "a directory where the file belongs";
    EXPECT_FALSE(UpdateIniData::modify(977, m_Session.path(), "", "t"));
}

} // namespace
