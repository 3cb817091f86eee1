/*
 * Checks a file logger that is off unless a marker entry exists in its base folder; when on, it
 * writes one record per message into a file named by its start time, in a log folder. Most tests
 * build LogFile directly on a temporary folder, read the file back line by line and match each
 * line against kRecord. The death tests install messageHandler in a child process, with TMPDIR
 * pointing at a fixed folder, so they reach the process-wide log through qDebug, qWarning and the
 * critical log stream. The last tests check which markers and folders count, where the log goes
 * otherwise, the file modes, and that links are never written through.
 */
#include "logfile.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include "log.h"
#include "scopedenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Lists only the files that match the log name pattern, so a count ignores any other entry in the
// log folder.
QStringList logFiles(const QString& tempPath)
{
    return QDir(LogFile::logDirectory(tempPath)).entryList({"update__*.log"}, QDir::Files);
}

// Returns an empty list when the file cannot be opened, so a test that expects records fails on
// the count. Empty lines, including the one after the final newline, are dropped.
QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// One record is a timestamp with milliseconds, then the level name, then the body, separated by
// tab, bar, tab. Capture 1 is the level and capture 2 the body. The anchors make any line that
// holds parts of two records fail to match.
const QRegularExpression kRecord(
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\t\|\t(Debug|Info|Warning|Critical|Fatal)\t\|\t(.*)$)");

TEST(LogFile, WithoutMarkerNothingIsCreated)
{
    QTemporaryDir temp;
    LogFile log(temp.path());
    log.write(QtWarningMsg, "dropped");
    EXPECT_FALSE(log.enabled());
    EXPECT_FALSE(QFileInfo::exists(LogFile::logDirectory(temp.path())));
    // Not even the base folder gains an entry, so a disabled log creates neither its folder nor a
    // file.
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

TEST(LogFile, MarkerDirectorySwitchesLoggingOnAndRecordsHaveTheirLevels)
{
    QTemporaryDir temp;
    // Here the marker is a folder; the concurrency test uses a plain file as its marker.
    ASSERT_TRUE(QDir(temp.path()).mkdir("qc3_update_log"));
    {
        LogFile log(temp.path());
        ASSERT_TRUE(log.enabled());
        log.write(QtDebugMsg, "one");
        log.write(QtInfoMsg, "two");
        log.write(QtWarningMsg, "three");
        log.write(QtCriticalMsg, "four");
        // The log folder sits beside the marker in the same base, under its own name, and not
        // inside the marker.
        EXPECT_EQ(QFileInfo(log.fileName()).dir().absolutePath(),
                  QDir(temp.path() + "/quillcast_update_log").absolutePath());
        const QStringList lines = readLines(log.fileName());
        ASSERT_EQ(lines.size(), 4);
        const QStringList levels{"Debug", "Info", "Warning", "Critical"};
        const QStringList bodies{"one", "two", "three", "four"};
        for (int i = 0; i < 4; ++i) {
            const QRegularExpressionMatch match = kRecord.match(lines[i]);
            ASSERT_TRUE(match.hasMatch()) << lines[i].toStdString();
            EXPECT_EQ(match.captured(1), levels[i]);
            EXPECT_EQ(match.captured(2), bodies[i]);
        }
    }
    // This check runs after the inner scope ends and the LogFile is destroyed: four writes and the
    // destruction leave exactly one file.
    EXPECT_EQ(logFiles(temp.path()).size(), 1);
}

TEST(LogFile, NameCarriesTheStartTime)
{
    const QDateTime start(QDate(2019, 5, 1), QTime(13, 45, 10));
    // The start time is zero-padded and split into a date part and a time part, joined by two
    // underscores, with single underscores between hours, minutes and seconds.
    EXPECT_EQ(LogFile::logFileName(start), "update__2019-05-01__13_45_10.log");
}

TEST(LogFile, ConcurrentWritersNeverInterleaveWithinARecord)
{
    QTemporaryDir temp;
    QFile marker(temp.filePath("qc3_update_log"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    LogFile log(temp.path());
    // Six threads of 1500 records each give 9000 lines, which the size check below requires, so a
    // lost or split record changes the count.
    constexpr int kThreads = 6;
    constexpr int kRecords = 1500;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(QThread::create([&log, t] {
            // Each thread repeats its own letter at its own length. Thread 0 writes 40 'a's and
            // thread 2 writes 66 'c's, so a body made from two threads shows in its letters or its
            // length.
            const QString filler(40 + t * 13, QChar('a' + t));
            for (int i = 0; i < kRecords; ++i)
                log.write(QtDebugMsg, QString("t%1 #%2 %3").arg(t).arg(i).arg(filler));
        }));
        threads.back()->start();
    }
    for (auto& thread : threads)
        thread->wait();

    const QStringList lines = readLines(log.fileName());
    ASSERT_EQ(lines.size(), kThreads * kRecords);
    // After the thread and record number, the body must be lowercase letters to its end. The
    // capture holds the last letter, which must be the thread's own.
    const QRegularExpression body(R"(^t(\d) #\d+ ([a-z])+$)");
    std::vector<int> perThread(kThreads, 0);
    for (const QString& line : lines) {
        const QRegularExpressionMatch record = kRecord.match(line);
        ASSERT_TRUE(record.hasMatch()) << line.toStdString();
        const QRegularExpressionMatch match = body.match(record.captured(2));
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        const int t = match.captured(1).toInt();
        EXPECT_EQ(match.captured(2), QString(QChar('a' + t)));
        ++perThread[t];
    }
    // Every thread's records arrived, and each was counted once.
    EXPECT_EQ(perThread, std::vector<int>(kThreads, kRecords));
}

// The process-wide log decides once, at its first use; a child process gets a fresh one.
TEST(LogFileDeathTest, MessageHandlerWritesQtDebugStreamsToTheProcessLog)
{
    // In threadsafe style the child runs this test again from its start. The folder therefore has
    // a fixed path rather than a QTemporaryDir one, so parent and child agree on it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString temp = QDir::currentPath() + "/logfile_handler_tmp";
    // Clears what an earlier run left, so the single-file count below sees only this run's log.
    QDir(temp).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(temp + "/qc3_update_log"));

    // The child sets TMPDIR before its first message, because the process log picks its place at
    // first use. Exit code 0 shows that the handler returned normally both times.
    EXPECT_EXIT(
        {
            qputenv("TMPDIR", QFile::encodeName(temp));
            qInstallMessageHandler(messageHandler);
            qDebug() << "Remove old file:" << QString("/opt/qc3/_old_update");
            qWarning() << "Failed to parse command line options, aborting";
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    const QStringList files = logFiles(temp);
    ASSERT_EQ(files.size(), 1);
    const QStringList lines = readLines(LogFile::logDirectory(temp) + files[0]);
    ASSERT_EQ(lines.size(), 2);
    // qDebug puts a space between streamed items and quotes a QString, and the expected body
    // reflects both.
    EXPECT_TRUE(lines[0].endsWith("\t|\tDebug\t|\tRemove old file: \"/opt/qc3/_old_update\"")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith("\t|\tWarning\t|\tFailed to parse command line options, aborting"));
    QDir(temp).removeRecursively();
}

struct LogsWhenDestroyed {
    // Logs from a destructor that runs during exit.
    ~LogsWhenDestroyed() { qDebug() << "logged from a static destructor"; }
};

// The log lives until the process ends: threads still logging while another ends the process, and
// static destructors that run after the log's first use, must not crash it.
TEST(LogFileDeathTest, LoggingDuringProcessEndNeverCrashes)
{
    // Same fixed-folder reason as in the test above: the re-run child must find the folder its
    // parent made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString temp = QDir::currentPath() + "/logfile_exit_tmp";
    QDir(temp).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(temp + "/qc3_update_log"));

    // The race shows in about a third of the runs; twenty runs make a miss unlikely.
    for (int run = 0; run < 20; ++run) {
        // The critical record written by the ender thread ends the process with code 1, which this
        // expectation requires.
        EXPECT_EXIT(
            {
                qputenv("TMPDIR", QFile::encodeName(temp));
                qInstallMessageHandler(messageHandler);
                qDebug() << "started";
                std::thread logger([] {
                    // Logs without end, so records are still being written when the other thread
                    // ends the process; the join below never returns.
                    for (;;)
                        qDebug() << "still logging";
                });
                std::thread ender([] { castlog::LogStream(castlog::LogLevel_CRITICAL) << "cannot go on"; });
                logger.join();
            },
            ::testing::ExitedWithCode(1), "")
            << "run " << run;
    }
    // logsLast is built before the first message. Because statics are destroyed in reverse order
    // of construction, its destructor runs late in exit, after anything built later is gone, and
    // exit code 0 shows its message did not crash the process.
    EXPECT_EXIT(
        {
            qputenv("TMPDIR", QFile::encodeName(temp));
            qInstallMessageHandler(messageHandler);
            static LogsWhenDestroyed logsLast;
            qDebug() << "started";
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    QDir(temp).removeRecursively();
}

} // namespace

namespace {

// Who else may create names in the temporary folder decides nothing: a marker counts only when it
// is this user's own and no link, and the log folder only when it is a real folder of the user's
// that nobody else may write; otherwise the log goes to the user's state folder, and every log
// file and folder is private whatever the umask.
TEST(LogFile, OnlyTheUsersOwnMarkerAndFolderAreUsed)
{
    // Cases that give entries to other account ids need root and are skipped otherwise.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const QString& temp, const QString& elsewhere)> prepare;
        bool needsRoot;
        // None means logging stays off, Shared means the log folder in the temporary base is used,
        // and Private means the log goes under XDG_STATE_HOME.
        enum { None, Shared, Private } where;
    };
    // Makes the marker as a plain folder of the test's own.
    auto marker = [](const QString& temp) { ASSERT_TRUE(QDir(temp).mkdir("qc3_update_log")); };
    const Case cases[] = {
        {"a marker that is a link to a folder of ours",
         [](const QString& temp, const QString& elsewhere) {
             // The marker is a link to an empty folder of the test's own. Logging must stay off
             // and write nothing into that folder.
             ASSERT_TRUE(QFile::link(elsewhere, temp + "/qc3_update_log"));
         },
         false, Case::None},
        {"a marker of another account",
         [&](const QString& temp, const QString&) {
             marker(temp);
             // Hands the marker to other account ids, which only root may do.
             ASSERT_EQ(::chown(QFile::encodeName(temp + "/qc3_update_log").constData(), 65534, 65534), 0);
         },
         true, Case::None},
        {"our marker and folder", [&](const QString& temp, const QString&) { marker(temp); }, false, Case::Shared},
        {"a log folder of another account",
         [&](const QString& temp, const QString&) {
             marker(temp);
             ASSERT_TRUE(QDir(temp).mkdir("quillcast_update_log"));
             ASSERT_EQ(::chown(QFile::encodeName(temp + "/quillcast_update_log").constData(), 65534, 65534), 0);
         },
         true, Case::Private},
        {"a log folder others may write",
         [&](const QString& temp, const QString&) {
             marker(temp);
             ASSERT_TRUE(QDir(temp).mkdir("quillcast_update_log"));
             ASSERT_EQ(::chmod(QFile::encodeName(temp + "/quillcast_update_log").constData(), 0777), 0);
         },
         false, Case::Private},
        {"a log folder that is a link to a folder of ours",
         [&](const QString& temp, const QString& elsewhere) {
             marker(temp);
             ASSERT_TRUE(QFile::link(elsewhere, temp + "/quillcast_update_log"));
         },
         false, Case::Private},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root)
            continue;
        QTemporaryDir temp, elsewhere, state;
        // Points the state folder at a temporary one, restored after each case, so the Private
        // cases can be checked without touching the real one.
        ScopedEnv stateEnv("XDG_STATE_HOME", QFile::encodeName(state.path()));
        c.prepare(temp.path(), elsewhere.path());
        // With the umask cleared, created entries would get whatever mode the code asks for. The
        // 0600 and 0700 checks below therefore show modes the logger sets itself. The old mask is
        // put back right after the first write.
        const mode_t umask = ::umask(0);
        {
            LogFile log(temp.path());
            log.write(QtWarningMsg, "a record");
            ::umask(umask);
            EXPECT_EQ(log.enabled(), c.where != Case::None);
            // Nothing may appear in the folder that a link pointed to.
            EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
            if (c.where == Case::None)
                continue;
            const QString folder = c.where == Case::Shared ? temp.path() + "/quillcast_update_log"
                                                           : state.path() + "/quillcast_update_log";
            EXPECT_EQ(QFileInfo(log.fileName()).absolutePath(), folder);
            EXPECT_EQ(readLines(log.fileName()).size(), 1);
            struct stat st;
            ASSERT_EQ(::stat(QFile::encodeName(log.fileName()).constData(), &st), 0);
            // Only the permission bits are compared.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    }
}

// A link named as the coming log file, in a folder that is the user's own, is never written
// through: the file it names keeps its bytes.
TEST(LogFile, ALinkNamedAsTheLogFileIsNotFollowed)
{
    QTemporaryDir temp, elsewhere;
    ASSERT_TRUE(QDir(temp.path()).mkdir("qc3_update_log"));
    ASSERT_TRUE(QDir(temp.path()).mkdir("quillcast_update_log"));
    const QString victim = elsewhere.filePath("victim");
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("kept\n") == 5);
    file.close();
    const QDateTime now = QDateTime::currentDateTime();
    // Links for each second from 2 before to 29 after this moment cover the name the logger
    // derives from its own start time. Failures to link are ignored, since any one link that
    // matches is enough.
    for (int s = -2; s < 30; ++s)
        QFile::link(victim, LogFile::logDirectory(temp.path()) + LogFile::logFileName(now.addSecs(s)));
    LogFile log(temp.path());
    log.write(QtWarningMsg, "a record");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file the links name still holds its original five bytes.
    EXPECT_EQ(file.readAll(), "kept\n");
}

} // namespace
