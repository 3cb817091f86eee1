#include "configuration.h"
#include "downloadtaskspecification.h"
#include "downloadtestsupport.h"
#include "httpservers.h"
#include "proxyfactory.h"
#include "scriptedtask.h"

#include <QDir>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QString kRemote = QStringLiteral("x/a.bin");
constexpr int kVersion = 7;
constexpr int kFileSize = 1000;

class Download : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Root.isValid() && m_Out.isValid());
        ASSERT_TRUE(QDir(m_Root.path()).mkpath("7/x"));
        m_Content = patternBytes(kFileSize);
        ASSERT_TRUE(writeFile(m_Root.path() + "/7/x/a.bin", m_Content));
        ASSERT_TRUE(writeFile(m_Root.path() + "/7/x/empty.bin", QByteArray()));
        m_Server = std::make_unique<TestServer>(m_Root.path());
        ASSERT_TRUE(m_Server->isRunning());
    }

    void useRoute(const QString& route) { Configuration::s_UpdateUrl = m_Server->url("/" + route + "/"); }

    std::unique_ptr<DownloadTaskSpecification> make(qint64 expectedSize, const QString& remote = kRemote,
                                                    QObject* parent = nullptr)
    {
        return std::make_unique<DownloadTaskSpecification>(&m_Manager, remote, kVersion, localPath(), expectedSize,
                                                           parent, 0.5);
    }

    QString localPath() const { return m_Out.path() + "/a.bin"; }

    QTemporaryDir m_Root;
    QTemporaryDir m_Out;
    QByteArray m_Content;
    std::unique_ptr<TestServer> m_Server;
    QNetworkAccessManager m_Manager;
};

TEST_F(Download, EveryFailedAttemptIsRetriedFourTimesThenTheTaskFailsWithoutAFile)
{
    DownloadTaskSpecification::Limits smallCap;
    smallCap.unknownSizeCap = 64 * 1024;
    const struct {
        const char* route;
        qint64 expectedSize;
        QString attemptText; // empty: Qt's own text for the network error
        DownloadTaskSpecification::Limits limits;
    } rows[] = {
        {"status/404", -1, "x/a.bin returned 404", {}},
        {"status/500", -1, "x/a.bin returned 500", {}},
        // Followed, to "/", which the fault server does not serve.
        {"status/301", -1, "x/a.bin returned 404", {}},
        {"status/302", -1, "x/a.bin returned 404", {}},
        // No redirect to follow.
        {"status/300", -1, "x/a.bin returned 300", {}},
        {"status/304", -1, "x/a.bin returned 304", {}},
        {"reset/3000", -1, QString(), {}},
        {"short/3000", -1, QString(), {}},
        {"file", kFileSize - 1, "x/a.bin returned more data than expected", {}},
        {"endless", 5000, "x/a.bin returned more data than expected", {}},
        {"endless", -1, "x/a.bin returned more data than expected", smallCap},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.route);
        useRoute(row.route);
        auto task = make(row.expectedSize);
        task->setLimits(row.limits);
        TaskRecorder recorder(task.get());
        task->execute();
        ASSERT_TRUE(waitForEnd(*task));
        EXPECT_EQ(task->state(), Failed);
        EXPECT_EQ(recorder.canceled, 1);
        ASSERT_EQ(recorder.messages.size(), 7) << recorder.messages.join(" | ").toStdString();
        EXPECT_EQ(recorder.messages.first(), "Downloading x/a.bin");
        for (int attempt = 1; attempt <= 5; ++attempt) {
            if (row.attemptText.isEmpty())
                EXPECT_FALSE(recorder.messages[attempt].isEmpty());
            else
                EXPECT_EQ(recorder.messages[attempt], row.attemptText);
        }
        // The last attempt's reason is the cause the user sees.
        EXPECT_EQ(recorder.messages.last(), "Unable to download x/a.bin: " + recorder.messages[5]);
        EXPECT_EQ(task->failureCause(), recorder.messages.last());
        EXPECT_FALSE(QFile::exists(localPath()));
    }
}

// A server that cuts every connection after 300 bytes: each retry asks for the rest of the same
// file, so the 1000 bytes arrive within the five attempts, whether the size is known or not. Without resuming every attempt would start over and the file would never arrive.
TEST_F(Download, ABrokenTransferResumesWhereItStopped)
{
    useRoute("cut/300");
    for (const qint64 expected : {qint64(kFileSize), qint64(-1)}) {
        SCOPED_TRACE(expected);
        QFile::remove(m_Root.path() + "/cut.log");
        auto task = make(expected);
        task->execute();
        ASSERT_TRUE(waitForEnd(*task));
        EXPECT_EQ(task->state(), Finished) << task->failureCause().toStdString();
        EXPECT_EQ(readFile(localPath()), m_Content);
        // Each later answer starts past the first byte. What a broken connection still held may be
        // lost and asked for again, so the bytes sent are for the benchmark to measure, not here.
        const QList<QByteArray> answers = readFile(m_Root.path() + "/cut.log").trimmed().split('\n');
        ASSERT_GE(answers.size(), 4);
        for (int i = 0; i < answers.size(); ++i) {
            const QList<QByteArray> range = answers[i].split('-');
            ASSERT_EQ(range.size(), 2);
            EXPECT_EQ(range[0].toLongLong() == 0, i == 0) << answers[i].toStdString();
        }
        EXPECT_EQ(answers.last().split('-').value(1), QByteArray::number(kFileSize));
        EXPECT_EQ(QDir(m_Out.path()).entryList(QDir::Files), QStringList{"a.bin"}) << "nothing else is left";
        QFile::remove(localPath());
    }
}

// An attempt that brought a good piece of the file is progress, not a failure to count: a file that
// takes more than five connections arrives when each brings enough, and fails when each brings little.
TEST_F(Download, OnlyAttemptsThatBringLittleCountAgainstTheRetries)
{
    const int size = 8 << 20;
    const QByteArray large = patternBytes(size, 3);
    ASSERT_TRUE(writeFile(m_Root.path() + "/7/x/large.bin", large));
    const int savedPause = DownloadTaskSpecification::s_RetryPauseMs;
    DownloadTaskSpecification::s_RetryPauseMs = 10;
    const struct {
        int cut;
        qint64 expectedSize;
        bool arrives;
    } rows[] = {
        {1100 * 1000, size, true},
        {600 * 1000, size, false},
        // Whole megabytes each time, but more than the ini says: no progress, however much arrives.
        {size, size / 4, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cut);
        useRoute(QString("cut/%1").arg(row.cut));
        auto task = make(row.expectedSize, "x/large.bin");
        TaskRecorder recorder(task.get());
        task->execute();
        ASSERT_TRUE(waitForEnd(*task, 60000));
        EXPECT_EQ(task->state() == Finished, row.arrives) << task->failureCause().toStdString();
        // "Downloading", one reason for each failed attempt, then the end.
        const int failedAttempts = recorder.messages.size() - 2;
        if (row.arrives) {
            EXPECT_EQ(readFile(localPath()), large);
            EXPECT_GT(failedAttempts, 5);
        } else {
            EXPECT_EQ(failedAttempts, 5) << recorder.messages.join('\n').toStdString();
        }
        QFile::remove(localPath());
    }
    DownloadTaskSpecification::s_RetryPauseMs = savedPause;
}

// What a killed run received is asked for again only from where it stopped, and only while the
// server's file is the same one: a partial file with the validator of another file starts over,
// and so does one without any validator (as an earlier build leaves it).
TEST_F(Download, APartialFileOfAKilledRunIsResumedOnlyForTheSameFile)
{
    useRoute("cut/10000");
    struct Case {
        const char* name;
        QByteArray validator; // empty: none kept
        bool sameFile;
        QByteArray log;
    };
    const QByteArray etag = QByteArray("\"") + QByteArray::number(kFileSize, 16) + "-";
    const Case cases[] = {
        {"the validator the server gives", QByteArray(), true, "400-1000\n"},
        {"another file's validator", "\"0-0\"", false, "0-1000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(localPath());
        QFile::remove(m_Root.path() + "/cut.log");
        ASSERT_TRUE(writeFile(localPath() + ".part", m_Content.left(400)));
        // The validator the server's first answer gave, as the killed run kept it.
        QByteArray validator = c.validator;
        if (c.sameFile) {
            QNetworkRequest head(QUrl(m_Server->url("/cut/10000/7/x/a.bin")));
            QNetworkReply* reply = m_Manager.get(head);
            QSignalSpy done(reply, &QNetworkReply::finished);
            ASSERT_TRUE(done.wait(10000));
            validator = reply->rawHeader("ETag");
            reply->deleteLater();
            ASSERT_TRUE(validator.startsWith(etag)) << validator.toStdString();
            QFile::remove(m_Root.path() + "/cut.log");
        }
        ASSERT_TRUE(writeFile(localPath() + ".part.validator", validator));
        auto resumed = make(kFileSize);
        resumed->execute();
        ASSERT_TRUE(waitForEnd(*resumed));
        EXPECT_EQ(resumed->state(), Finished);
        EXPECT_EQ(readFile(localPath()), m_Content);
        EXPECT_EQ(readFile(m_Root.path() + "/cut.log"), c.log);
    }
    QFile::remove(localPath());
    QFile::remove(m_Root.path() + "/cut.log");
    ASSERT_TRUE(writeFile(localPath() + ".part", QByteArray(400, 'z')));
    auto plain = make(kFileSize);
    plain->execute();
    ASSERT_TRUE(waitForEnd(*plain));
    EXPECT_EQ(readFile(localPath()), m_Content);
    EXPECT_EQ(readFile(m_Root.path() + "/cut.log"), "0-1000\n");
}

TEST_F(Download, GoodAnswersAreStoredAsSent)
{
    const struct {
        const char* route;
        QString remote;
        qint64 expectedSize;
        bool empty;
    } rows[] = {
        {"file", kRemote, -1, false},
        {"file", kRemote, kFileSize, false},
        {"chunked", kRemote, -1, false},
        {"chunked", kRemote, kFileSize, false},
        // Asked for the identity encoding, the body is not inflated even when the server says gzip.
        {"gzip", kRemote, kFileSize, false},
        {"file", "x/empty.bin", -1, true},
        {"file", "x/empty.bin", 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.route) + " " + row.remote.toStdString());
        useRoute(row.route);
        auto task = make(row.expectedSize, row.remote);
        TaskRecorder recorder(task.get());
        task->execute();
        ASSERT_TRUE(waitForEnd(*task));
        EXPECT_EQ(task->state(), Finished);
        EXPECT_EQ(recorder.finished, 1);
        EXPECT_EQ(readFile(localPath()), row.empty ? QByteArray() : m_Content);
        EXPECT_TRUE(QFile::exists(localPath()));
        EXPECT_EQ(recorder.messages.last(), "Downloading " + row.remote + " finished");
        EXPECT_DOUBLE_EQ(task->progress(), 0.5);
    }
}

// The transfer judges its own liveness: without data for the idle time its attempt fails and the
// next one starts, whether anybody polls its figures or not.
TEST_F(Download, AStalledTransferFailsOnItsOwnTickAndRetries)
{
    const int savedTick = DownloadTaskSpecification::s_TickMs;
    DownloadTaskSpecification::s_TickMs = 10;
    DownloadTaskSpecification::Limits quick;
    quick.idleMs = 200;
    useRoute("stall/1000");
    auto task = make(-1);
    task->setLimits(quick);
    TaskRecorder recorder(task.get());
    QSignalSpy texts(task.get(), &TaskSpecification::message);
    task->execute();
    while (recorder.count("file x/a.bin timed out") < 2)
        ASSERT_TRUE(texts.wait(10000)) << recorder.messages.join(" | ").toStdString();
    EXPECT_EQ(task->state(), Running) << "a third attempt follows";
    task->cancel();
    EXPECT_EQ(task->state(), Canceled);
    DownloadTaskSpecification::s_TickMs = savedTick;
}

// Polling the figures, however often, changes neither what happens nor what the task reports: the
// same stalled and the same good transfer end the same with and without a poller.
TEST_F(Download, PollingTheFiguresNeverChangesTheOutcome)
{
    const int savedTick = DownloadTaskSpecification::s_TickMs;
    const int savedPause = DownloadTaskSpecification::s_RetryPauseMs;
    DownloadTaskSpecification::s_TickMs = 10;
    DownloadTaskSpecification::s_RetryPauseMs = 10;
    DownloadTaskSpecification::Limits quick;
    quick.idleMs = 100;
    for (const char* route : {"stall/1000", "file"}) {
        QStringList outcomes;
        for (const bool polled : {false, true}) {
            SCOPED_TRACE(std::string(route) + (polled ? " polled" : " alone"));
            useRoute(route);
            auto task = make(-1);
            task->setLimits(quick);
            TaskRecorder recorder(task.get());
            QTimer poller;
            int polls = 0;
            QObject::connect(&poller, &QTimer::timeout, [&] {
                for (int i = 0; i < 50; ++i, ++polls)
                    poll(*task);
            });
            if (polled)
                poller.start(0);
            task->execute();
            ASSERT_TRUE(waitForEnd(*task, 30000));
            poller.stop();
            EXPECT_EQ(polled, polls > 0);
            outcomes << QString::number(task->state()) + ": " + recorder.messages.join(" | ");
            QFile::remove(localPath());
        }
        EXPECT_EQ(outcomes[0], outcomes[1]);
    }
    DownloadTaskSpecification::s_TickMs = savedTick;
    DownloadTaskSpecification::s_RetryPauseMs = savedPause;
}

TEST_F(Download, ATransferThatDripsNeverStallsButCannotOutstayItsRate)
{
    const int savedTick = DownloadTaskSpecification::s_TickMs;
    DownloadTaskSpecification::s_TickMs = 10;
    DownloadTaskSpecification::Limits patientLimits;
    patientLimits.idleMs = 200;
    useRoute("drip/5");
    auto patient = make(-1);
    patient->setLimits(patientLimits);
    TaskRecorder patientRecorder(patient.get());
    patient->execute();
    // Many times the idle time passes while bytes keep coming.
    for (int i = 0; i < 200; ++i) {
        QSignalSpy more(patient.get(), &TaskSpecification::updateProgress);
        ASSERT_TRUE(more.wait(10000));
    }
    EXPECT_EQ(patientRecorder.count("file x/a.bin timed out"), 0);
    EXPECT_EQ(patient->state(), Running);
    patient->cancel();

    // The same drip against a rate that nothing on loopback falls below once the grace is over.
    DownloadTaskSpecification::Limits strict;
    strict.graceMs = 0;
    strict.minBytesPerSecond = qint64(1) << 40;
    const int savedPause = DownloadTaskSpecification::s_RetryPauseMs;
    DownloadTaskSpecification::s_RetryPauseMs = 10;
    auto hurried = make(-1);
    hurried->setLimits(strict);
    TaskRecorder recorder(hurried.get());
    hurried->execute();
    ASSERT_TRUE(waitForEnd(*hurried, 30000));
    EXPECT_EQ(hurried->state(), Failed);
    EXPECT_EQ(recorder.count("file x/a.bin timed out"), 5);
    EXPECT_EQ(recorder.messages.last(), "Unable to download x/a.bin: file x/a.bin timed out");
    EXPECT_FALSE(QFile::exists(localPath()));
    DownloadTaskSpecification::s_RetryPauseMs = savedPause;
    DownloadTaskSpecification::s_TickMs = savedTick;
}

TEST_F(Download, AKnownSizeWinsOverTheServersFigure)
{
    // The stall route announces 2000 bytes and sends 1000.
    useRoute("stall/1000");
    const struct {
        qint64 expectedSize;
        quint64 total;
    } rows[] = {{-1, 2000}, {4000, 4000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expectedSize);
        auto task = make(row.expectedSize);
        task->execute();
        ASSERT_TRUE(waitForData(*task));
        QSignalSpy progress(task.get(), &TaskSpecification::updateProgress);
        while (poll(*task).done < 1000)
            ASSERT_TRUE(progress.wait(10000));
        const Figures figures = poll(*task);
        EXPECT_EQ(figures.total, row.total);
        EXPECT_EQ(figures.done, 1000u);
        EXPECT_DOUBLE_EQ(task->progress(), 0.5 * 1000.0 / static_cast<double>(row.total));
        task->cancel();
    }
}

TEST_F(Download, CancelWhileRunningEndsCanceledWithoutAFileOrAText)
{
    useRoute("stall/1000");
    auto task = make(-1);
    TaskRecorder recorder(task.get());
    task->execute();
    ASSERT_TRUE(waitForData(*task));
    ASSERT_TRUE(QFile::exists(localPath() + ".part"));
    EXPECT_FALSE(QFile::exists(localPath())) << "the final name appears only when the file is complete";
    const int textsBefore = recorder.messages.size();
    task->cancel();
    EXPECT_EQ(task->state(), Canceled);
    EXPECT_EQ(recorder.canceled, 1);
    EXPECT_EQ(recorder.messages.size(), textsBefore);
    EXPECT_FALSE(QFile::exists(localPath()));
    EXPECT_FALSE(QFile::exists(localPath() + ".part"));
    EXPECT_FALSE(poll(*task).downloading);
}

// A download destroyed in the middle of a transfer (its session torn down) leaves nothing that a
// later run could take for a downloaded file.
TEST_F(Download, DestroyedMidTransferLeavesNoFile)
{
    useRoute("stall/1000");
    auto task = make(-1);
    task->execute();
    ASSERT_TRUE(waitForData(*task));
    task.reset();
    EXPECT_FALSE(QFile::exists(localPath()));
    EXPECT_FALSE(QFile::exists(localPath() + ".part"));
}

// A refused connection is tried again after 1, 2, 4 and 8 pauses, so that a server that is down for
// a moment is survived; a reset during a pause starts nothing more.
TEST_F(Download, RetriesWaitLongerEachTime)
{
    const int saved = DownloadTaskSpecification::s_RetryPauseMs;
    DownloadTaskSpecification::s_RetryPauseMs = 50;
    useRoute("file");
    m_Server.reset();
    auto task = make(kFileSize);
    TaskRecorder recorder(task.get());
    QList<qint64> failures;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(task.get(), &TaskSpecification::message, [&](const QString& text) {
        if (text.contains("refused", Qt::CaseInsensitive) && !text.startsWith("Unable to download"))
            failures << clock.elapsed();
    });
    task->execute();
    ASSERT_TRUE(waitForEnd(*task, 30000));
    EXPECT_EQ(task->state(), Failed);
    ASSERT_EQ(failures.size(), 5) << recorder.messages.join('\n').toStdString();
    for (int i = 1; i < failures.size(); ++i)
        EXPECT_GE(failures[i] - failures[i - 1], qint64(50) << (i - 1)) << "pause before attempt " << i + 1;

    auto paused = make(kFileSize);
    TaskRecorder pausedRecorder(paused.get());
    paused->execute();
    QSignalSpy first(paused.get(), &TaskSpecification::message);
    while (pausedRecorder.messages.size() < 2)
        ASSERT_TRUE(first.wait(10000));
    paused->reset();
    const int texts = pausedRecorder.messages.size();
    QTest::qWait(300);
    EXPECT_EQ(pausedRecorder.messages.size(), texts) << "no attempt after the reset";
    DownloadTaskSpecification::s_RetryPauseMs = saved;
}

TEST_F(Download, ResetDropsTheAttemptAndASecondRunStartsAfresh)
{
    useRoute("stall/1000");
    auto task = make(kFileSize);
    TaskRecorder recorder(task.get());
    task->execute();
    ASSERT_TRUE(waitForData(*task));
    task->reset();
    EXPECT_EQ(task->state(), NotStarted);
    EXPECT_DOUBLE_EQ(task->progress(), 0.0);
    EXPECT_FALSE(QFile::exists(localPath()));

    useRoute("file");
    task->execute();
    ASSERT_TRUE(waitForEnd(*task));
    EXPECT_EQ(task->state(), Finished);
    EXPECT_EQ(readFile(localPath()), m_Content);
    EXPECT_EQ(recorder.finished, 1);
    EXPECT_EQ(recorder.canceled, 0);
}

TEST_F(Download, ASiblingsFailureAbortsTheTransfer)
{
    useRoute("stall/1000");
    ListTask list(2, 1.0);
    auto* download = make(-1, kRemote, &list).release();
    auto* sibling = new ScriptedTask("sibling", nullptr, &list);
    list.addSubTask(download);
    list.addSubTask(sibling);
    TaskRecorder recorder(download);
    TaskRecorder listRecorder(&list);
    list.execute();
    ASSERT_TRUE(waitForData(*download));
    sibling->failNow();
    EXPECT_EQ(download->state(), Failed);
    EXPECT_EQ(recorder.count("Abort downloading x/a.bin"), 1);
    EXPECT_FALSE(QFile::exists(localPath()));
    EXPECT_EQ(list.state(), Failed);
    EXPECT_EQ(listRecorder.canceled, 1);
}

TEST_F(Download, AFileThatCannotBeCreatedFailsAtOnce)
{
    useRoute("file");
    DownloadTaskSpecification task(&m_Manager, kRemote, kVersion, m_Out.path() + "/missing/a.bin", -1, nullptr, 1.0);
    TaskRecorder recorder(&task);
    task.execute();
    EXPECT_EQ(task.state(), Failed);
    EXPECT_EQ(recorder.errors, QStringList{"Unable to create file " + m_Out.path() + "/missing/a.bin for saving"});
    EXPECT_EQ(recorder.messages, QStringList{"Downloading x/a.bin"});
}

TEST_F(Download, GoesThroughTheConfiguredProxyAndFailsCleanlyWhenItIsDown)
{
    ProxyServer proxy;
    ASSERT_TRUE(proxy.isRunning()) << "tinyproxy did not start";
    m_Manager.setProxyFactory(new ProxyFactory(proxy.url(), QProcessEnvironment()));
    useRoute("file");

    auto task = make(kFileSize);
    task->execute();
    ASSERT_TRUE(waitForEnd(*task));
    EXPECT_EQ(task->state(), Finished);
    EXPECT_EQ(readFile(localPath()), m_Content);
    EXPECT_TRUE(proxy.log().contains("GET " + m_Server->url("/file/7/x/a.bin"))) << proxy.log().toStdString();

    proxy.stop();
    auto refused = make(kFileSize);
    TaskRecorder recorder(refused.get());
    refused->execute();
    ASSERT_TRUE(waitForEnd(*refused));
    EXPECT_EQ(refused->state(), Failed);
    // Which connection was refused, so that the user knows whom to ask.
    const QString cause = refused->failureCause();
    EXPECT_TRUE(cause.startsWith("Unable to download x/a.bin: ")) << cause.toStdString();
    EXPECT_TRUE(cause.contains("refused")) << cause.toStdString();
    EXPECT_TRUE(cause.contains(m_Server->url("/file/7/x/a.bin"))) << cause.toStdString();
    EXPECT_FALSE(QFile::exists(localPath()));
}

} // namespace
