// Puts an assembled version folder into the served tree and names it in the signed version answer, leaving
// the tree whole at every moment: the staging folder beside the versions, leftovers of stopped publishes, an
// identical folder already in place, and the answer with its signature.
#include "publishplace.h"

#include "console.h"
#include "productini.h"
#include "rsakey.h"
#include "stopguard.h"
#include "treefiles.h"
#include "versionsanswer.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>

#include <sys/stat.h>
#include <unistd.h>

VersionPlacement::VersionPlacement(const PublishOptions& options, const RsaKey& key)
    : m_Options(options), m_Key(key), m_VersionsRoot(options.tree + QLatin1Char('/') + kVersionsFolder),
      m_VersionFolder(m_VersionsRoot + QStringLiteral("/%1").arg(options.version)),
      m_AnswerPath(options.tree + QLatin1Char('/') + kVersionsAnswerName)
{
}

bool VersionPlacement::readVersionsAnswer()
{
    if (!QFileInfo::exists(m_AnswerPath))
        return true;
    QString error;
    QByteArray answer;
    QStringList backwards;
    if (!readFileLimited(m_AnswerPath, kMaxVersionsAnswerSize, &m_PreviousAnswer, &error)
        || !updateVersionsAnswer(m_PreviousAnswer, m_Options.version, m_Options.versionText, m_Options.channels,
                                 &answer, &backwards, &error)) {
        printError(QStringLiteral("%1: %2; it is left as it is").arg(m_AnswerPath, error));
        return false;
    }
    // Checked before any work: a channel moved back sends its users to an older release.
    if (!backwards.isEmpty() && !m_Options.allowDowngrade) {
        printError(backwards.join(QStringLiteral("; "))
                   + QStringLiteral("; nothing was published (give --allow-downgrade for a deliberate rollback)"));
        return false;
    }
    return true;
}

// What a publish of this user stopped by SIGKILL can leave: ".N-XXXXXX" while assembling,
// ".N-failed" while taking a folder out again, "qc3-client-2.XXXXXX" and "qc3-client-2.sig.XXXXXX"
// while writing the answer and its signature.
// Another user's entries are left alone.
bool VersionPlacement::removeStaleStaging()
{
    struct Leftover {
        QString dir;
        QRegularExpression name;
        bool directory;
    };
    const Leftover leftovers[] = {
        {m_VersionsRoot, QRegularExpression(QStringLiteral("^\\.[1-9][0-9]*-([A-Za-z0-9]{6}|failed)$")), true},
        {m_Options.tree,
         QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(kVersionsAnswerName)
                            + QStringLiteral("(\\.sig)?\\.[A-Za-z0-9]{6}$")),
         false},
    };
    for (const Leftover& leftover : leftovers) {
        const QStringList names
            = QDir(leftover.dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            const QString path = leftover.dir + QLatin1Char('/') + name;
            struct stat st { };
            if (!leftover.name.match(name).hasMatch() || ::lstat(QFile::encodeName(path).constData(), &st) != 0
                || (leftover.directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) || st.st_uid != ::geteuid())
                continue;
            if (leftover.directory ? !QDir(path).removeRecursively() : !QFile::remove(path)) {
                printError(QStringLiteral("cannot remove %1, left by a stopped publish").arg(path));
                return false;
            }
            printWarning(QStringLiteral("removed %1, left by a stopped publish").arg(path));
        }
    }
    return true;
}

// The folder is assembled where the version folders are, so that it can be renamed into place,
// private (0700) until then. A signal waits until it is registered for removal.
bool VersionPlacement::makeStaging(PrivateFolder* staging)
{
    QMutexLocker treeChanges(&StopGuard::treeChanges());
    QString error;
    if (!staging->create(m_VersionsRoot + QStringLiteral("/.%1-XXXXXX").arg(m_Options.version), &error)) {
        printError(error);
        return false;
    }
    StopGuard::removeOnStop(staging->path());
    return true;
}

bool VersionPlacement::existingFolderMatches(const PrivateFolder& staging,
                                             const QMap<QString, QByteArray>& signedIniBytes, bool* matches)
{
    const QString& folder = m_VersionFolder;
    QSet<QString> signatures;
    for (const QString& name : signedIniBytes.keys())
        signatures.insert(name + kSignatureSuffix);
    QString difference, error;
    if (!compareTrees(staging.path(), folder, signatures, &difference, &error)) {
        printError(error);
        return false;
    }
    // Signatures differ from run to run (PSS salts are random): the existing one counts as the
    // same when it signs the same ini with this key.
    for (auto ini = signedIniBytes.cbegin(); difference.isEmpty() && ini != signedIniBytes.cend(); ++ini) {
        QByteArray signature;
        if (!readFileLimited(folder + QLatin1Char('/') + ini.key() + kSignatureSuffix, 64 * 1024, &signature, &error)
            || !m_Key.verify(ini.value(), signature))
            difference = ini.key() + kSignatureSuffix + QStringLiteral(" is not this key's signature");
    }
    if (!difference.isEmpty())
        printError(QStringLiteral("version %1 is already published with other content (%2); nothing was changed")
                       .arg(m_Options.version)
                       .arg(difference));
    *matches = difference.isEmpty();
    return true;
}

bool VersionPlacement::place(PrivateFolder* staging, const QMap<QString, QByteArray>& signedIniBytes)
{
    QString error;
    QByteArray answer = m_PreviousAnswer;
    QStringList notes;
    bool answerChanges = !m_Options.channels.isEmpty();
    if (answerChanges
        && !updateVersionsAnswer(m_PreviousAnswer, m_Options.version, m_Options.versionText, m_Options.channels,
                                 &answer, &notes, &error)) {
        printError(error);
        return false;
    }
    // An answer whose signature is missing or made by another key is signed again, even when its
    // channels already name this version: updaters that require signed answers refuse it.
    answerChanges = answerChanges && (answer != m_PreviousAnswer || !previousAnswerSigned());
    // Every answer written is signed afresh with a new expiry, so that updaters that require
    // signed answers take it; `refresh` renews one that does not change.
    QString ignored;
    if (answerChanges
        && !stampVersionsAnswer(answer, QDateTime::currentSecsSinceEpoch(), m_Options.answerDays, false, &answer,
                                &ignored, &error)) {
        printError(error);
        return false;
    }
    for (const QString& note : notes)
        printWarning(note);

    // A signal waits until the tree holds the whole folder and the answer naming it, or neither.
    QMutexLocker treeChanges(&StopGuard::treeChanges());
    bool placed = false;
    if (QFileInfo::exists(m_VersionFolder)) {
        bool matches = false;
        if (!existingFolderMatches(*staging, signedIniBytes, &matches) || !matches)
            return false;
        m_AlreadyPublished = true;
        printProgress(QStringLiteral("version %1 is already published with the same content; its folder is kept")
                          .arg(m_Options.version));
    } else {
        // The folder was private while it was assembled, so that a web server never served half
        // of it; it opens once in place.
        if (!renameNoReplace(staging->path(), m_VersionFolder, &error)) {
            printError(error);
            return false;
        }
        staging->keep();
        placed = true;
        if (::chmod(QFile::encodeName(m_VersionFolder).constData(), 0755) != 0) {
            printError(QStringLiteral("cannot set the permissions of ") + m_VersionFolder);
            takeOutVersionFolder();
            return false;
        }
    }
    if (answerChanges && !writeSignedVersionsAnswer(m_AnswerPath, answer, m_Key, &error)) {
        printError(error);
        if (placed)
            takeOutVersionFolder();
        return false;
    }
    return true;
}

bool VersionPlacement::previousAnswerSigned() const
{
    QByteArray signature;
    QString error;
    return QFileInfo(m_AnswerPath + kSignatureSuffix).isFile()
           && readFileLimited(m_AnswerPath + kSignatureSuffix, 64 * 1024, &signature, &error)
           && m_Key.verify(m_PreviousAnswer, signature);
}

// A published but unannounced half is no result.
void VersionPlacement::takeOutVersionFolder()
{
    QString error;
    const QString back = m_VersionsRoot + QStringLiteral("/.%1-failed").arg(m_Options.version);
    if (renameNoReplace(m_VersionFolder, back, &error))
        QDir(back).removeRecursively();
    else
        printError(error);
}
