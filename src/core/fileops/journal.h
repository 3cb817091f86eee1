#ifndef JOURNAL_H
#define JOURNAL_H

// The session's undo record on disk: every change step two makes to the installation is written
// there, and made durable, before the change happens.
#include "rollback.h"

#include <QString>

// One file "journal" in the session folder, one line an entry. An entry names a change that may
// or may not have happened when the process died; undoing one that did not is harmless (see
// RollbackData::rollback). A continuation reads the entries of the killed runs first, so that a
// failure undoes the whole session, not only its own part.
class Journal {
public:
    static QString path(const QString& sessionDir);
    // Makes the session's journal the active one, its earlier entries (oldest first) in earlier;
    // a line a kill cut short is dropped from the file.
    static bool begin(const QString& sessionDir, RollbackDataList* earlier, QString* error);
    // Ends the active journal: the file goes unless keep (a restore failed, so the next start
    // must try again with the kept originals it names).
    static void end(bool keep);
    // Writes entry to the active journal and makes it durable; true without an active journal.
    static bool record(const RollbackData& entry, QString* error);
    // The entries of the session's journal, oldest first; a last line cut short by a kill is a
    // change that never began and is left out.
    static bool read(const QString& sessionDir, RollbackDataList* entries, QString* error);
    // True between begin() and end().
    static bool active();
    // The entries of the active journal, oldest first.
    static bool readActive(RollbackDataList* entries, QString* error);
    // Undoes every entry of the session's journal, newest first; the journal goes when all did.
    static bool undo(const QString& sessionDir, QObject* messageTarget, QString* error);

    // No real session has more entries: three for each of a million files.
    static const qint64 s_MaxEntries = 3000000;
};

#endif
