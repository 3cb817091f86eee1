#ifndef ROLLBACK_H
#define ROLLBACK_H

#include <QList>
#include <QObject>
#include <QString>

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
    bool rollback(QObject* messageTarget);
};

#endif
