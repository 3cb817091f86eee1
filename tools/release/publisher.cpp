// Publishes one version into an update server tree, from the source folders to the placed, announced folder.
#include "publisher.h"

#include "console.h"
#include "container/container.h"
#include "debugsections.h"
#include "jobrunner.h"
#include "publishini.h"
#include "publishjobs.h"
#include "publishplace.h"
#include "publishreport.h"
#include "signingkey.h"
#include "stopguard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// The exit codes that run returns.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

// Ascending order lets the earlierNumbers lists built in the constructor line up, index by index,
// with the trees that scanEarlier later scans from the same option lists.
QList<EarlierVersion> sortedByNumber(QList<EarlierVersion> list)
{
    std::sort(list.begin(), list.end(),
              [](const EarlierVersion& a, const EarlierVersion& b) { return a.number < b.number; });
    return list;
}

} // namespace

Publisher::Publisher(const PublishOptions& options)
    : m_Options(options), m_Binpatch(BinpatchCommand::locate(options.binpatch))
{
    // Sorting happens before earlierNumbers is filled, so both follow the sorted order.
    m_Options.clientFrom = sortedByNumber(m_Options.clientFrom);
    m_Options.updaterFrom = sortedByNumber(m_Options.updaterFrom);
    m_ClientSection.name = kClientSection;
    m_UpdaterSection.name = kUpdaterSection;
    for (const EarlierVersion& earlier : m_Options.clientFrom)
        m_ClientSection.earlierNumbers.append(earlier.number);
    for (const EarlierVersion& earlier : m_Options.updaterFrom)
        m_UpdaterSection.earlierNumbers.append(earlier.number);
}

QString Publisher::scratchPath(const QString& name) const
{
    return m_Scratch.path() + QLatin1Char('/') + name;
}

// Steps run in a fixed order: scratch and stop guard, sources and key, tree and lock, version
// folder checks, versions answer, planning, jobs, inis, permissions, placement and report. Each
// step returns kExitFailure as soon as it fails.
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
    // Registered before prepare copies any source into the scratch space.
    StopGuard::removeOnStop(m_Scratch.path());
    if (!prepare())
        return kExitFailure;

    DirectoryLock lock;
    if (!prepareTree() || !lock.lock(m_Options.tree, &error)) {
        // An empty error means prepareTree failed and has already printed its own message.
        if (!error.isEmpty())
            printError(error);
        return kExitFailure;
    }
    VersionPlacement placement(m_Options, m_Key);
    const QFileInfo existing(placement.versionFolder());
    // An existing path may be reused only if it is a real directory and passes checkOwnDirectory;
    // a file or a symbolic link is refused.
    if (existing.exists() && (!existing.isDir() || existing.isSymLink())) {
        printError(placement.versionFolder() + QStringLiteral(" exists and is not a version folder"));
        return kExitFailure;
    }
    if (existing.exists() && !checkOwnDirectory(placement.versionFolder(), false, &error)) {
        printError(error);
        return kExitFailure;
    }
    QStringList deleted;
    // These placement calls take no error string, so run prints nothing when they fail.
    if (!placement.readVersionsAnswer())
        return kExitFailure;
    // Deleted paths are found for the client only, and only the client ini gets delete lines.
    if (!checkNameConflicts(m_Options, m_Client, m_ClientFrom, m_Updater, m_UpdaterFrom, &error)
        || !findDeletedPaths(m_Client, m_Options.clientFrom, m_ClientFrom, &deleted, &error)) {
        printError(error);
        return kExitFailure;
    }
    if (!placement.removeStaleStaging() || !placement.makeStaging(&m_Staging))
        return kExitFailure;

    // Every earlier ini that findPublishedContainers reads passes through readPublishedIni, so its
    // signature is checked against m_Key.
    const PublishedContainers published
        = findPublishedContainers(placement.versionsRoot(), placement.versionFolder(),
                                  [this](const QString& folder, const QString& name, ProductIni* ini) {
                                      return readPublishedIni(folder, name, ini);
                                  });
    planSection(m_Client, m_Options.clientFrom, m_ClientFrom, published, &m_ClientSection);
    planSection(m_Updater, m_Options.updaterFrom, m_UpdaterFrom, published, &m_UpdaterSection);
    PublishJobSettings settings;
    settings.binpatch = &m_Binpatch;
    settings.scratch = m_Scratch.path();
    // A job count of zero or less means one job per processor.
    settings.parallel = m_Options.jobs > 0 ? m_Options.jobs : processorCount();
    settings.acceptWholeFiles = m_Options.acceptWholeFiles;
    if (!runPublishJobs(settings, {&m_ClientSection, &m_UpdaterSection}, m_Staging, &error)) {
        printError(error);
        return kExitFailure;
    }

    // Each ini gets its section lines first; the writer's later steps add to them.
    ProductIni clientIni, updaterIni;
    ProductIniWriter writer(m_Staging, m_Scratch.path());
    ProductIniWriter::addDeleteLines(deleted, &clientIni);
    if (!writer.addSection(&m_ClientSection, &clientIni) || !writer.addSection(&m_UpdaterSection, &updaterIni)
        || !writer.addInstallCommands(m_Options, &clientIni, &updaterIni))
        return kExitFailure;
    ProductIniWriter::addExecutables(m_Client, &clientIni);
    ProductIniWriter::addExecutables(m_Updater, &updaterIni);
    ProductIniWriter::addLinksAndFolders(m_Client, &clientIni);
    ProductIniWriter::addLinksAndFolders(m_Updater, &updaterIni);
    // Both inis carry the version being published.
    clientIni.outsideSections.insert(kVersionKey, m_Options.version);
    updaterIni.outsideSections.insert(kVersionKey, m_Options.version);
    if (!writer.writeSigned(kClientIniName, clientIni, m_Key)
        || !writer.writeSigned(kUpdaterIniName, updaterIni, m_Key))
        return kExitFailure;
    // Permissions are set on the whole staging folder before it is placed.
    if (!setPublishedPermissions(m_Staging.path(), &error)) {
        printError(error);
        return kExitFailure;
    }
    // The plain signed bytes of both inis are handed to the placement along with the folder.
    if (!placement.place(&m_Staging, writer.signedIniBytes()))
        return kExitFailure;

    PublishReport report;
    report.options = &m_Options;
    report.client = &m_ClientSection;
    report.updater = &m_UpdaterSection;
    report.versionFolder = placement.versionFolder();
    report.alreadyPublished = placement.alreadyPublished();
    report.iniDownloadSize = writer.iniDownloadSize();
    report.commandFilesSize = writer.commandFilesSize();
    report.reusedContainers = writer.reusedContainers();
    report.wholeFiles = writer.wholeFiles();
    report.print();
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
    const QString sources = scratchPath(QStringLiteral("sources"));
    // The scratch directory is new, so mkdir fails only on a real error. Mode 0700 keeps the
    // copies private to the owner.
    if (::mkdir(QFile::encodeName(sources).constData(), 0700) != 0) {
        printError(QStringLiteral("cannot create the directory %1: %2")
                       .arg(sources, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    if (!scanSourceTree(m_Options.clientDir, &m_Client, &warnings, &error, sources)
        || !scanSourceTree(m_Options.updaterDir, &m_Updater, &warnings, &error, sources)
        || !scanEarlier(m_Options.clientFrom, &m_ClientFrom) || !scanEarlier(m_Options.updaterFrom, &m_UpdaterFrom)) {
        // An empty error means scanEarlier failed and has already printed its message.
        if (!error.isEmpty())
            printError(error);
        return false;
    }
    for (const QString& warning : warnings)
        printWarning(warning);
    warnAboutDebugSections(m_Client);
    warnAboutDebugSections(m_Updater);
    // If both trees are empty, the client folder is the one named.
    if (m_Client.files.isEmpty() || m_Updater.files.isEmpty()) {
        printError(QStringLiteral("%1 holds no files; the updater fails on an empty product ini")
                       .arg(m_Client.files.isEmpty() ? m_Options.clientDir : m_Options.updaterDir));
        return false;
    }
    if (!checkUpdaterInClient(m_Client, m_Updater, m_Options, &error)) {
        printError(error);
        return false;
    }
    const QFileInfo treeInfo(m_Options.tree);
    // When the tree is missing, its parent is created first and then the tree itself as a served
    // directory.
    if (!treeInfo.isDir() && !QDir().mkpath(treeInfo.absolutePath())) {
        printError(QStringLiteral("cannot create the directory ") + treeInfo.absolutePath());
        return false;
    }
    if (!treeInfo.isDir() && !makeServedDirectory(treeInfo.absoluteFilePath(), &error)) {
        printError(error);
        return false;
    }
    // From here on, the tree path is absolute.
    m_Options.tree = QFileInfo(m_Options.tree).absoluteFilePath();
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
    // kVersionsFolder may span several levels. Each level is created and checked in turn: "a/b"
    // gives TREE/a, then TREE/a/b.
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
        // Looks at the staged private copy, not the file in the source folder.
        const qint64 bytes = elfDebugSectionBytes(file.staged);
        if (bytes > 0)
            printWarning(QStringLiteral("%1 carries %2 bytes of debug sections; publish it stripped (objcopy "
                                        "--only-keep-debug, then --strip-debug --add-gnu-debuglink)")
                             .arg(file.path)
                             .arg(bytes));
    }
}

bool Publisher::scanEarlier(const QList<EarlierVersion>& earlier, QList<SourceTree>* trees)
{
    // Stops at the first version that fails, naming its number. Warnings from earlier versions are
    // dropped, and every tree copies into the same sources folder.
    for (const EarlierVersion& version : earlier) {
        SourceTree tree;
        QStringList warnings;
        QString error;
        if (!scanSourceTree(version.dir, &tree, &warnings, &error, scratchPath(QStringLiteral("sources")))) {
            printError(QStringLiteral("version %1: %2").arg(version.number).arg(error));
            return false;
        }
        trees->append(tree);
    }
    return true;
}

bool Publisher::readPublishedIni(const QString& folder, const QString& name, ProductIni* ini)
{
    // A single fixed scratch name is used, so calls must not overlap. The file is removed whether
    // or not the read succeeds.
    const QString plain = scratchPath(QStringLiteral("published.ini"));
    QByteArray bytes, signature;
    QString error;
    EngineErrors engine;
    // The order is: unpack, read at most 64 MiB, read a signature of at most 64 KiB, verify, and
    // only then parse. An unverified ini is never parsed.
    const bool read
        = binpatch::UnpackContainer(QFile::encodeName(folder + QLatin1Char('/') + name + kPackedSuffix).constData(),
                                    QFile::encodeName(plain).constData())
          && readFileLimited(plain, 64 << 20, &bytes, &error)
          && readFileLimited(folder + QLatin1Char('/') + name + kSignatureSuffix, 64 << 10, &signature, &error)
          && m_Key.verify(bytes, signature) && ini->read(plain, &error);
    QFile::remove(plain);
    return read;
}
