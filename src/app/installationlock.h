#ifndef INSTALLATIONLOCK_H
#define INSTALLATIONLOCK_H

#include <QString>

// An exclusive lock on an installation directory, so that two updaters never work on one
// installation at once. It is a flock on the directory itself: nothing is created, the check and
// the taking are one step, and the kernel releases it when its last holder dies. Step one hands it
// to step two through an inherited descriptor, so that it is never free in between.
class InstallationLock {
public:
    enum Result { Acquired, HeldElsewhere, Failed };

    InstallationLock() = default;
    ~InstallationLock();
    InstallationLock(const InstallationLock&) = delete;
    InstallationLock& operator=(const InstallationLock&) = delete;

    // Takes the lock without waiting, or the one a parent handed over for the same directory.
    Result acquire(const QString& directory, QString* reason);
    // Lets the next program this process starts inherit the lock; endHandOver() takes that back.
    void beginHandOver();
    void endHandOver();

    static const char* const s_Variable;

private:
    bool takeHandedOver(const QString& directory);

    int m_Fd = -1;
};

#endif
