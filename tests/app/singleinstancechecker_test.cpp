/*
 * Tests the updater's single-instance lock: serverName derives a socket name from the executable
 * path and home folder, notifyOtherInstance sends a message to whatever SingleInstanceChecker
 * listens there, and a live checker emits otherInstanceActivate with that message. Fixture tests
 * point HOME and XDG_RUNTIME_DIR at fresh temporary folders, so each test gets its own name and
 * socket folder. The cases cover naming, message delivery, stale and silent sockets, cleanup,
 * folder privacy and a listener owned by another account.
 */
#include "singleinstancechecker.h"

#include "scopedenv.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

// Upper bound for each QSignalSpy::wait; a passing test returns as soon as the signal arrives.
const int kSignalWaitMs = 5000;

// Each test runs as a user of its own, so that no two tests (and no real updater) share a name.
class SingleInstance : public ::testing::Test {
protected:
    QTemporaryDir m_Home;
    // Members initialize in declaration order, so each folder exists before its path is exported;
    // they are destroyed in reverse, so the variable is restored before the folder is removed.
    ScopedEnv m_HomeEnv{"HOME", QFile::encodeName(m_Home.path())};
    QTemporaryDir m_Runtime;
    ScopedEnv m_RuntimeEnv{"XDG_RUNTIME_DIR", QFile::encodeName(m_Runtime.path())};
};

// The tests treat the parameterless name as a full file path, which QFileInfo then checks on disk.
QString socketPath()
{
    return SingleInstanceChecker::serverName();
}

// What a crashed updater leaves behind: a bound socket file without a listener.
bool makeStaleSocketFile(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed by its initializer, so a name one byte shorter than sun_path still
    // ends in a zero byte after the copy.
    if (name.size() >= static_cast<int>(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    // Binding creates the socket file; closing without listen leaves the file behind with nobody
    // accepting on it.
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
    // With '/' and ':' dropped, "/12:34/5678" and "9" join to the same nine digits as the first
    // case, so both cases expect the same name.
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
    // The result is a name, not a path, so no separator from either input survives.
    EXPECT_FALSE(name.contains(QLatin1Char('/')));
}

TEST_F(SingleInstance, NobodyListeningMeansNoOtherInstance)
{
    // The fixture's fresh runtime folder holds no socket, so nothing can answer.
    EXPECT_FALSE(SingleInstanceChecker::notifyOtherInstance("#"));
}

TEST_F(SingleInstance, RunningInstanceReceivesTheMessageUpToTheFirstZeroByte)
{
    struct Case {
        QString sent;
        QString received;
    };
    // The explicit length of 6 keeps the embedded zero byte in the second string and the Latin-1
    // 0xe9 byte in the third, which arrives unchanged.
    const Case cases[] = {
        {"#", "#"},
        {QString::fromLatin1("#\0junk", 6), "#"},
        {QString::fromLatin1("raise\xe9", 6), QString::fromLatin1("raise\xe9", 6)},
    };
    SingleInstanceChecker checker(nullptr);
    for (const Case& c : cases) {
        // A new spy for each case makes at(0) that case's own emission rather than an earlier one.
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
        // The changed HOME gives a different name, which the checker from the fixture's home does
        // not answer.
        EXPECT_FALSE(SingleInstanceChecker::notifyOtherInstance("#"));
        SingleInstanceChecker otherChecker(nullptr);
        QSignalSpy otherSpy(&otherChecker, &SingleInstanceChecker::otherInstanceActivate);
        EXPECT_TRUE(SingleInstanceChecker::notifyOtherInstance("#"));
        EXPECT_TRUE(otherSpy.wait(kSignalWaitMs));
    }
    // Back under the fixture's HOME, the message reaches the first checker; a count of 1 shows the
    // other home's message never reached it.
    EXPECT_TRUE(SingleInstanceChecker::notifyOtherInstance("#"));
    EXPECT_TRUE(spy.wait(kSignalWaitMs));
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(SingleInstance, SilentConnectionIsReplacedByTheNextOne)
{
    SingleInstanceChecker checker(nullptr);
    QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
    // This client connects and never sends anything; the checker must still serve the next sender.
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
    // The leftover file refuses connections, so it does not count as a running instance.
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
    // The second checker must not take over the name while the first still listens.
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
    // Destroying the checker removes its socket file.
    EXPECT_FALSE(QFileInfo::exists(socketPath()));
}

}

namespace {

// The socket is found only in a folder nobody else can write: the session's runtime folder, else a
// folder of the user's own in the temporary folder; where neither is private the updater is not
// findable and runs all the same.
TEST_F(SingleInstance, TheSocketLivesOnlyInAPrivateFolder)
{
    // QTemporaryDir creates the runtime folder private to its owner, so the socket goes there.
    EXPECT_EQ(QFileInfo(socketPath()).absolutePath(), QDir::cleanPath(m_Runtime.path()));

    QTemporaryDir temp;
    ScopedEnv tempEnv("TMPDIR", QFile::encodeName(temp.path()));
    // Making the runtime folder writable by all forces the fallback to a per-user folder under
    // TMPDIR, named with the effective user id.
    ASSERT_EQ(::chmod(QFile::encodeName(m_Runtime.path()).constData(), 0777), 0);
    const QString own = temp.path() + QStringLiteral("/quillcast_update_run_%1").arg(::geteuid());
    EXPECT_EQ(QFileInfo(socketPath()).absolutePath(), own) << "a runtime folder others may write is not used";
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(own).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::chmod(QFile::encodeName(own).constData(), 0777), 0);
    // Once that folder is writable by all too, no name is given, yet a checker can still be built
    // and nobody is reachable.
    EXPECT_EQ(socketPath(), QString());
    SingleInstanceChecker checker(nullptr);
    EXPECT_FALSE(SingleInstanceChecker::notifyOtherInstance("#"));
}

// A listener of another account at the very name is no other instance of ours: it neither
// silences this updater nor hears from it.
TEST_F(SingleInstance, AListenerOfAnotherAccountIsNoOtherInstance)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another account";
    const QByteArray path = QFile::encodeName(socketPath());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child binds as root, drops to account 65534 and only then listens, so the socket's peer
    // is that account.
    if (child == 0) {
        // A socket's peer is whoever called listen(): bound here, then listened to as nobody.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::setgid(65534) != 0
            || ::setuid(65534) != 0 || ::listen(fd, 8) != 0)
            ::_exit(1);
        [[maybe_unused]] const ssize_t n = ::write(ready[1], "r", 1);
        for (;;) {
            const int peer = ::accept(fd, nullptr, nullptr);
            if (peer >= 0)
                ::close(peer);
        }
    }
    char byte = 0;
    ::close(ready[1]);
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    EXPECT_TRUE(listening);
    // The listener belongs to another account, so the message is not delivered as to an instance.
    EXPECT_FALSE(SingleInstanceChecker::notifyOtherInstance("#"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

} // namespace
