/*
 * Turns the downloaded product ini into the update plan: downloads, replacements with a chosen
 * patch, deletions, and pre- and post-install commands. MakeDownloadReplaceListFunc::run builds a
 * Planner, which reads the executables list and counts all lines, then plans one section after
 * another. In each section it first indexes the patch lines by target hash, then plans every other
 * line. One FileChecker hashes installed files, and one TargetSet refuses any target named twice.
 * The lists return by the queued planned signal and reach the task's output in runDone.
 */
#include "makedownloadreplacelisttaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "inidownloadtaskspecification.h"
#include "productinireader.h"
#include "stagedfile.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <vector>

namespace {

const char* const kPatchSuffix = "_patch_";
const QString kFieldSeparator = QStringLiteral("::");
const QString kDirPlaceholder = QStringLiteral("__QC3_DIR__");

struct PatchData {
    QString section;
    QString name;
    QString sha512;
    quint64 size = 0;
    QString targetPath;
    QString oldSha512;
    quint64 oldSize = 0;
};

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

QString invalidLineText(const QString& section)
{
    return QStringLiteral("Warning: product ini contains invalid line in section %1").arg(section);
}

// toULongLong yields 0 for text that is not a number; callers that must tell 0 from bad input pass
// ok.
quint64 numberField(const QString& text, bool* ok = nullptr)
{
    return text.toULongLong(ok);
}

// A path from the signed product ini must stay inside the directory it is joined to.
bool isContainedPath(const QString& path)
{
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return false;
    // Only whole '..' components are refused: 'a/../b' fails, 'a..b/c' passes.
    const QStringList parts = path.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral(".."));
}

// Hashes an installed file once however many patches and checks of its line ask about it; lines
// are planned one after the other, so the last file's value is all there is to keep.
class FileChecker {
public:
    // Returns whether the file at path has the expected SHA-512, compared without regard to case.
    // An unreadable file hashes to empty and never matches.
    bool matches(const QString& path, const QString& expectedSha512)
    {
        // Without a value the file's ".sig" companion is checked instead.
        if (expectedSha512.isEmpty())
            return CheckSigFunc(path, QString()).run();
        // The cache is keyed on the path alone: repeated checks of one file against several
        // patches hash it once.
        if (path != m_Path) {
            m_Path = path;
            m_Sha512 = CheckSigFunc::fileSha512(path);
        }
        return !m_Sha512.isEmpty() && m_Sha512.compare(expectedSha512, Qt::CaseInsensitive) == 0;
    }

private:
    QString m_Path;
    QString m_Sha512;
};

// Each installed path once: 16 bytes of its digest a file instead of the path itself.
class TargetSet {
public:
    bool insert(const QString& path)
    {
        // The digest covers the UTF-16 code units, two bytes each, so 'a/b' hashes 6 bytes; the
        // 16-byte MD5 fills both words of the key.
        const QByteArray digest =
            QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(path.utf16()), path.size() * 2),
                                     QCryptographicHash::Md5);
        Key key;
        memcpy(key.data(), digest.constData(), sizeof(Key));
        return m_Digests.insert(key).second;
    }

private:
    using Key = std::array<quint64, 2>;
    struct Hash {
        size_t operator()(const Key& key) const { return size_t(key[0] ^ (key[1] * 0x9e3779b97f4a7c15ull)); }
    };
    std::unordered_set<Key, Hash> m_Digests;
};

class Planner {
public:
    Planner(const PlanSettings& settings, DownloadReplaceLists* lists, MakeDownloadReplaceListFunc* func)
        : m_Settings(settings), m_Lists(lists), m_Func(func)
    {
    }

    bool run();

private:
    // The patch lines of the section being planned: where each lies in the index, found by its
    // target's hash; the line itself is read again when a file asks for it.
    struct PatchRef {
        uint targetHash;
        int index;
        // Sorted by hash and then by line, so all refs for one target lie together in line order,
        // which findPatch relies on.
        bool operator<(const PatchRef& other) const
        {
            return targetHash != other.targetHash ? targetHash < other.targetHash : index < other.index;
        }
    };

    bool readPatch(int index, PatchData* patch);
    bool planSection(int group);
    bool planFile(const QString& key, const QString& value);
    bool findPatch(const QString& local, const QString& targetPath, PatchData* found);
    void planDelete(const QString& key, const QString& value);
    bool planCommand(const QString& section, const QString& key, const QStringList& value);
    bool copyCurrentUpdaterFile(const QString& local, const QString& relative);
    void step()
    {
        ++m_Count;
        // m_Total is at least 1 here, since run stops before planning when the ini counts no
        // lines.
        emit m_Func->progress(double(m_Count) / double(m_Total));
    }

    const PlanSettings& m_Settings;
    DownloadReplaceLists* m_Lists;
    MakeDownloadReplaceListFunc* m_Func;
    ProductIniReader m_Ini;
    FileChecker m_Checker;
    TargetSet m_Targets;
    QSet<QString> m_Executables;
    int m_Group = 0;
    QString m_Section;
    std::vector<PatchRef> m_Patches;
    qint64 m_Total = 0;
    qint64 m_Count = 0;
};

// Returns false on an unreadable ini, an ini without lines, or the first section that fails; what
// was planned so far stays in the lists.
bool Planner::run()
{
    const QString prodIni = QDir(m_Settings.tempDir).filePath(IniDownloadTaskSpecification::productIniName(m_Settings.clientUpdate));
    qDebug() << "prodIni" << prodIni;
    emit m_Func->message(QStringLiteral("Compiling download and replace list for ") +
                         (m_Settings.clientUpdate ? QStringLiteral("client") : QStringLiteral("updater")));
    if (!m_Ini.open(prodIni)) {
        // A file that is missing or unreadable has no files; one that is readable says what is wrong.
        if (QFileInfo(prodIni).isReadable()) {
            emit m_Func->message(QStringLiteral("Could not read the product ini: %1").arg(m_Ini.errorString()));
            return false;
        }
    }
    ProductIniReader::Entry entry;
    // Outside any section, where every reader of the format looks for no file.
    if (m_Ini.rootEntry(QStringLiteral("executables"), &entry)) {
        // Cleaned, so an entry './bin/tool' matches the target 'bin/tool' that planFile cleans the
        // same way.
        for (const QString& path : m_Ini.valueList(entry))
            m_Executables.insert(QDir::cleanPath(path));
    }
    for (int group = 0; group < m_Ini.groups().size(); ++group)
        m_Total += m_Ini.keyCount(group);
    if (m_Total == 0) {
        emit m_Func->message(QStringLiteral("No files in product ini"));
        return false;
    }
    for (int group = 0; group < m_Ini.groups().size(); ++group) {
        if (!planSection(group))
            return false;
    }
    return true;
}

bool Planner::readPatch(int index, PatchData* patch)
{
    const ProductIniReader::Entry entry = m_Ini.entry(m_Group, index);
    const QString key = m_Ini.key(entry);
    const QStringList fields = m_Ini.valueString(entry).split(kFieldSeparator);
    // A patch value has five fields: new hash, new size, old hash, old size, and target path. The
    // key is the patch's download name. Both paths must stay inside their folder.
    if (fields.size() != 5 || !isContainedPath(key) || !isContainedPath(fields[4]))
        return false;
    *patch = PatchData{m_Section, key, fields[0], numberField(fields[1]), fields[4], fields[2], numberField(fields[3])};
    return true;
}

bool Planner::planSection(int group)
{
    m_Group = group;
    m_Section = m_Ini.groups().at(group);
    const int count = m_Ini.keyCount(group);

    // Patches serve only the file lines of their own section.
    m_Patches.clear();
    // All patch lines are indexed before any file line is planned, so a file line can use a patch
    // written after it.
    for (int i = 0; i < count; ++i) {
        if (!m_Ini.keyEndsWith(m_Ini.entry(group, i), kPatchSuffix))
            continue;
        PatchData patch;
        if (!readPatch(i, &patch)) {
            // One bad patch line fails the whole plan, whereas a bad file line only draws a
            // warning.
            emit m_Func->message(invalidLineText(m_Section));
            return false;
        }
        qDebug() << "ADD PATCH" << patch.targetPath << patch.name << patch.sha512 << patch.size << patch.oldSha512
                 << patch.oldSize;
        m_Patches.push_back(PatchRef{qHash(patch.targetPath), i});
    }
    std::sort(m_Patches.begin(), m_Patches.end());

    // The section decides how each line is read: 'delete' lines as a number, install sections as
    // lists, every other section as file lines.
    const bool install = m_Section == QLatin1String("preinstall") || m_Section == QLatin1String("postinstall");
    for (int i = 0; i < count; ++i) {
        const ProductIniReader::Entry entry = m_Ini.entry(group, i);
        if (m_Ini.keyEndsWith(entry, kPatchSuffix))
            continue;
        const QString key = m_Ini.key(entry);
        bool ok = true;
        if (m_Section == QLatin1String("delete"))
            planDelete(key, m_Ini.valueString(entry));
        else if (install)
            ok = planCommand(m_Section, key, m_Ini.valueList(entry));
        else
            ok = planFile(key, m_Ini.valueString(entry));
        if (!ok)
            return false;
    }
    return true;
}

// The patch whose old hash the installed file has; of several, the one whose name sorts last.
bool Planner::findPatch(const QString& local, const QString& targetPath, PatchData* found)
{
    const uint hash = qHash(targetPath);
    auto it = std::upper_bound(m_Patches.begin(), m_Patches.end(), PatchRef{hash, std::numeric_limits<int>::max()});
    while (it != m_Patches.begin() && (it - 1)->targetHash == hash) {
        --it;
        PatchData patch;
        // Equal hashes can come from different targets, so the re-read line must name the same
        // target path.
        if (!readPatch(it->index, &patch) || patch.targetPath != targetPath)
            continue;
        const bool match = m_Checker.matches(local, patch.oldSha512);
        qDebug() << "Check Sig" << local << patch.oldSha512 << "=>" << boolText(match);
        if (match) {
            *found = patch;
            return true;
        }
    }
    return false;
}

bool Planner::planFile(const QString& key, const QString& value)
{
    step();
    // Two fields describe a plain file (hash and size of the download); five a packed one, adding
    // the unpacked hash, the unpacked size, and the target path.
    const QStringList fields = value.split(kFieldSeparator);
    if ((fields.size() != 2 && fields.size() != 5) || !isContainedPath(key) ||
        (fields.size() == 5 && !isContainedPath(fields[4]))) {
        emit m_Func->message(invalidLineText(m_Section));
        // An invalid file line is skipped with a warning, and planning goes on.
        return true;
    }
    DownloadData download{m_Section, key, fields[0], numberField(fields[1]), QString(), false};
    ReplaceData replace{m_Section, key, QString(), 0, QString(), QString()};
    if (fields.size() == 5) {
        replace.fileSha512 = fields[2];
        bool sized = false;
        replace.fileSize = numberField(fields[3], &sized);
        replace.targetPath = fields[4];
        // The signed size bounds the unpack; without it nothing would.
        if (!sized) {
            emit m_Func->message(invalidLineText(m_Section));
            return true;
        }
    }
    const QString relative = relativeTargetPath(replace, QString());
    // Two writers of one path would race, and the rollback of one could take the other's original.
    const QString target = QDir::cleanPath(relative);
    // TargetSet compares digests, so two different paths sharing all 16 bytes would also be
    // refused as a repeat.
    if (!m_Targets.insert(target)) {
        emit m_Func->message(QStringLiteral("Product ini names '%1' more than once").arg(target));
        return false;
    }
    replace.executable = m_Executables.contains(target);
    const QString local = m_Settings.installDir + QLatin1Char('/') + relative;
    const bool exists = QFileInfo::exists(local);
    qDebug() << "CHECK PATCH" << replace.targetPath << boolText(exists);

    PatchData patch;
    // A patch is looked for only when a packed entry's installed file exists; it then replaces the
    // full download with the patch's name, hash, and size.
    const bool patched = exists && !replace.targetPath.isEmpty() && findPatch(local, replace.targetPath, &patch);
    if (patched) {
        qDebug() << "Found patch for" << patch.name << local;
        replace.patchName = patch.name;
        download.name = patch.name;
        download.sha512 = patch.sha512;
        download.size = patch.size;
    }
    // The installed file already has the wanted content: for a plain line the download's hash, for
    // a packed line the unpacked hash. A client update then plans nothing. An updater update
    // copies the file into the temporary tree, where the new updater is assembled.
    if (exists && !patched &&
        m_Checker.matches(local, replace.targetPath.isEmpty() ? download.sha512 : replace.fileSha512)) {
        return m_Settings.clientUpdate || copyCurrentUpdaterFile(local, relative);
    }

    download.installedPath = relative;
    download.patch = patched;
    // The replacement is planned before the leftover check, so a file already downloaded is still
    // installed.
    m_Lists->replaces.append(replace);
    const QString downloaded = m_Settings.tempDir + QLatin1Char('/') + download.name;
    if (QFileInfo::exists(downloaded) && m_Checker.matches(downloaded, download.sha512))
        return true; // left by an earlier, interrupted update
    m_Lists->downloads.append(download);
    qDebug() << "Queueing download:" << key;
    return true;
}

bool Planner::copyCurrentUpdaterFile(const QString& local, const QString& relative)
{
    const QString destination = m_Settings.tempDir + QLatin1Char('/') + relative;
    // Copied by an earlier run of this session: copies are renamed into place, so it is whole.
    if (QFileInfo::exists(destination))
        return true;
    QDir().mkpath(QFileInfo(destination).absolutePath());
    // The new updater is assembled from these copies: one that fails (a full disk) fails the plan.
    const QString failure = StagedFile::copyIntoPlace(local, destination, StagedFile::replacementMode(local, 0644));
    qDebug() << "Copying updater files:" << local << "to" << destination << failure;
    if (failure.isEmpty())
        return true;
    emit m_Func->message(QStringLiteral("Could not copy '%1' to '%2': %3").arg(local, destination, failure));
    return false;
}

void Planner::planDelete(const QString& key, const QString& value)
{
    step();
    if (!isContainedPath(key)) {
        emit m_Func->message(invalidLineText(QStringLiteral("delete")));
        return;
    }
    const QFileInfo path(m_Settings.installDir + QLatin1Char('/') + key);
    // Only paths that exist, or dangling links, are planned; deleting a missing path needs no
    // step.
    if (!path.exists() && !path.isSymLink())
        return;
    const int v = value.toInt(); // not a number counts as 0
    // Only values below 10, including negatives and non-numbers, and exactly 12 become deletions,
    // and the flag is set for 2 alone. '12' is planned with the flag false; '11' is skipped.
    if (v < 10 || v == 12)
        m_Lists->deletes.append(DeleteData{key, v == 2});
}

bool Planner::planCommand(const QString& section, const QString& key, const QStringList& value)
{
    qDebug() << "prepostinstall cmd" << key << "v" << value;
    if (value.isEmpty())
        return true;
    if (!isContainedPath(key)) {
        emit m_Func->message(invalidLineText(section));
        return false;
    }
    // The value's items are, in order: the OS list, the arguments, and an optional 'optional'
    // flag; each list is split on '::'.
    const QStringList osList = value[0].split(kFieldSeparator);
    // An empty second item means no arguments, not one empty argument.
    QStringList arguments =
        value.size() >= 2 && !value[1].isEmpty() ? value[1].split(kFieldSeparator) : QStringList();
    const QString flag = value.size() >= 3 ? value[2] : QString();
    const bool optional = flag == QLatin1String("optional");
    qDebug() << "--->" << key << "os list" << osList << "args" << arguments << "required"
             << (optional ? "false" : "true");
    for (QString& argument : arguments)
        argument.replace(kDirPlaceholder, m_Settings.installDir);
    qDebug() << "replaced args: " << arguments;
    QList<InstallCommandData>& commands =
        section == QLatin1String("preinstall") ? m_Lists->preInstalls : m_Lists->postInstalls;
    // Each OS item whose code is 3 appends its own copy, so an item listed twice adds the command
    // twice, and a list naming none adds nothing.
    for (const QString& os : osList) {
        if (osCodeFromName(os) == 3)
            commands.append(InstallCommandData{key, arguments, !optional});
    }
    return true;
}

} // namespace

int osCodeFromName(const QString& name)
{
    // Case is ignored, and codes are the table position plus one: 'Linux64' gives 4, an unknown
    // name 0.
    static const char* const names[] = {"win32", "win64", "linux32", "linux64", "mac"};
    const QString lower = name.toLower();
    for (int i = 0; i < 5; ++i) {
        if (lower == QLatin1String(names[i]))
            return i + 1;
    }
    return 0;
}

QString relativeTargetPath(const ReplaceData& data, const QString& prefix)
{
    const QString base = data.targetPath.isEmpty() ? data.name : data.targetPath;
    if (prefix.isEmpty())
        return base;
    // The prefix goes before the file name only: base 'lib/a.so' with prefix 'x_' gives
    // 'lib/x_a.so', and 'a' gives 'x_a'.
    const int slash = base.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return prefix + base;
    return base.left(slash) + QLatin1Char('/') + prefix + base.mid(slash + 1);
}

PlanSettings PlanSettings::of(const Configuration& configuration)
{
    return PlanSettings{configuration.m_TempDir, configuration.m_InstallDir, configuration.m_ClientUpdate};
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(const PlanSettings& settings) : m_Settings(settings)
{
}

bool MakeDownloadReplaceListFunc::run()
{
    // Cleared first, so a second run does not append to the lists of the first.
    m_Lists = DownloadReplaceLists();
    const bool ok = Planner(m_Settings, &m_Lists, this).run();
    if (ok)
        emit planned(m_Lists);
    return ok;
}

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(Configuration* configuration,
                                                                                   DownloadReplaceLists* output,
                                                                                   QObject* parent, double weight)
    : ASyncTaskSpecification(parent, weight), m_Configuration(configuration), m_Output(output)
{
    // A queued signal needs its argument type registered with Qt's metatype system to carry
    // DownloadReplaceLists between threads.
    qRegisterMetaType<DownloadReplaceLists>();
}

ASyncFunc* MakeDownloadReplaceListTaskSpecification::createFunc()
{
    auto* func = new MakeDownloadReplaceListFunc(PlanSettings::of(*m_Configuration));
    // Queued like the result that follows it, which drops what belongs to a run reset since.
    connect(
        func, &MakeDownloadReplaceListFunc::planned, this,
        [this](const DownloadReplaceLists& lists) {
            if (m_State == Running)
                m_Planned = lists;
        },
        Qt::QueuedConnection);
    return func;
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    // Only here is the output written, on the task's thread. A failed plan, or a plan arriving
    // once the task is no longer running, leaves the previous output as it was.
    if (ok && m_State == Running)
        *m_Output = m_Planned;
    ASyncTaskSpecification::runDone(ok);
}
