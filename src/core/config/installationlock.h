#ifndef INSTALLATIONLOCK_H
#define INSTALLATIONLOCK_H

// An exclusive lock on an installation that only an account that may write it can take.
#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <sys/types.h>

// It is a write lock (fcntl F_OFD_SETLK) on the updater's own update.ini opened for writing, so a
// reader of the installation cannot hold it and make updaters give up; nothing new is left in the
// installation, and the kernel releases it when its last holder dies. update.ini is replaced by
// rename when it changes, so a change goes through replaceIni(): the new file is locked before it
// takes the name, and the name is locked at every moment. Step one hands the lock to step two
// through an inherited descriptor, so that it is never free in between.
class InstallationLock {
public:
    enum Result { Acquired, HeldElsewhere, Failed };

    InstallationLock() = default;
    ~InstallationLock();
    InstallationLock(const InstallationLock&) = delete;
    InstallationLock& operator=(const InstallationLock&) = delete;

    // Takes the lock without waiting, or the one a parent handed over for the same installation.
    // The process's lock is then held() until this object goes.
    Result acquire(const QString& directory, QString* reason);
    // Reads and removes the variable a parent hands its lock over by. Called first thing in main:
    // the environment is changed only while no other thread can read it.
    static void claimHandOverVariable();
    // Lets the next program this process starts inherit the lock: it is started with the returned
    // environment. endHandOver() takes that back.
    QProcessEnvironment beginHandOver();
    void endHandOver();

    // True when path is the update.ini this lock guards.
    bool guards(const QString& path) const;
    // Puts the file at newFile (beside update.ini, written by the caller) in update.ini's place,
    // locked before it takes the name, with modes no wider than the installation's folder allows.
    bool replaceIni(const QString& newFile, QString* reason);
    // The lock this process holds, or null.
    static InstallationLock* held();

    // Modes an updater gives what it creates in directory: no group or other write bit the
    // folder itself does not have.
    static mode_t allowedWriteBits(const QString& directory);

    static const char* const s_Variable;

private:
    bool takeHandedOver(const QString& directory);
    Result lockIni(QString* reason);
    void removeStaleCopies() const;

    static QByteArray s_HandedOver;

    int m_Fd = -1;
    // The folder descriptor an earlier updater's step one hands over with its folder lock held;
    // kept so that updaters of that build stay out until this one ends.
    int m_FolderFd = -1;
    QString m_Directory;
    QString m_IniPath;
};

#endif
