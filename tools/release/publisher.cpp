#include "publisher.h"

#include "console.h"
#include "container/container.h"
#include "treefiles.h"
#include "versionsanswer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

QList<EarlierVersion> sortedByNumber(QList<EarlierVersion> list)
{
    std::sort(list.begin(), list.end(),
              [](const EarlierVersion& a, const EarlierVersion& b) { return a.number < b.number; });
    return list;
}

bool makeParent(const QString& path, QString* error)
{
    const QString dir = QFileInfo(path).path();
    if (QDir().mkpath(dir))
        return true;
    *error = QStringLiteral("cannot create the directory ") + dir;
    return false;
}

QString parentOf(const QString& relativePath)
{
    const int slash = relativePath.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relativePath.left(slash);
}

} // namespace

Publisher::Publisher(const PublishOptions& options)
    : m_Options(options), m_Binpatch(BinpatchCommand::locate(options.binpatch))
{
    m_Options.clientFrom = sortedByNumber(m_Options.clientFrom);
    m_Options.updaterFrom = sortedByNumber(m_Options.updaterFrom);
    m_ClientSection.name = kClientSection;
    m_UpdaterSection.name = kUpdaterSection;
    for (const EarlierVersion& earlier : m_Options.clientFrom)
        m_ClientSection.earlierNumbers.append(earlier.number);
    for (const EarlierVersion& earlier : m_Options.updaterFrom)
        m_UpdaterSection.earlierNumbers.append(earlier.number);
}

QString Publisher::stagingPath(const QString& relative) const
{
    return m_Staging->path() + QLatin1Char('/') + relative;
}

QString Publisher::scratchPath(const QString& name) const
{
    return m_Scratch.path() + QLatin1Char('/') + name;
}

int Publisher::run()
{
    if (!prepare())
        return kExitFailure;

    DirectoryLock lock;
    QString error;
    if (!prepareTree() || !lock.lock(m_Options.tree, &error)) {
        if (!error.isEmpty())
            printError(error);
        return kExitFailure;
    }
    const QFileInfo existing(m_VersionFolder);
    if (existing.exists() && (!existing.isDir() || existing.isSymLink())) {
        printError(m_VersionFolder + QStringLiteral(" exists and is not a version folder"));
        return kExitFailure;
    }
    if (existing.exists() && !checkOwnDirectory(m_VersionFolder, false, &error)) {
        printError(error);
        return kExitFailure;
    }
    if (!readVersionsAnswer() || !checkNameConflicts() || !addDeleteLines())
        return kExitFailure;

    m_Staging.reset(new QTemporaryDir(m_VersionsRoot + QStringLiteral("/.%1-XXXXXX").arg(m_Options.version)));
    if (!m_Staging->isValid()) {
        printError(QStringLiteral("cannot create a folder in %1: %2").arg(m_VersionsRoot, m_Staging->errorString()));
        return kExitFailure;
    }

    m_FileCount = m_Client.files.size() + m_Updater.files.size();
    if (!buildSection(m_Client, m_Options.clientFrom, m_ClientFrom, &m_ClientSection,
                      &m_ClientIni.sections[kClientSection])
        || !buildSection(m_Updater, m_Options.updaterFrom, m_UpdaterFrom, &m_UpdaterSection,
                         &m_UpdaterIni.sections[kUpdaterSection])
        || !addInstallCommands())
        return kExitFailure;

    if (!writeSignedIni(kClientIniName, m_ClientIni) || !writeSignedIni(kUpdaterIniName, m_UpdaterIni))
        return kExitFailure;
    if (!setPublishedPermissions(m_Staging->path(), &error)) {
        printError(error);
        return kExitFailure;
    }
    if (!placeVersionFolder())
        return kExitFailure;
    printTable();
    return kExitSuccess;
}

bool Publisher::prepare()
{
    QString error;
    if (!m_Scratch.isValid()) {
        printError(QStringLiteral("cannot create a temporary directory: ") + m_Scratch.errorString());
        return false;
    }
    if (!m_Key.loadPrivatePem(m_Options.keyPath, &error)) {
        printError(error);
        return false;
    }
    QStringList warnings;
    if (!scanSourceTree(m_Options.clientDir, &m_Client, &warnings, &error)
        || !scanSourceTree(m_Options.updaterDir, &m_Updater, &warnings, &error)
        || !scanEarlier(m_Options.clientFrom, &m_ClientFrom) || !scanEarlier(m_Options.updaterFrom, &m_UpdaterFrom)) {
        if (!error.isEmpty())
            printError(error);
        return false;
    }
    for (const QString& warning : warnings)
        printWarning(warning);
    if (m_Client.files.isEmpty() || m_Updater.files.isEmpty()) {
        printError(QStringLiteral("%1 holds no files; the updater fails on an empty product ini")
                       .arg(m_Client.files.isEmpty() ? m_Options.clientDir : m_Options.updaterDir));
        return false;
    }
    const QFileInfo treeInfo(m_Options.tree);
    if (!treeInfo.isDir() && !QDir().mkpath(treeInfo.absolutePath())) {
        printError(QStringLiteral("cannot create the directory ") + treeInfo.absolutePath());
        return false;
    }
    if (!treeInfo.isDir() && !makeServedDirectory(treeInfo.absoluteFilePath(), &error)) {
        printError(error);
        return false;
    }
    const QString tree = QFileInfo(m_Options.tree).absoluteFilePath();
    m_VersionsRoot = tree + QLatin1Char('/') + kVersionsFolder;
    m_VersionFolder = m_VersionsRoot + QStringLiteral("/%1").arg(m_Options.version);
    m_AnswerPath = tree + QLatin1Char('/') + kVersionsAnswerName;
    m_Options.tree = tree;
    return true;
}

// The tree and the folders down to the versions are created 0755 and must stay writable by their
// owner alone.
bool Publisher::prepareTree()
{
    QString error;
    if (!checkOwnDirectory(m_Options.tree, true, &error)) {
        printError(error);
        return false;
    }
    QString path = m_Options.tree;
    for (const QString& level : kVersionsFolder.split(QLatin1Char('/'))) {
        path += QLatin1Char('/') + level;
        if (!makeServedDirectory(path, &error) || !checkOwnDirectory(path, false, &error)) {
            printError(error);
            return false;
        }
    }
    return true;
}

bool Publisher::scanEarlier(const QList<EarlierVersion>& earlier, QList<SourceTree>* trees)
{
    for (const EarlierVersion& version : earlier) {
        SourceTree tree;
        QStringList warnings;
        QString error;
        if (!scanSourceTree(version.dir, &tree, &warnings, &error)) {
            printError(QStringLiteral("version %1: %2").arg(version.number).arg(error));
            return false;
        }
        trees->append(tree);
    }
    return true;
}

bool Publisher::readVersionsAnswer()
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

bool Publisher::buildSection(const SourceTree& current, const QList<EarlierVersion>& earlier,
                             const QList<SourceTree>& earlierTrees, Section* section, QMap<QString, QVariant>* lines)
{
    for (auto file = current.files.cbegin(); file != current.files.cend(); ++file) {
        PublishedFile published;
        if (!packFile(section->name, file.key(), file.value(), &published, lines))
            return false;
        // Earlier versions that had the same old file share one patch.
        QHash<QByteArray, qint64> patchByOldFile;
        for (int i = 0; i < earlier.size(); ++i) {
            const int number = earlier.at(i).number;
            const auto old = earlierTrees.at(i).files.constFind(file.key());
            if (old == earlierTrees.at(i).files.cend()) {
                published.fromEarlier.insert(number, Absent);
            } else if (old->sha512 == file->sha512) {
                published.fromEarlier.insert(number, Unchanged);
            } else if (patchByOldFile.contains(old->sha512)) {
                published.fromEarlier.insert(number, patchByOldFile.value(old->sha512));
            } else {
                const qint64 patchSize
                    = makePatch(section->name, file.key(), file.value(), *old, number, published.packedSize, lines);
                patchByOldFile.insert(old->sha512, patchSize);
                published.fromEarlier.insert(number, patchSize);
            }
        }
        section->files.append(published);
    }
    return true;
}

bool Publisher::packFile(const QString& sectionName, const QString& relativePath, const SourceFile& source,
                         PublishedFile* published, QMap<QString, QVariant>* lines)
{
    const QString key = containerKey(relativePath);
    const QString container = stagingPath(sectionName + QLatin1Char('/') + key);
    const QString roundTrip = scratchPath(QStringLiteral("unpacked"));
    QString error;
    if (!makeParent(container, &error)) {
        printError(error);
        return false;
    }
    ++m_FileNumber;
    printProgress(QStringLiteral("[%1/%2] %3/%4 (%5 bytes)")
                      .arg(m_FileNumber)
                      .arg(m_FileCount)
                      .arg(sectionName, relativePath)
                      .arg(source.size));
    {
        EngineErrors engine;
        if (!binpatch::PackContainer(QFile::encodeName(source.path).constData(),
                                     QFile::encodeName(container).constData(), true)) {
            printError(QStringLiteral("cannot pack %1: %2").arg(source.path, engine.reason(QStringLiteral("failed"))));
            return false;
        }
        // The engine is new; a container that does not give the file back is never published.
        QByteArray unpackedHash;
        if (!binpatch::UnpackContainer(QFile::encodeName(container).constData(),
                                       QFile::encodeName(roundTrip).constData(), source.size)
            || !hashFile(roundTrip, &unpackedHash, nullptr, &error) || unpackedHash != source.sha512) {
            printError(QStringLiteral("the container of %1 does not unpack to the file: %2")
                           .arg(source.path, engine.reason(error)));
            return false;
        }
        QFile::remove(roundTrip);
    }
    QByteArray containerHash;
    qint64 containerSize = 0;
    if (!hashFile(container, &containerHash, &containerSize, &error)) {
        printError(error);
        return false;
    }
    lines->insert(key, joinFields({QString::fromLatin1(containerHash), QString::number(containerSize),
                                   QString::fromLatin1(source.sha512), QString::number(source.size), relativePath}));
    published->relativePath = relativePath;
    published->size = source.size;
    published->packedSize = containerSize;
    return true;
}

qint64 Publisher::makePatch(const QString& sectionName, const QString& relativePath, const SourceFile& source,
                            const SourceFile& old, int fromVersion, qint64 packedSize, QMap<QString, QVariant>* lines)
{
    const QString key = patchKey(relativePath, fromVersion);
    const QString patch = stagingPath(sectionName + QLatin1Char('/') + key);
    const QString rebuilt = scratchPath(QStringLiteral("patched"));
    const QString label = QStringLiteral("%1/%2 from version %3").arg(sectionName, relativePath).arg(fromVersion);
    QString reason;
    const auto skip = [&](const QString& why) {
        QFile::remove(patch);
        QFile::remove(rebuilt);
        printWarning(QStringLiteral("no patch for %1: %2").arg(label, why));
        return qint64(NoPatch);
    };

    BinpatchCommand::Result result = m_Binpatch.generate(old.path, source.path, patch, &reason);
    if (result == BinpatchCommand::Unavailable) {
        // Only ensemble patches are applied by the updater: without the generator there are none.
        if (!m_PatchesUnavailableTold)
            printWarning(QStringLiteral("no patches are made: ") + reason);
        m_PatchesUnavailableTold = true;
        QFile::remove(patch);
        return NoPatch;
    }
    if (result != BinpatchCommand::Done)
        return skip(reason);

    result = m_Binpatch.apply(old.path, patch, rebuilt, &reason);
    if (result != BinpatchCommand::Done)
        return skip(QStringLiteral("the patch cannot be checked: ") + reason);
    QByteArray rebuiltHash;
    if (!hashFile(rebuilt, &rebuiltHash, nullptr, &reason))
        return skip(reason);
    if (rebuiltHash != source.sha512)
        return skip(QStringLiteral("the patch does not rebuild the file"));
    QFile::remove(rebuilt);

    QByteArray patchHash;
    qint64 patchSize = 0;
    if (!hashFile(patch, &patchHash, &patchSize, &reason))
        return skip(reason);
    if (patchSize >= packedSize) {
        QFile::remove(patch);
        printProgress(QStringLiteral("      patch from version %1: %2 bytes, not smaller than the packed file")
                          .arg(fromVersion)
                          .arg(patchSize));
        return NoPatch;
    }
    lines->insert(key, joinFields({QString::fromLatin1(patchHash), QString::number(patchSize),
                                   QString::fromLatin1(old.sha512), QString::number(old.size), relativePath}));
    printProgress(QStringLiteral("      patch from version %1: %2 bytes").arg(fromVersion).arg(patchSize));
    return patchSize;
}

bool Publisher::addDeleteLines()
{
    QMap<QString, QVariant> deletes;
    for (int i = 0; i < m_ClientFrom.size(); ++i) {
        for (auto old = m_ClientFrom.at(i).files.cbegin(); old != m_ClientFrom.at(i).files.cend(); ++old) {
            const QString& path = old.key();
            if (m_Client.files.contains(path))
                continue;
            // The updater replaces files before it deletes: it cannot turn a file into a
            // directory or a directory into a file.
            if (m_Client.directories.contains(path)) {
                printError(
                    QStringLiteral("%1 is a file in version %2 and a directory now; the updater cannot change that")
                        .arg(path)
                        .arg(m_Options.clientFrom.at(i).number));
                return false;
            }
            for (QString dir = parentOf(path); !dir.isEmpty(); dir = parentOf(dir)) {
                if (m_Client.files.contains(dir)) {
                    printError(
                        QStringLiteral("%1 is a directory in version %2 and a file now; the updater cannot change that")
                            .arg(dir)
                            .arg(m_Options.clientFrom.at(i).number));
                    return false;
                }
            }
            deletes.insert(path, QStringLiteral("1"));
        }
    }
    if (!deletes.isEmpty())
        m_ClientIni.sections.insert(kDeleteSection, deletes);
    return true;
}

bool Publisher::addInstallCommands()
{
    // The updater starts a command from its temporary directory. The first step (the updater's own
    // product ini) downloads a plain file to that directory under its key and does not install
    // it; the second step keeps the directory. So the program travels with the updater's files
    // and the client's product ini names it.
    QMap<QString, QByteArray> shipped;
    QMap<QString, QVariant>& updaterLines = m_UpdaterIni.sections[kUpdaterSection];
    const QList<QPair<QString, const QList<InstallCommandSpec>*>> lists
        = {{kPreinstallSection, &m_Options.preinstall}, {kPostinstallSection, &m_Options.postinstall}};
    for (const auto& list : lists) {
        QMap<QString, QVariant> commands;
        for (const InstallCommandSpec& spec : *list.second) {
            if (commands.contains(spec.name)) {
                printError(QStringLiteral("the %1 command %2 is given twice").arg(list.first, spec.name));
                return false;
            }
            QStringList value{spec.osList};
            if (!spec.arguments.isEmpty() || spec.optional)
                value.append(spec.arguments);
            if (spec.optional)
                value.append(QStringLiteral("optional"));
            commands.insert(spec.name, value);

            QByteArray sha512;
            qint64 size = 0;
            QString error;
            if (!QFileInfo(spec.file).isFile() || !hashFile(spec.file, &sha512, &size, &error)) {
                printError(error.isEmpty() ? QStringLiteral("no such program file: ") + spec.file : error);
                return false;
            }
            if (shipped.contains(spec.name)) {
                if (shipped.value(spec.name) != sha512) {
                    printError(QStringLiteral("two different programs are named %1").arg(spec.name));
                    return false;
                }
                continue;
            }
            const QString target = stagingPath(kUpdaterSection + QLatin1Char('/') + spec.name);
            if (!makeParent(target, &error) || !QFile::copy(spec.file, target)) {
                printError(QStringLiteral("cannot copy %1 into the version folder").arg(spec.file));
                return false;
            }
            shipped.insert(spec.name, sha512);
            updaterLines.insert(spec.name, joinFields({QString::fromLatin1(sha512), QString::number(size)}));
            m_CommandFilesSize += size;
        }
        if (!commands.isEmpty())
            m_ClientIni.sections.insert(list.first, commands);
    }
    return true;
}

bool Publisher::checkNameConflicts()
{
    // Downloads land in the updater's temporary directory under their keys, and the first step
    // assembles the new updater there under the files' relative paths: no name may be taken
    // twice, nor be a file and a directory at once. The same holds for the server folders.
    QHash<QString, QString> taken;
    const auto take = [&taken](const QString& name, const QString& owner) {
        QStringList candidates{name};
        for (QString dir = parentOf(name); !dir.isEmpty(); dir = parentOf(dir))
            candidates.append(dir);
        for (int i = 0; i < candidates.size(); ++i) {
            const auto found = taken.constFind(candidates.at(i));
            // Both steps may download the same key: the second finds the first's download and
            // either reuses it or replaces it after the first step no longer needs it.
            const bool sharedDownload = i == 0 && found != taken.cend() && found.value() != owner
                                        && found.value().endsWith(QLatin1String(" download"))
                                        && owner.endsWith(QLatin1String(" download"));
            if (found != taken.cend() && !sharedDownload && (i > 0 || found.value() != owner)) {
                printError(
                    QStringLiteral("%1 (%2) collides with %3 (%4)").arg(name, owner, found.key(), found.value()));
                return false;
            }
        }
        const auto asDirectory = taken.constFind(name + QStringLiteral("/"));
        if (asDirectory != taken.cend()) {
            printError(QStringLiteral("%1 (%2) is also a directory of %3").arg(name, owner, asDirectory.value()));
            return false;
        }
        taken.insert(name, owner);
        for (QString dir = parentOf(name); !dir.isEmpty(); dir = parentOf(dir))
            taken.insert(dir + QStringLiteral("/"), name);
        return true;
    };
    // Checked before any work, so every patch that could be made counts.
    const auto downloads
        = [](const SourceTree& current, const QList<EarlierVersion>& earlier, const QList<SourceTree>& earlierTrees) {
              QStringList keys;
              for (auto file = current.files.cbegin(); file != current.files.cend(); ++file) {
                  keys.append(containerKey(file.key()));
                  for (int i = 0; i < earlier.size(); ++i) {
                      const auto old = earlierTrees.at(i).files.constFind(file.key());
                      if (old != earlierTrees.at(i).files.cend() && old->sha512 != file->sha512)
                          keys.append(patchKey(file.key(), earlier.at(i).number));
                  }
              }
              return keys;
          };
    QStringList updaterDownloads = downloads(m_Updater, m_Options.updaterFrom, m_UpdaterFrom);
    for (const QList<InstallCommandSpec>* list : {&m_Options.preinstall, &m_Options.postinstall}) {
        for (const InstallCommandSpec& spec : *list) {
            if (!updaterDownloads.contains(spec.name))
                updaterDownloads.append(spec.name);
        }
    }
    for (const QString& key : updaterDownloads) {
        if (!take(key, QStringLiteral("updater download")))
            return false;
    }
    for (const QString& path : m_Updater.files.keys()) {
        if (!take(path, QStringLiteral("updater file")))
            return false;
    }
    for (const QString& key : downloads(m_Client, m_Options.clientFrom, m_ClientFrom)) {
        if (!take(key, QStringLiteral("client download")))
            return false;
    }
    return true;
}

bool Publisher::writeSignedIni(const QString& name, const ProductIni& ini)
{
    const QString plain = scratchPath(name);
    const QString packed = stagingPath(name + kPackedSuffix);
    const QString unpacked = scratchPath(name + QStringLiteral(".unpacked"));
    QString error;
    QByteArray bytes, signature, unpackedBytes;
    if (!ini.write(plain, &error) || !readFileLimited(plain, 1 << 30, &bytes, &error)
        || !m_Key.sign(bytes, &signature, &error)) {
        printError(QStringLiteral("%1: %2").arg(name, error));
        return false;
    }
    if (!m_Key.verify(bytes, signature)) {
        printError(QStringLiteral("%1: the signature just made does not verify").arg(name));
        return false;
    }
    EngineErrors engine;
    if (!binpatch::PackContainer(QFile::encodeName(plain).constData(), QFile::encodeName(packed).constData(), false)
        || !binpatch::UnpackContainer(QFile::encodeName(packed).constData(), QFile::encodeName(unpacked).constData(),
                                      bytes.size())
        || !readFileLimited(unpacked, bytes.size(), &unpackedBytes, &error) || unpackedBytes != bytes) {
        printError(QStringLiteral("cannot pack %1: %2").arg(name, engine.reason(error)));
        return false;
    }
    if (!writeFileReplacing(stagingPath(name + kSignatureSuffix), signature, &error)) {
        printError(error);
        return false;
    }
    m_SignedIniBytes.insert(name, bytes);
    m_IniDownloadSize += QFileInfo(packed).size() + signature.size();
    return true;
}

bool Publisher::existingFolderMatches(const QString& folder, bool* matches)
{
    QSet<QString> signatures;
    for (const QString& name : m_SignedIniBytes.keys())
        signatures.insert(name + kSignatureSuffix);
    QString difference, error;
    if (!compareTrees(m_Staging->path(), folder, signatures, &difference, &error)) {
        printError(error);
        return false;
    }
    // Signatures differ from run to run (PSS salts are random): the existing one counts as the
    // same when it signs the same ini with this key.
    for (auto ini = m_SignedIniBytes.cbegin(); difference.isEmpty() && ini != m_SignedIniBytes.cend(); ++ini) {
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

bool Publisher::placeVersionFolder()
{
    QString error;
    QByteArray answer = m_PreviousAnswer;
    QStringList notes;
    const bool answerChanges = !m_Options.channels.isEmpty();
    if (answerChanges
        && !updateVersionsAnswer(m_PreviousAnswer, m_Options.version, m_Options.versionText, m_Options.channels,
                                 &answer, &notes, &error)) {
        printError(error);
        return false;
    }
    for (const QString& note : notes)
        printWarning(note);

    bool placed = false;
    if (QFileInfo::exists(m_VersionFolder)) {
        bool matches = false;
        if (!existingFolderMatches(m_VersionFolder, &matches) || !matches)
            return false;
        m_AlreadyPublished = true;
        printProgress(QStringLiteral("version %1 is already published with the same content; its folder is kept")
                          .arg(m_Options.version));
    } else {
        if (!renameNoReplace(m_Staging->path(), m_VersionFolder, &error)) {
            printError(error);
            return false;
        }
        m_Staging->setAutoRemove(false);
        placed = true;
    }
    if (answerChanges && answer != m_PreviousAnswer && !writeFileReplacing(m_AnswerPath, answer, &error)) {
        printError(error);
        if (placed) {
            // Take the new folder out again: a published but unannounced half is no result.
            const QString back = m_VersionsRoot + QStringLiteral("/.%1-failed").arg(m_Options.version);
            if (renameNoReplace(m_VersionFolder, back, &error))
                QDir(back).removeRecursively();
            else
                printError(error);
        }
        return false;
    }
    return true;
}

void Publisher::printTable() const
{
    QList<int> earlierNumbers = m_ClientSection.earlierNumbers + m_UpdaterSection.earlierNumbers;
    std::sort(earlierNumbers.begin(), earlierNumbers.end());
    earlierNumbers.erase(std::unique(earlierNumbers.begin(), earlierNumbers.end()), earlierNumbers.end());

    struct Row {
        QString name;
        QStringList cells;
    };
    QList<Row> rows;
    QStringList header{QStringLiteral("size"), QStringLiteral("packed")};
    for (int number : earlierNumbers)
        header.append(QStringLiteral("from %1").arg(number));
    rows.append({QStringLiteral("file"), header});

    const auto cellFor = [](const QMap<int, qint64>& fromEarlier, int number) {
        if (!fromEarlier.contains(number))
            return QStringLiteral(".");
        const qint64 value = fromEarlier.value(number);
        if (value == Unchanged)
            return QStringLiteral("same");
        if (value == Absent)
            return QStringLiteral("new");
        if (value == NoPatch)
            return QStringLiteral("-");
        return QString::number(value);
    };
    // What a user of an earlier version downloads for a section: nothing for an unchanged file,
    // the patch where there is one, else the packed file.
    const auto sectionDownload = [](const Section& section, int number) {
        qint64 total = 0;
        for (const PublishedFile& file : section.files) {
            const qint64 state = file.fromEarlier.value(number, Absent);
            total += state == Unchanged ? 0 : state >= 0 ? state : file.packedSize;
        }
        return total;
    };
    QMap<int, qint64> userDownload;
    qint64 fullDownload = m_IniDownloadSize + m_CommandFilesSize;
    for (int number : earlierNumbers)
        userDownload[number] = m_IniDownloadSize + m_CommandFilesSize;

    for (const Section* section : {&m_ClientSection, &m_UpdaterSection}) {
        qint64 size = 0, packed = 0;
        for (const PublishedFile& file : section->files) {
            QStringList cells{QString::number(file.size), QString::number(file.packedSize)};
            for (int number : earlierNumbers)
                cells.append(cellFor(file.fromEarlier, number));
            rows.append({section->name + QLatin1Char('/') + file.relativePath, cells});
            size += file.size;
            packed += file.packedSize;
        }
        QStringList totals{QString::number(size), QString::number(packed)};
        for (int number : earlierNumbers) {
            const qint64 download = sectionDownload(*section, number);
            totals.append(QString::number(download));
            userDownload[number] += download;
        }
        rows.append({section->name + QStringLiteral(" total (download)"), totals});
        fullDownload += packed;
    }

    int nameWidth = 0;
    QList<int> widths;
    for (const Row& row : rows) {
        nameWidth = std::max(nameWidth, row.name.size());
        for (int i = 0; i < row.cells.size(); ++i) {
            if (widths.size() <= i)
                widths.append(0);
            widths[i] = std::max(widths[i], row.cells.at(i).size());
        }
    }
    const QString channels
        = m_Options.channels.isEmpty() ? QStringLiteral("no channel") : m_Options.channels.join(QStringLiteral(", "));
    printResult(QStringLiteral("Version %1 (\"%2\") %3 %4; announced on %5.")
                    .arg(m_Options.version)
                    .arg(m_Options.versionText,
                         m_AlreadyPublished ? QStringLiteral("was already in") : QStringLiteral("published to"),
                         m_VersionFolder, channels));
    printResult(QString());
    for (const Row& row : rows) {
        QString line = row.name.leftJustified(nameWidth);
        for (int i = 0; i < row.cells.size(); ++i)
            line += QStringLiteral("  ") + row.cells.at(i).rightJustified(widths.at(i));
        printResult(line);
    }
    printResult(QString());
    printResult(QStringLiteral("Product inis, signatures and install programs: %1 bytes, downloaded by everyone.")
                    .arg(m_IniDownloadSize + m_CommandFilesSize));
    printResult(QStringLiteral("Download for a new installation: %1 bytes.").arg(fullDownload));
    for (int number : earlierNumbers) {
        QString note;
        if (!m_ClientSection.earlierNumbers.contains(number))
            note = QStringLiteral(" (client files of version %1 not given: counted in full)").arg(number);
        else if (!m_UpdaterSection.earlierNumbers.contains(number))
            note = QStringLiteral(" (updater files of version %1 not given: counted in full)").arg(number);
        printResult(QStringLiteral("Download for a user of version %1: %2 bytes%3.")
                        .arg(number)
                        .arg(userDownload.value(number))
                        .arg(note));
    }
}
