// The installation lock: who can take it, and that it stays on update.ini through every change.
#include "installationlock.h"
#include "updateinidata.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Whether another process could take the lock now: a child, so that nothing of ours is shared.
InstallationLock::Result tryFromAnotherProcess(const QString& directory)
{
    const pid_t child = ::fork();
    if (child == 0) {
        InstallationLock lock;
        QString reason;
        ::_exit(lock.acquire(directory, &reason));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<InstallationLock::Result>(WEXITSTATUS(status));
}

class InstallationLockTest : public ::testing::Test {
protected:
    QString ini() const { return m_Install.filePath("update.ini"); }
    QTemporaryDir m_Install;
};

// One holder at a time, in this process or another; update.ini is made where missing (nothing
// else is left in the installation) and stays locked through every change of its contents, also
// the end of a session that leaves it without keys.
TEST_F(InstallationLockTest, OneHolderThroughEveryChangeOfUpdateIni)
{
    InstallationLock lock;
    QString reason;
    ASSERT_EQ(lock.acquire(m_Install.path(), &reason), InstallationLock::Acquired) << reason.toStdString();
    EXPECT_EQ(QDir(m_Install.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"update.ini"});
    EXPECT_EQ(InstallationLock::held(), &lock);
    EXPECT_EQ(tryFromAnotherProcess(m_Install.path()), InstallationLock::HeldElsewhere);
    InstallationLock second;
    EXPECT_EQ(second.acquire(m_Install.path(), &reason), InstallationLock::HeldElsewhere);

    ASSERT_TRUE(UpdateIniData::recordInstalledVersion(7, ini()));
    EXPECT_EQ(UpdateIniData::installedVersion(ini()), 7);
    ASSERT_TRUE(UpdateIniData::recordAcceptedAnswer(1800000000, ini()));
    EXPECT_EQ(UpdateIniData::installedVersion(ini()), 7) << "a change keeps the other keys";
    EXPECT_EQ(UpdateIniData::acceptedAnswerIssued(ini()), 1800000000);
    EXPECT_EQ(tryFromAnotherProcess(m_Install.path()), InstallationLock::HeldElsewhere) << "the new file is locked";
    {
        QSettings settings(ini(), QSettings::IniFormat);
        settings.clear();
        settings.setValue("current/dir", "/nowhere");
    }
    UpdateIniData::removeRecord(ini());
    EXPECT_TRUE(QFileInfo::exists(ini())) << "the locked file stays, empty";
    EXPECT_EQ(QDir(m_Install.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"update.ini"});
}

// update.ini has the modes of a file only its owner writes, whatever the umask and whatever an
// earlier run left, unless the installation's folder itself lets its group or others write.
TEST_F(InstallationLockTest, UpdateIniIsNeverWritableByOthersUnlessTheFolderIs)
{
    struct Case {
        const char* name;
        mode_t folder;
        bool exists; // update.ini is there, 0666, before the lock is taken
        mode_t expected;
    };
    const Case cases[] = {
        {"made by the lock", 0755, false, 0644},
        {"left writable by all", 0755, true, 0644},
        {"in a group-writable folder", 0775, true, 0664},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir install;
        const QString path = install.filePath("update.ini");
        ASSERT_EQ(::chmod(QFile::encodeName(install.path()).constData(), c.folder), 0);
        const mode_t umask = ::umask(0);
        if (c.exists) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0666), 0);
        }
        {
            InstallationLock lock;
            QString reason;
            EXPECT_EQ(lock.acquire(install.path(), &reason), InstallationLock::Acquired);
            EXPECT_EQ(modeOf(path), c.expected);
            EXPECT_TRUE(UpdateIniData::recordInstalledVersion(3, path));
            EXPECT_EQ(modeOf(path), c.expected) << "after a change";
        }
        ::umask(umask);
    }
}

// A link or a folder named update.ini is never opened through: the lock fails and says why.
TEST_F(InstallationLockTest, UpdateIniThatIsNoFileOfItsOwnIsRefused)
{
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath("target");
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    for (const bool link : {true, false}) {
        QTemporaryDir install;
        const QString path = install.filePath("update.ini");
        ASSERT_TRUE(link ? QFile::link(target, path) : QDir().mkdir(path));
        InstallationLock lock;
        QString reason;
        EXPECT_EQ(lock.acquire(install.path(), &reason), InstallationLock::Failed);
        EXPECT_FALSE(reason.isEmpty());
    }
}

// Step one of the earlier build hands over its folder descriptor with a folder lock on it: step
// two keeps that lock, so updaters of that build stay out, and takes its own besides.
TEST_F(InstallationLockTest, AFolderLockHandedOverByAnEarlierBuildIsKept)
{
    const int folder = ::open(QFile::encodeName(m_Install.path()).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX | LOCK_NB), 0);
    ::setenv(InstallationLock::s_Variable, QByteArray::number(folder).constData(), 1);
    InstallationLock::claimHandOverVariable();
    {
        InstallationLock lock;
        QString reason;
        ASSERT_EQ(lock.acquire(m_Install.path(), &reason), InstallationLock::Acquired);
        EXPECT_EQ(qgetenv(InstallationLock::s_Variable), QByteArray());
        const int other = ::open(QFile::encodeName(m_Install.path()).constData(), O_RDONLY | O_DIRECTORY);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the earlier build's lock is still held";
        ::close(other);
        EXPECT_EQ(tryFromAnotherProcess(m_Install.path()), InstallationLock::HeldElsewhere);
    }
    EXPECT_EQ(tryFromAnotherProcess(m_Install.path()), InstallationLock::Acquired);
}

// The lock travels in the started program's environment; this process's own is never changed.
TEST_F(InstallationLockTest, AHandOverGivesTheChildsEnvironmentTheLockAndLeavesOursAlone)
{
    InstallationLock lock;
    QString reason;
    ASSERT_EQ(lock.acquire(m_Install.path(), &reason), InstallationLock::Acquired);
    const QProcessEnvironment environment = lock.beginHandOver();
    const QString fd = environment.value(QString::fromLatin1(InstallationLock::s_Variable));
    ASSERT_FALSE(fd.isEmpty());
    EXPECT_EQ(::fcntl(fd.toInt(), F_GETFD) & FD_CLOEXEC, 0) << "the child inherits the descriptor";
    EXPECT_TRUE(qgetenv(InstallationLock::s_Variable).isEmpty());
    lock.endHandOver();
    EXPECT_NE(::fcntl(fd.toInt(), F_GETFD) & FD_CLOEXEC, 0);
}

} // namespace
