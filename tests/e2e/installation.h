#ifndef INSTALLATION_H
#define INSTALLATION_H

#include <QFileDevice>
#include <QMap>
#include <QString>

#include <ostream>

// Helpers for tests that run the real updater on a real installation.

// rwxr-xr-x
extern const QFileDevice::Permissions kProgram;

// Every file below root with the start of its content's hash and its mode, and every directory
// (hidden ones included), so that two installations compare byte for byte.
QMap<QString, QString> snapshot(const QString& root);

// Lets a failed comparison of two snapshots print them as lines of text.
void PrintTo(const QMap<QString, QString>& entries, std::ostream* os);

// Copies a directory tree, keeping the files' permissions.
bool copyTree(const QString& from, const QString& to);

bool waitForFile(const QString& path, int timeoutMs);
// A client start script that records the directory it ran in at `marker`, a shell word. The
// record is written aside and renamed, so a test waiting for it never reads half of it.
QByteArray recordingStartScript(const QByteArray& marker);

// Process ids of the programs running from an executable below dir (a second step runs from its
// session directory, detached from the test).
QList<qint64> processesRunningFrom(const QString& dir);
// Waits until no program runs from below dir; false when one still does at the deadline.
bool waitUntilNoProcessRunsFrom(const QString& dir, int timeoutMs);

#endif
