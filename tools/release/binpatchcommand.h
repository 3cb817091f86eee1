#ifndef QC3_RELEASE_BINPATCHCOMMAND_H
#define QC3_RELEASE_BINPATCHCOMMAND_H

#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

// The binpatch command run as a child process: "binpatch gen OLD NEW PATCH" makes an ensemble
// patch, "binpatch apply OLD PATCH NEW" applies one. Jobs on several threads share one object.
class BinpatchCommand {
public:
    enum Result { Done, Failed, Unavailable };

    // The explicit path when given, else $QC3_BINPATCH, else binpatch beside this program.
    static QString locate(const QString& explicitPath);

    explicit BinpatchCommand(const QString& program);

    Result generate(const QString& oldFile, const QString& newFile, const QString& patchFile, QString* reason);
    Result apply(const QString& oldFile, const QString& patchFile, const QString& newFile, QString* reason);

    const QString& program() const { return m_Program; }

private:
    Result run(const QString& command, const QStringList& files, QString* reason);
    bool isUnavailable(const QString& command);
    void markUnavailable(const QString& command);

    QString m_Program;
    // Commands that this binpatch does not have (or a binpatch that cannot be started).
    QSet<QString> m_Unavailable;
    QMutex m_UnavailableMutex;
};

#endif
