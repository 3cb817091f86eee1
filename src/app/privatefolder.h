#ifndef PRIVATEFOLDER_H
#define PRIVATEFOLDER_H

// Folders only this user can add entries to: the log's and the single-instance socket's.
#include <QString>

namespace PrivateFolder {

// Opens path as a folder descriptor when it is a real folder (not a link) owned by this user that
// nobody else may write; makes it 0700 first when it does not exist and create is set. -1 with a
// reason otherwise.
int open(const QString& path, bool create, QString* reason);
// The same check, without keeping the descriptor.
bool usable(const QString& path, bool create, QString* reason);
// The user's own folder for state ($XDG_STATE_HOME, else ~/.local/state), made 0700 where missing.
QString stateHome();

} // namespace PrivateFolder

#endif
