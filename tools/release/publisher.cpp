#include "publisher.h"

#include "console.h"
#include "container/container.h"
#include "debugsections.h"
#include "jobrunner.h"
#include "progressline.h"
#include "signingkey.h"
#include "stopguard.h"
#include "treefiles.h"
#include "versionsanswer.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

QList<EarlierVersion> sortedByNumber(QList<EarlierVersion> list)
{
    std::sort(list.begin(), list.end(),
              [](const EarlierVersion& a, const EarlierVersion& b) { return a.number < b.number; });
    return list;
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
    return m_Staging.path() + QLatin1Char('/') + relative;
}

// Creates the folders of `relative` below the staging folder one at a time, never the staging
// folder itself: once a signal removed it, nothing brings it back.
bool Publisher::makeStagingParent(const QString& relative, QString* error) const
{
    QString path = m_Staging.path();
    for (const QString& part : parentOf(relative).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0 && errno != EEXIST) {
            *error = QStringLiteral("cannot create the directory %1: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    }
    return true;
}

QString Publisher::scratchPath(const QString& name) const
{
    return m_Scratch.path() + QLatin1Char('/') + name;
}

QString Publisher::sourcesPath() const
{
    return scratchPath(QStringLiteral("sources"));
}

int Publisher::run()
{
    // The scratch space holds copies of the sources from the first file read on: a signal removes it.
    QString error;
    if (!m_Scratch.isValid() || !StopGuard::install(&error)) {
        printError(m_Scratch.isValid()
                       ? error
                       : QStringLiteral("cannot create a temporary directory: ") + m_Scratch.errorString());
        return kExitFailure;
    }
    StopGuard::removeOnStop(m_Scratch.path());
    if (!prepare())
        return kExitFailure;

    DirectoryLock lock;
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
    if (!readVersionsAnswer() || !checkNameConflicts() || !addDeleteLines() || !removeStaleStaging())
        return kExitFailure;
    if (!makeStaging())
        return kExitFailure;

    findPublishedContainers();
    planSection(m_Client, m_Options.clientFrom, m_ClientFrom, &m_ClientSection);
    planSection(m_Updater, m_Options.updaterFrom, m_UpdaterFrom, &m_UpdaterSection);
    if (!runJobs() || !assembleSection(&m_ClientSection, &m_ClientIni.sections[kClientSection])
        || !assembleSection(&m_UpdaterSection, &m_UpdaterIni.sections[kUpdaterSection]) || !addInstallCommands())
        return kExitFailure;
    addExecutables(m_Client, &m_ClientIni);
    addExecutables(m_Updater, &m_UpdaterIni);
    m_ClientIni.outsideSections.insert(kVersionKey, m_Options.version);
    m_UpdaterIni.outsideSections.insert(kVersionKey, m_Options.version);

    if (!writeSignedIni(kClientIniName, m_ClientIni) || !writeSignedIni(kUpdaterIniName, m_UpdaterIni))
        return kExitFailure;
    if (!setPublishedPermissions(m_Staging.path(), &error)) {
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
    if (!loadSigningKey(m_Options.keyPath, m_Options.developmentKey, &m_Key, &error)) {
        printError(error);
        return false;
    }
    QStringList warnings;
    // Everything is packed, hashed and patched from private copies of the bytes read.
    const QString sources = sourcesPath();
    if (::mkdir(QFile::encodeName(sources).constData(), 0700) != 0) {
        printError(QStringLiteral("cannot create the directory %1: %2")
                       .arg(sources, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    if (!scanSourceTree(m_Options.clientDir, &m_Client, &warnings, &error, sources)
        || !scanSourceTree(m_Options.updaterDir, &m_Updater, &warnings, &error, sources)
        || !scanEarlier(m_Options.clientFrom, &m_ClientFrom) || !scanEarlier(m_Options.updaterFrom, &m_UpdaterFrom)) {
        if (!error.isEmpty())
            printError(error);
        return false;
    }
    for (const QString& warning : warnings)
        printWarning(warning);
    warnAboutDebugSections(m_Client);
    warnAboutDebugSections(m_Updater);
    if (m_Client.files.isEmpty() || m_Updater.files.isEmpty()) {
        printError(QStringLiteral("%1 holds no files; the updater fails on an empty product ini")
                       .arg(m_Client.files.isEmpty() ? m_Options.clientDir : m_Options.updaterDir));
        return false;
    }
    if (!checkUpdaterInClient())
        return false;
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

// Every installation downloads what the debug sections hold, and no user runs a debugger on it.
void Publisher::warnAboutDebugSections(const SourceTree& tree)
{
    for (const SourceFile& file : tree.files) {
        const qint64 bytes = elfDebugSectionBytes(file.staged);
        if (bytes > 0)
            printWarning(QStringLiteral("%1 carries %2 bytes of debug sections; publish it stripped (objcopy "
                                        "--only-keep-debug, then --strip-debug --add-gnu-debuglink)")
                             .arg(file.path)
                             .arg(bytes));
    }
}

// The second step installs the client's files and deletes what an earlier version had beyond them: a client
// folder without the updater's files takes `update` out of every installation, which can then never update
// again, and one with other bytes installs another updater than the first step assembled.
bool Publisher::checkUpdaterInClient()
{
    QStringList problems;
    for (auto file = m_Updater.files.cbegin(); file != m_Updater.files.cend(); ++file) {
        const auto inClient = m_Client.files.constFind(file.key());
        if (inClient == m_Client.files.cend())
            problems.append(file.key() + QStringLiteral(" is missing"));
        else if (inClient->sha512 != file->sha512)
            problems.append(file.key() + QStringLiteral(" differs"));
    }
    if (problems.isEmpty())
        return true;
    printError(QStringLiteral("the client folder %1 does not hold the updater's files of %2 (%3): installations "
                              "updated from it would lose their updater or get another one; copy the updater's "
                              "files into the client folder")
                   .arg(m_Options.clientDir, m_Options.updaterDir, problems.join(QStringLiteral(", "))));
    return false;
}

bool Publisher::scanEarlier(const QList<EarlierVersion>& earlier, QList<SourceTree>* trees)
{
    for (const EarlierVersion& version : earlier) {
        SourceTree tree;
        QStringList warnings;
        QString error;
        if (!scanSourceTree(version.dir, &tree, &warnings, &error, sourcesPath())) {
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

// The folder is assembled where the version folders are, so that it can be renamed into place,
// private (0700) until then. A signal waits until it is registered for removal.
bool Publisher::makeStaging()
{
    QMutexLocker treeChanges(&StopGuard::treeChanges());
    QString error;
    if (!m_Staging.create(m_VersionsRoot + QStringLiteral("/.%1-XXXXXX").arg(m_Options.version), &error)) {
        printError(error);
        return false;
    }
    StopGuard::removeOnStop(m_Staging.path());
    return true;
}

void Publisher::findPublishedContainers()
{
    // Only containers listed by inis this key signed, and only after their hash is checked again.
    QDirIterator versions(m_VersionsRoot, QDir::Dirs | QDir::NoDotAndDotDot);
    while (versions.hasNext()) {
        const QString folder = versions.next();
        bool number = false;
        versions.fileName().toInt(&number);
        if (!number || versions.fileInfo().isSymLink() || folder == m_VersionFolder)
            continue;
        for (const QString& name : {kClientIniName, kUpdaterIniName}) {
            ProductIni ini;
            if (!readPublishedIni(folder, name, &ini))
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
                    m_PublishedContainers.insert(fields.at(2).toLower().toLatin1() + ':' + fields.at(3).toLatin1(),
                                                 container);
                }
            }
        }
    }
}

bool Publisher::readPublishedIni(const QString& folder, const QString& name, ProductIni* ini)
{
    const QString plain = scratchPath(QStringLiteral("published.ini"));
    QByteArray bytes, signature;
    QString error;
    EngineErrors engine;
    const bool read
        = binpatch::UnpackContainer(QFile::encodeName(folder + QLatin1Char('/') + name + kPackedSuffix).constData(),
                                    QFile::encodeName(plain).constData())
          && readFileLimited(plain, 64 << 20, &bytes, &error)
          && readFileLimited(folder + QLatin1Char('/') + name + kSignatureSuffix, 64 << 10, &signature, &error)
          && m_Key.verify(bytes, signature) && ini->read(plain, &error);
    QFile::remove(plain);
    return read;
}

void Publisher::planSection(const SourceTree& current, const QList<EarlierVersion>& earlier,
                            const QList<SourceTree>& earlierTrees, Section* section)
{
    for (auto file = current.files.cbegin(); file != current.files.cend(); ++file) {
        FileWork work;
        work.relativePath = file.key();
        work.source = &file.value();
        work.reuse = m_PublishedContainers.value(file->sha512 + ':' + QByteArray::number(file->size));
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

bool Publisher::runJobs()
{
    QList<Job> jobs;
    qint64 totalBytes = 0;
    // The client's folder holds the updater's files too: each is packed once.
    QHash<QByteArray, FileWork*> packedOnce;
    for (Section* section : {&m_ClientSection, &m_UpdaterSection}) {
        for (FileWork& work : section->work) {
            const QString label = section->name + QLatin1Char('/') + work.relativePath;
            const QString relative = section->name + QLatin1Char('/') + containerKey(work.relativePath);
            const QString container = stagingPath(relative);
            work.container = container;
            QString error;
            // Folders are made before the jobs start: a job only creates files.
            if (!makeStagingParent(relative, &error)) {
                printError(error);
                return false;
            }
            const QByteArray identity = work.source->sha512 + ':' + QByteArray::number(work.source->size);
            work.twin = packedOnce.value(identity);
            if (!work.twin)
                packedOnce.insert(identity, &work);
            const int number = jobs.size();
            // A reused container is only linked and hashed again.
            const bool reuse = !work.reuse.path.isEmpty();
            if (!work.twin) {
                jobs.append({(reuse ? QStringLiteral("reuse ") : QStringLiteral("pack ")) + label,
                             reuse ? work.reuse.size : work.source->size, reuse ? 0 : packMemory(work.source->size),
                             [this, &work, container, number](QString* reason) {
                                 return packJob(work, container, QString::number(number), reason);
                             }});
            }
            for (PatchWork& patch : work.patches) {
                const int patchNumber = jobs.size();
                jobs.append({QStringLiteral("patch %1 from version %2").arg(label).arg(patch.fromVersion),
                             patch.old->size + work.source->size, patchMemory(patch.old->size, work.source->size),
                             [this, &work, &patch, patchNumber, label](QString* error) {
                                 patchJob(work, &patch, QString::number(patchNumber));
                                 if (!patch.file.isEmpty() || m_Options.acceptWholeFiles)
                                     return true;
                                 // Every user of that version would download the whole file instead.
                                 *error = QStringLiteral("cannot make the patch of %1 from version %2: %3 (give "
                                                         "--accept-whole-files to publish without it)")
                                              .arg(label)
                                              .arg(patch.fromVersion)
                                              .arg(patch.problem);
                                 return false;
                             }});
            }
        }
    }
    for (const Job& job : jobs)
        totalBytes += job.bytes;
    const int parallel = m_Options.jobs > 0 ? m_Options.jobs : processorCount();
    ProgressLine progress(jobs.size(), totalBytes, standardErrorIsTerminal());
    JobRunner runner(parallel, memoryBudget(), &progress);
    QString error;
    if (!runner.run(jobs, &error) || !placeTwins(&error)) {
        printError(error);
        return false;
    }
    return true;
}

bool Publisher::placeTwins(QString* error)
{
    for (Section* section : {&m_ClientSection, &m_UpdaterSection}) {
        for (FileWork& work : section->work) {
            if (!work.twin)
                continue;
            PublishedContainer twin;
            twin.path = work.twin->container;
            twin.sha512 = work.twin->packed.sha512;
            twin.size = work.twin->packed.size;
            if (!reuseContainer(twin, work.container)) {
                *error = QStringLiteral("cannot link %1 to %2").arg(work.container, twin.path);
                return false;
            }
            work.packed = work.twin->packed;
        }
    }
    return true;
}

bool Publisher::packJob(FileWork& work, const QString& container, const QString& scratchName, QString* error)
{
    if (!work.reuse.path.isEmpty()) {
        if (reuseContainer(work.reuse, container)) {
            work.packed = {work.reuse.sha512, work.reuse.size};
            work.reused = true;
            return true;
        }
        printWarning(work.reuse.path
                     + QStringLiteral(" is not a plain file with the bytes its ini lists; packed again"));
    }
    const QString roundTrip = scratchPath(scratchName + QStringLiteral(".unpacked"));
    EngineErrors engine;
    if (!binpatch::PackContainer(QFile::encodeName(work.source->staged).constData(),
                                 QFile::encodeName(container).constData(), true)) {
        *error = QStringLiteral("cannot pack %1: %2").arg(work.source->path, engine.reason(QStringLiteral("failed")));
        return false;
    }
    // The engine is new; a container that does not give the file back is never published.
    QByteArray unpackedHash;
    QString reason;
    const bool same = binpatch::UnpackContainer(QFile::encodeName(container).constData(),
                                                QFile::encodeName(roundTrip).constData(), work.source->size)
                      && hashFile(roundTrip, &unpackedHash, nullptr, &reason) && unpackedHash == work.source->sha512;
    QFile::remove(roundTrip);
    if (!same) {
        *error = QStringLiteral("the container of %1 does not unpack to the file: %2")
                     .arg(work.source->path, engine.reason(reason));
        return false;
    }
    return hashFile(container, &work.packed.sha512, &work.packed.size, error);
}

// A hard link when the tree allows it, else a copy; used only when its bytes are still the
// ones the signed ini lists.
bool Publisher::reuseContainer(const PublishedContainer& published, const QString& container)
{
    QString error;
    struct stat st { };
    if (::lstat(QFile::encodeName(published.path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const bool placed
        = ::link(QFile::encodeName(published.path).constData(), QFile::encodeName(container).constData()) == 0
          || QFile::copy(published.path, container);
    QByteArray sha512;
    qint64 size = 0;
    if (placed && hashFile(container, &sha512, &size, &error) && sha512 == published.sha512 && size == published.size)
        return true;
    QFile::remove(container);
    return false;
}

void Publisher::patchJob(const FileWork& work, PatchWork* patch, const QString& scratchName)
{
    const QString file = scratchPath(scratchName + QStringLiteral(".patch"));
    const QString rebuilt = scratchPath(scratchName + QStringLiteral(".rebuilt"));
    QString reason;
    BinpatchCommand::Result result = m_Binpatch.generate(patch->old->staged, work.source->staged, file, &reason);
    if (result == BinpatchCommand::Done)
        result = m_Binpatch.apply(patch->old->staged, file, rebuilt, &reason);
    QByteArray rebuiltHash;
    if (result == BinpatchCommand::Done && !hashFile(rebuilt, &rebuiltHash, nullptr, &reason))
        result = BinpatchCommand::Failed;
    QFile::remove(rebuilt);
    if (result == BinpatchCommand::Done && rebuiltHash != work.source->sha512) {
        reason = QStringLiteral("the patch does not rebuild the file");
        result = BinpatchCommand::Failed;
    }
    if (result == BinpatchCommand::Done && hashFile(file, &patch->sha512, &patch->size, &reason)) {
        patch->file = file;
        return;
    }
    QFile::remove(file);
    patch->unavailable = result == BinpatchCommand::Unavailable;
    patch->problem = reason;
}

bool Publisher::assembleSection(Section* section, QMap<QString, QVariant>* lines)
{
    for (const FileWork& work : section->work) {
        const QString key = containerKey(work.relativePath);
        lines->insert(key, joinFields({QString::fromLatin1(work.packed.sha512), QString::number(work.packed.size),
                                       QString::fromLatin1(work.source->sha512), QString::number(work.source->size),
                                       work.relativePath}));
        PublishedFile published;
        published.relativePath = work.relativePath;
        published.size = work.source->size;
        published.packed = {key, work.packed.sha512, work.packed.size};
        m_ReusedContainers += work.reused ? 1 : 0;
        QList<qint64> patchSizes;
        for (const PatchWork& patch : work.patches) {
            qint64 listed = NoPatch;
            if (!listPatch(section->name, work, patch, lines))
                return false;
            if (!patch.file.isEmpty() && patch.size < work.packed.size)
                listed = patch.size;
            patchSizes.append(listed);
        }
        for (auto state = work.earlierState.cbegin(); state != work.earlierState.cend(); ++state) {
            if (state.value() < 0) {
                published.fromEarlier.insert(state.key(), state.value());
                continue;
            }
            const PatchWork& patch = work.patches.at(static_cast<int>(state.value()));
            published.fromEarlier.insert(state.key(), patchSizes.at(static_cast<int>(state.value())));
            if (patchSizes.at(static_cast<int>(state.value())) >= 0)
                published.patches.insert(state.key(),
                                         {patchKey(work.relativePath, patch.fromVersion), patch.sha512, patch.size});
        }
        section->files.append(published);
    }
    return true;
}

// Moves a checked patch into the version folder when it is smaller than the packed file.
bool Publisher::listPatch(const QString& sectionName, const FileWork& work, const PatchWork& patch,
                          QMap<QString, QVariant>* lines)
{
    const QString label
        = QStringLiteral("%1/%2 from version %3").arg(sectionName, work.relativePath).arg(patch.fromVersion);
    if (patch.file.isEmpty()) {
        // Only ensemble patches are applied by the updater: without the generator there are none.
        if (patch.unavailable && !m_PatchesUnavailableTold)
            printWarning(QStringLiteral("no patches are made: ") + patch.problem);
        else if (!patch.unavailable)
            printWarning(QStringLiteral("no patch for %1: %2").arg(label, patch.problem));
        m_PatchesUnavailableTold = m_PatchesUnavailableTold || patch.unavailable;
        m_WholeFiles.append(label);
        return true;
    }
    if (patch.size >= work.packed.size) {
        QFile::remove(patch.file);
        return true;
    }
    const QString key = patchKey(work.relativePath, patch.fromVersion);
    const QString target = stagingPath(sectionName + QLatin1Char('/') + key);
    QString error;
    if (!makeStagingParent(sectionName + QLatin1Char('/') + key, &error) || !moveFile(patch.file, target, &error)) {
        printError(error);
        return false;
    }
    lines->insert(
        key, joinFields({QString::fromLatin1(patch.sha512), QString::number(patch.size),
                         QString::fromLatin1(patch.old->sha512), QString::number(patch.old->size), work.relativePath}));
    return true;
}

void Publisher::addExecutables(const SourceTree& tree, ProductIni* ini)
{
    QStringList executables;
    for (auto file = tree.files.cbegin(); file != tree.files.cend(); ++file) {
        if (file->executable)
            executables.append(file.key());
    }
    if (!executables.isEmpty())
        ini->outsideSections.insert(kExecutablesKey, executables);
}

// What a publish of this user stopped by SIGKILL can leave: ".N-XXXXXX" while assembling,
// ".N-failed" while taking a folder out again, "qc3-client-2.XXXXXX" and "qc3-client-2.sig.XXXXXX"
// while writing the answer and its signature.
// Another user's entries are left alone.
bool Publisher::removeStaleStaging()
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
            if (!makeStagingParent(kUpdaterSection + QLatin1Char('/') + spec.name, &error)
                || !QFile::copy(spec.file, target)) {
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
    if (!compareTrees(m_Staging.path(), folder, signatures, &difference, &error)) {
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
    if (answerChanges
        && !stampVersionsAnswer(answer, QDateTime::currentSecsSinceEpoch(), m_Options.answerDays, &answer, &error)) {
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
        if (!existingFolderMatches(m_VersionFolder, &matches) || !matches)
            return false;
        m_AlreadyPublished = true;
        printProgress(QStringLiteral("version %1 is already published with the same content; its folder is kept")
                          .arg(m_Options.version));
    } else {
        // The folder was private while it was assembled, so that a web server never served half
        // of it; it opens once in place.
        if (!renameNoReplace(m_Staging.path(), m_VersionFolder, &error)) {
            printError(error);
            return false;
        }
        m_Staging.keep();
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

bool Publisher::previousAnswerSigned() const
{
    QByteArray signature;
    QString error;
    return QFileInfo(m_AnswerPath + kSignatureSuffix).isFile()
           && readFileLimited(m_AnswerPath + kSignatureSuffix, 64 * 1024, &signature, &error)
           && m_Key.verify(m_PreviousAnswer, signature);
}

// A published but unannounced half is no result.
void Publisher::takeOutVersionFolder()
{
    QString error;
    const QString back = m_VersionsRoot + QStringLiteral("/.%1-failed").arg(m_Options.version);
    if (renameNoReplace(m_VersionFolder, back, &error))
        QDir(back).removeRecursively();
    else
        printError(error);
}

// What an installation of version `number` (0: a new installation) downloads: the updater's
// files in the first step, then the client's, where a download the first step left in the session
// folder under the same name and hash is not fetched again. A new installation is this version's
// `update` alone, which both steps find current.
qint64 Publisher::downloadFor(int number) const
{
    QSet<QByteArray> fetched;
    qint64 total = m_IniDownloadSize + m_CommandFilesSize;
    for (const Section* section : {&m_UpdaterSection, &m_ClientSection}) {
        for (const PublishedFile& file : section->files) {
            if (number == 0 && file.relativePath == QLatin1String("update"))
                continue;
            const qint64 state = number == 0 ? Absent : file.fromEarlier.value(number, Absent);
            if (state == Unchanged)
                continue;
            const Download& download = state >= 0 ? file.patches[number] : file.packed;
            const QByteArray identity = download.key.toUtf8() + '\n' + download.sha512;
            if (!fetched.contains(identity))
                total += download.size;
            fetched.insert(identity);
        }
    }
    return total;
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
            total += state == Unchanged ? 0 : state >= 0 ? state : file.packed.size;
        }
        return total;
    };
    for (const Section* section : {&m_ClientSection, &m_UpdaterSection}) {
        qint64 size = 0, packed = 0;
        for (const PublishedFile& file : section->files) {
            QStringList cells{QString::number(file.size), QString::number(file.packed.size)};
            for (int number : earlierNumbers)
                cells.append(cellFor(file.fromEarlier, number));
            rows.append({section->name + QLatin1Char('/') + file.relativePath, cells});
            size += file.size;
            packed += file.packed.size;
        }
        QStringList totals{QString::number(size), QString::number(packed)};
        for (int number : earlierNumbers)
            totals.append(QString::number(sectionDownload(*section, number)));
        rows.append({section->name + QStringLiteral(" total (download)"), totals});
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
    if (m_ReusedContainers > 0)
        printResult(QStringLiteral("Containers reused from versions already in the tree: %1.").arg(m_ReusedContainers));
    if (!m_WholeFiles.isEmpty())
        printResult(QStringLiteral("Without a patch (--accept-whole-files), downloaded whole: %1.")
                        .arg(m_WholeFiles.join(QStringLiteral("; "))));
    printResult(QStringLiteral("Download for a new installation: %1 bytes.").arg(downloadFor(0)));
    for (int number : earlierNumbers) {
        QString note;
        if (!m_ClientSection.earlierNumbers.contains(number))
            note = QStringLiteral(" (client files of version %1 not given: counted in full)").arg(number);
        else if (!m_UpdaterSection.earlierNumbers.contains(number))
            note = QStringLiteral(" (updater files of version %1 not given: counted in full)").arg(number);
        printResult(QStringLiteral("Download for a user of version %1: %2 bytes%3.")
                        .arg(number)
                        .arg(downloadFor(number))
                        .arg(note));
    }
}
