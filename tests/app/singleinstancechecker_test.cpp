#include "singleinstancechecker.h"

#include "scopedenv.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

const int kSignalWaitMs = 5000;

// Each test runs as a user of its own, so that no two tests (and no real updater) share a name.
class SingleInstance : public ::testing::Test {
protected:
    QTemporaryDir m_Home;
    ScopedEnv m_HomeEnv{"HOME", QFile::encodeName(m_Home.path())};
};

QString socketPath()
{
    return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + SingleInstanceChecker::serverName();
}

// What a crashed updater leaves behind: a bound socket file without a listener.
bool makeStaleSocketFile(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= static_cast<int>(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

TEST(SingleInstanceName, ChecksumOfPathAndHomeWithoutSeparators)
{
    struct Case {
        const char* executable;
        const char* home;
        const char* expected;
    };
    // "123456789" is the check string of CRC-16/X-25 (ISO 3309): 0x906e.
    const Case cases[] = {
        {"/123456789", "", "QC3ClientUpdate906e"},
        {"/12:34/5678", "9", "QC3ClientUpdate906e"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SingleInstanceChecker::serverName(c.executable, c.home), QString::fromLatin1(c.expected))
            << c.executable << " " << c.home;
}

TEST(SingleInstanceName, PathIsCaseInsensitiveHomeIsNot)
{
    const QString name = SingleInstanceChecker::serverName("/opt/qc3/update", "/home/Ann");
    EXPECT_EQ(SingleInstanceChecker::serverName("/OPT/Qc3/Update", "/home/Ann"), name);
    EXPECT_NE(SingleInstanceChecker::serverName("/opt/qc3/update", "/home/ann"), name);
    EXPECT_NE(SingleInstanceChecker::serverName("/opt/qc3/update", "/home/Bob"), name);
    EXPECT_NE(SingleInstanceChecker::serverName("/tmp/quillcast_temp_0/update", "/home/Ann"), name);
    EXPECT_FALSE(name.contains(QLatin1Char('/')));
}

TEST_F(SingleInstance, NobodyListeningMeansNoOtherInstance)
{
    EXPECT_FALSE(SingleInstanceChecker::notifyOtherInstance("#"));
}

TEST_F(SingleInstance, RunningInstanceReceivesTheMessageUpToTheFirstZeroByte)
{
    struct Case {
        QString sent;
        QString received;
    };
    const Case cases[] = {
        {"#", "#"},
        {QString::fromLatin1("#\0junk", 6), "#"},
        {QString::fromLatin1("raise\xe9", 6), QString::fromLatin1("raise\xe9", 6)},
    };
    SingleInstanceChecker checker(nullptr);
    for (const Case& c : cases) {
        QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
        EXPECT_TRUE(SingleInstanceChecker::notifyOtherInstance(c.sent));
        ASSERT_TRUE(spy.wait(kSignalWaitMs)) << c.received.toStdString();
        EXPECT_EQ(spy.at(0).at(0).toString(), c.received);
    }
}

TEST_F(SingleInstance, AnotherHomeDirectoryDoesNotCollide)
{
    SingleInstanceChecker checker(nullptr);
    QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
    {
        QTemporaryDir otherHome;
        ScopedEnv otherUser("HOME", QFile::encodeName(otherHome.path()));
        EXPECT_FALSE(SingleInstanceChecker::notifyOtherInstance("#"));
        SingleInstanceChecker otherChecker(nullptr);
        QSignalSpy otherSpy(&otherChecker, &SingleInstanceChecker::otherInstanceActivate);
        EXPECT_TRUE(SingleInstanceChecker::notifyOtherInstance("#"));
        EXPECT_TRUE(otherSpy.wait(kSignalWaitMs));
    }
    EXPECT_TRUE(SingleInstanceChecker::notifyOtherInstance("#"));
    EXPECT_TRUE(spy.wait(kSignalWaitMs));
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(SingleInstance, SilentConnectionIsReplacedByTheNextOne)
{
    SingleInstanceChecker checker(nullptr);
    QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
    QLocalSocket silent;
    silent.connectToServer(SingleInstanceChecker::serverName());
    ASSERT_TRUE(silent.waitForConnected(kSignalWaitMs));
    EXPECT_TRUE(SingleInstanceChecker::notifyOtherInstance("#"));
    ASSERT_TRUE(spy.wait(kSignalWaitMs));
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("#"));
}

TEST_F(SingleInstance, SocketFileOfACrashedInstanceIsTakenOver)
{
    ASSERT_TRUE(makeStaleSocketFile(socketPath()));
    EXPECT_FALSE(SingleInstanceChecker::notifyOtherInstance("#"));
    SingleInstanceChecker checker(nullptr);
    QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
    EXPECT_TRUE(SingleInstanceChecker::notifyOtherInstance("#"));
    EXPECT_TRUE(spy.wait(kSignalWaitMs));
}

TEST_F(SingleInstance, LiveInstanceKeepsItsName)
{
    SingleInstanceChecker first(nullptr);
    QSignalSpy firstSpy(&first, &SingleInstanceChecker::otherInstanceActivate);
    SingleInstanceChecker second(nullptr);
    EXPECT_TRUE(SingleInstanceChecker::notifyOtherInstance("#"));
    EXPECT_TRUE(firstSpy.wait(kSignalWaitMs));
}

TEST_F(SingleInstance, SocketFileIsRemovedWithTheChecker)
{
    {
        SingleInstanceChecker checker(nullptr);
        EXPECT_TRUE(QFileInfo::exists(socketPath()));
    }
    EXPECT_FALSE(QFileInfo::exists(socketPath()));
}

}
