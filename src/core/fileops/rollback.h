#ifndef ROLLBACK_H
#define ROLLBACK_H

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

enum RollbackOp {
    FILE_CREATE,
    DIR_CREATE,
    // An installed file was replaced or removed; backupPath holds its earlier content.
    FILE_REPLACE,
};

// One change to the file system, recorded after it succeeded so that it can be undone.
class RollbackData {
public:
    RollbackData(RollbackOp op, const QString& path, const QString& backupPath = QString());

    bool rollback(QObject* messageTarget) const;
    static void message(QObject* messageTarget, QString text);

    QString path;
    RollbackOp op;
    QString backupPath;
};

// The changes of one unit of work, oldest first; undone newest first.
class RollbackDataList : public QList<RollbackData> {
public:
    // The session's log once the active journal holds every entry (earlier runs' included): what is
    // added is only counted, and an undo reads the entries back from the journal, so that memory
    // does not grow with the installation.
    void keepInJournal(qint64 earlierEntries);
    void add(const RollbackData& entry);
    // Takes every entry of entries, which is left empty.
    void addAll(RollbackDataList& entries);
    bool hasChanges() const { return m_InJournal ? m_Counted > 0 : !isEmpty(); }
    void clear();
    // progress gets the number of files put back so far and of all the log names.
    bool rollback(QObject* messageTarget, const std::function<void(int, int)>& progress = {});

private:
    bool m_InJournal = false;
    qint64 m_Counted = 0;
};

#endif
