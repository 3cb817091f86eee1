/*
 * Tests how ProcessTools starts the client updater and the client start script. Each test places a
 * shell script under the expected name in a temporary program folder. The script reports its
 * working directory, argument count, arguments and update address into the file named by
 * QC3_TEST_OUT, which the test polls for and compares line by line. The last test leaves both
 * programs absent and reads the logged messages instead.
 */
#include "processtools.h"

#include "scopedenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Upper bound, in milliseconds, on the wait for a started script's report.
const int kStartWaitMs = 10000;

// Writes where it runs, its arguments and the update address it was given into $QC3_TEST_OUT,
// renamed into place so that the file appears whole.
const char kReportScript[] = "#!/bin/sh\n"
                             "{ pwd -P; echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; "
                             "echo \"$QC3_UPDATE_URL\"; } > \"$QC3_TEST_OUT.part\"\n"
                             "mv \"$QC3_TEST_OUT.part\" \"$QC3_TEST_OUT\"\n";

bool writeScript(const QString& path)
{
    QFile file(path);
    // sizeof counts the terminating zero, so one is taken off before comparing with the bytes
    // written.
    if (!file.open(QIODevice::WriteOnly) || file.write(kReportScript) != qint64(sizeof(kReportScript) - 1))
        return false;
    file.close();
    // Read, write and execute for the owner only; without the execute bit the script could not be
    // started.
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QStringList waitForReport(const QString& path)
{
    // Polls while processing events, for up to kStartWaitMs. On timeout it returns an empty list,
    // which makes the comparison fail.
    if (!QTest::qWaitFor([&] { return QFileInfo::exists(path); }, kStartWaitMs))
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

class ProcessToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Program.isValid());
        ASSERT_TRUE(m_Output.isValid());
    }

    QString reportPath() const { return m_Output.filePath("report"); }
    // Canonical, because the script prints pwd -P, the path with links resolved.
    QString programDir() const { return QDir(m_Program.path()).canonicalPath(); }

    QTemporaryDir m_Program;
    QTemporaryDir m_Output;
    // Declared after m_Output, so it is built after it and can name a path inside it. Both
    // variables are restored when the fixture is destroyed.
    ScopedEnv m_Out{"QC3_TEST_OUT", QFile::encodeName(m_Output.filePath("report"))};
    ScopedEnv m_UpdateUrl{"QC3_UPDATE_URL", "http://127.0.0.1:8123/tree/"};
};

TEST_F(ProcessToolsTest, NewUpdaterStartsInItsDirectoryWithArgumentsAndEnvironment)
{
    ASSERT_TRUE(writeScript(m_Program.filePath("update")));
    // "3.1 beta" must arrive as one argument, so the expected count is 4.
    const QStringList arguments{"--clientupdate", "client_linux_x86", "977", "3.1 beta"};
    ProcessTools::startClientUpdater(m_Program.path(), arguments, QProcessEnvironment::systemEnvironment());
    const QStringList expected = QStringList{programDir(), "4"} + arguments +
                                 QStringList{"http://127.0.0.1:8123/tree/"};
    EXPECT_EQ(waitForReport(reportPath()), expected);
}

TEST_F(ProcessToolsTest, ClientStartScriptStartsInTheInstallationWithoutArguments)
{
    ASSERT_TRUE(writeScript(m_Program.filePath("qc3client_runscript.sh")));
    ProcessTools::startQc3Client(m_Program.path());
    EXPECT_EQ(waitForReport(reportPath()),
              (QStringList{programDir(), "0", "http://127.0.0.1:8123/tree/"}));
}

// qInstallMessageHandler takes a plain function, so the messages are gathered in this global.
QStringList s_Log;

void collect(QtMsgType, const QMessageLogContext&, const QString& message)
{
    s_Log.append(message);
}

TEST_F(ProcessToolsTest, MissingProgramsAreOnlyLogged)
{
    // The capital letter means the program looked up under its lowercase name is absent on a
    // case-sensitive file system.
    ASSERT_TRUE(writeScript(m_Program.filePath("Update")));
    s_Log.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    ProcessTools::startClientUpdater(m_Program.path(), {"--clientupdate"}, QProcessEnvironment::systemEnvironment());
    ProcessTools::startQc3Client(m_Program.path());
    // The earlier handler is put back before any check runs.
    qInstallMessageHandler(previous);

    const QString updater = m_Program.filePath("update");
    EXPECT_TRUE(s_Log.contains(QStringLiteral("Failed to find \"%1\"").arg(updater))) << s_Log.join('\n').toStdString();
    EXPECT_FALSE(s_Log.contains(QStringLiteral("starting \"%1\"").arg(updater)));
    // No report file means neither script ran.
    EXPECT_FALSE(QFileInfo::exists(reportPath()));
}

}
