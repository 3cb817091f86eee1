// Puts an assembled version folder into the served tree and names it in the signed version answer, leaving
// the tree whole at every moment: the staging folder beside the versions, leftovers of stopped publishes, an
// identical folder already in place, and the answer with its signature.
#ifndef QC3_RELEASE_PUBLISHPLACE_H
#define QC3_RELEASE_PUBLISHPLACE_H

#include "commandline.h"

#include <QByteArray>
#include <QMap>
#include <QString>

class PrivateFolder;
class RsaKey;

class VersionPlacement {
public:
    // `options.tree` is absolute.
    VersionPlacement(const PublishOptions& options, const RsaKey& key);

    const QString& versionsRoot() const { return m_VersionsRoot; }
    const QString& versionFolder() const { return m_VersionFolder; }

    // Reads the answer there is and refuses a channel moved back without --allow-downgrade, before any work.
    bool readVersionsAnswer();
    // Removes what a publish of this user stopped by SIGKILL left.
    bool removeStaleStaging();
    // The private folder the version is assembled in, beside the version folders.
    bool makeStaging(PrivateFolder* staging);
    // Renames the staging folder into place (or keeps an identical folder there) and writes the answer.
    bool place(PrivateFolder* staging, const QMap<QString, QByteArray>& signedIniBytes);
    bool alreadyPublished() const { return m_AlreadyPublished; }

private:
    bool existingFolderMatches(const PrivateFolder& staging, const QMap<QString, QByteArray>& signedIniBytes,
                               bool* matches);
    bool previousAnswerSigned() const;
    void takeOutVersionFolder();

    const PublishOptions& m_Options;
    const RsaKey& m_Key;
    QString m_VersionsRoot;
    QString m_VersionFolder;
    QString m_AnswerPath;
    QByteArray m_PreviousAnswer;
    bool m_AlreadyPublished = false;
};

#endif
