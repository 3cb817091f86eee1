// Plans a publish: what each file of a section becomes (packed, reused, patched from which earlier version)
// and the rules the sources must keep before any work starts.
#include "publishplan.h"

#include "treefiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

QByteArray fileIdentity(const QByteArray& sha512, qint64 size)
{
    return sha512 + ':' + QByteArray::number(size);
}

PublishedContainers findPublishedContainers(const QString& versionsRoot, const QString& skippedFolder,
                                            const SignedIniReader& read)
{
    // Only containers listed by inis this key signed, and only after their hash is checked again.
    PublishedContainers found;
    QDirIterator versions(versionsRoot, QDir::Dirs | QDir::NoDotAndDotDot);
    while (versions.hasNext()) {
        const QString folder = versions.next();
        bool number = false;
        versions.fileName().toInt(&number);
        if (!number || versions.fileInfo().isSymLink() || folder == skippedFolder)
            continue;
        for (const QString& name : {kClientIniName, kUpdaterIniName}) {
            ProductIni ini;
            if (!read(folder, name, &ini))
                continue;
            for (auto section = ini.sections.cbegin(); section != ini.sections.cend(); ++section) {
                for (auto line = section.value().cbegin(); line != section.value().cend(); ++line) {
                    const QStringList fields = line.value().toString().split(QStringLiteral("::"));
                    if (!line.key().endsWith(kPackedSuffix) || fields.size() != 5
                        || line.key().contains(QStringLiteral("..")) || section.key().contains(QStringLiteral("..")))
                        continue;
                    PublishedContainer container;
                    container.path = folder + QLatin1Char('/') + section.key() + QLatin1Char('/') + line.key();
                    container.sha512 = fields.at(0).toLatin1();
                    container.size = fields.at(1).toLongLong();
                    found.insert(fileIdentity(fields.at(2).toLower().toLatin1(), fields.at(3).toLongLong()), container);
                }
            }
        }
    }
    return found;
}

void planSection(const SourceTree& current, const QList<EarlierVersion>& earlier, const QList<SourceTree>& earlierTrees,
                 const PublishedContainers& published, Section* section)
{
    for (auto file = current.files.cbegin(); file != current.files.cend(); ++file) {
        FileWork work;
        work.relativePath = file.key();
        work.source = &file.value();
        work.reuse = published.value(fileIdentity(file->sha512, file->size));
        // Earlier versions that had the same old file share one patch.
        QHash<QByteArray, int> patchByOldFile;
        for (int i = 0; i < earlier.size(); ++i) {
            const int number = earlier.at(i).number;
            const auto old = earlierTrees.at(i).files.constFind(file.key());
            if (old == earlierTrees.at(i).files.cend()) {
                work.earlierState.insert(number, Absent);
            } else if (old->sha512 == file->sha512) {
                work.earlierState.insert(number, Unchanged);
            } else {
                if (!patchByOldFile.contains(old->sha512)) {
                    patchByOldFile.insert(old->sha512, work.patches.size());
                    PatchWork patch;
                    patch.fromVersion = number;
                    patch.old = &old.value();
                    work.patches.append(patch);
                }
                work.earlierState.insert(number, patchByOldFile.value(old->sha512));
            }
        }
        section->work.append(work);
    }
}

// The second step installs the client's files and deletes what an earlier version had beyond them: a client
// folder without the updater's files takes `update` out of every installation, which can then never update
// again, and one with other bytes installs another updater than the first step assembled.
bool checkUpdaterInClient(const SourceTree& client, const SourceTree& updater, const PublishOptions& options,
                          QString* error)
{
    QStringList problems;
    for (auto file = updater.files.cbegin(); file != updater.files.cend(); ++file) {
        const auto inClient = client.files.constFind(file.key());
        if (inClient == client.files.cend())
            problems.append(file.key() + QStringLiteral(" is missing"));
        else if (inClient->sha512 != file->sha512)
            problems.append(file.key() + QStringLiteral(" differs"));
    }
    if (problems.isEmpty())
        return true;
    *error = QStringLiteral("the client folder %1 does not hold the updater's files of %2 (%3): installations "
                            "updated from it would lose their updater or get another one; copy the updater's files "
                            "into the client folder")
                 .arg(options.clientDir, options.updaterDir, problems.join(QStringLiteral(", ")));
    return false;
}

bool checkNameConflicts(const PublishOptions& options, const SourceTree& client, const QList<SourceTree>& clientFrom,
                        const SourceTree& updater, const QList<SourceTree>& updaterFrom, QString* error)
{
    // Downloads land in the updater's temporary directory under their keys, and the first step
    // assembles the new updater there under the files' relative paths: no name may be taken
    // twice, nor be a file and a directory at once. The same holds for the server folders.
    QHash<QString, QString> taken;
    const auto take = [&taken, error](const QString& name, const QString& owner) {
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
                *error = QStringLiteral("%1 (%2) collides with %3 (%4)").arg(name, owner, found.key(), found.value());
                return false;
            }
        }
        const auto asDirectory = taken.constFind(name + QStringLiteral("/"));
        if (asDirectory != taken.cend()) {
            *error = QStringLiteral("%1 (%2) is also a directory of %3").arg(name, owner, asDirectory.value());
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
    QStringList updaterDownloads = downloads(updater, options.updaterFrom, updaterFrom);
    for (const QList<InstallCommandSpec>* list : {&options.preinstall, &options.postinstall}) {
        for (const InstallCommandSpec& spec : *list) {
            if (!updaterDownloads.contains(spec.name))
                updaterDownloads.append(spec.name);
        }
    }
    for (const QString& key : updaterDownloads) {
        if (!take(key, QStringLiteral("updater download")))
            return false;
    }
    for (const QString& path : updater.files.keys()) {
        if (!take(path, QStringLiteral("updater file")))
            return false;
    }
    for (const QString& key : downloads(client, options.clientFrom, clientFrom)) {
        if (!take(key, QStringLiteral("client download")))
            return false;
    }
    return true;
}

bool findDeletedPaths(const SourceTree& client, const QList<EarlierVersion>& earlier,
                      const QList<SourceTree>& earlierTrees, QStringList* paths, QString* error)
{
    QMap<QString, bool> deleted;
    for (int i = 0; i < earlierTrees.size(); ++i) {
        for (auto old = earlierTrees.at(i).files.cbegin(); old != earlierTrees.at(i).files.cend(); ++old) {
            const QString& path = old.key();
            if (client.files.contains(path))
                continue;
            // The updater replaces files before it deletes: it cannot turn a file into a
            // directory or a directory into a file.
            if (client.directories.contains(path)) {
                *error
                    = QStringLiteral("%1 is a file in version %2 and a directory now; the updater cannot change that")
                          .arg(path)
                          .arg(earlier.at(i).number);
                return false;
            }
            for (QString dir = parentOf(path); !dir.isEmpty(); dir = parentOf(dir)) {
                if (client.files.contains(dir)) {
                    *error = QStringLiteral(
                                 "%1 is a directory in version %2 and a file now; the updater cannot change that")
                                 .arg(dir)
                                 .arg(earlier.at(i).number);
                    return false;
                }
            }
            deleted.insert(path, true);
        }
    }
    *paths = deleted.keys();
    return true;
}
