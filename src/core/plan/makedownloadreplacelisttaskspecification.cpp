#include "makedownloadreplacelisttaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "inidownloadtaskspecification.h"
#include "stagedfile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMultiMap>
#include <QSet>
#include <QSettings>

#include <algorithm>

namespace {

const QString kPatchSuffix = QStringLiteral("_patch_");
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

quint64 numberField(const QString& text, bool* ok = nullptr)
{
    return text.toULongLong(ok);
}

// A path from the signed product ini must stay inside the directory it is joined to.
bool isContainedPath(const QString& path)
{
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral(".."));
}

// Hashes each installed file at most once, however many patches and checks ask about it.
class FileChecker {
public:
    bool matches(const QString& path, const QString& expectedSha512)
    {
        // Without a value the file's ".sig" companion is checked instead.
        if (expectedSha512.isEmpty())
            return CheckSigFunc(path, QString()).run();
        auto cached = m_Hashes.constFind(path);
        if (cached == m_Hashes.constEnd())
            cached = m_Hashes.insert(path, CheckSigFunc::fileSha512(path));
        return !cached->isEmpty() && cached->compare(expectedSha512, Qt::CaseInsensitive) == 0;
    }

private:
    QHash<QString, QString> m_Hashes;
};

class Planner {
public:
    Planner(const PlanSettings& settings, DownloadReplaceLists* lists, MakeDownloadReplaceListFunc* func)
        : m_Settings(settings), m_Lists(lists), m_Func(func)
    {
    }

    bool run();

private:
    bool planSection(QSettings& ini, const QString& section);
    bool planFile(const QString& section, const QString& key, const QString& value,
                  const QMultiMap<QString, PatchData>& patches);
    void planDelete(const QString& key, const QString& value);
    bool planCommand(const QString& section, const QString& key, const QStringList& value);
    bool copyCurrentUpdaterFile(const QString& local, const QString& relative);
    void step()
    {
        ++m_Count;
        emit m_Func->progress(double(m_Count) / double(m_Total));
    }

    const PlanSettings& m_Settings;
    DownloadReplaceLists* m_Lists;
    MakeDownloadReplaceListFunc* m_Func;
    FileChecker m_Checker;
    QSet<QString> m_Targets;
    QSet<QString> m_Executables;
    int m_Total = 0;
    int m_Count = 0;
};

bool Planner::run()
{
    const QString prodIni = QDir(m_Settings.tempDir).filePath(IniDownloadTaskSpecification::productIniName(m_Settings.clientUpdate));
    qDebug() << "prodIni" << prodIni;
    emit m_Func->message(QStringLiteral("Compiling download and replace list for ") +
                         (m_Settings.clientUpdate ? QStringLiteral("client") : QStringLiteral("updater")));
    QSettings ini(prodIni, QSettings::IniFormat);
    // Outside any section, where every reader of the format looks for no file.
    for (const QString& path : ini.value(QStringLiteral("executables")).toStringList())
        m_Executables.insert(QDir::cleanPath(path));
    // The reader lists sections in ascending order; sorting again keeps that whatever its source.
    QStringList sections = ini.childGroups();
    std::sort(sections.begin(), sections.end());
    for (const QString& section : qAsConst(sections)) {
        ini.beginGroup(section);
        m_Total += ini.allKeys().size();
        ini.endGroup();
    }
    if (m_Total == 0) {
        emit m_Func->message(QStringLiteral("No files in product ini"));
        return false;
    }
    for (const QString& section : qAsConst(sections)) {
        if (!planSection(ini, section))
            return false;
    }
    return true;
}

bool Planner::planSection(QSettings& ini, const QString& section)
{
    ini.beginGroup(section);
    QStringList keys = ini.allKeys();
    std::sort(keys.begin(), keys.end());
    QStringList patchKeys;
    QStringList fileKeys;
    for (const QString& key : qAsConst(keys))
        (key.endsWith(kPatchSuffix) ? patchKeys : fileKeys) << key;
    keys = fileKeys;

    // Patches serve only the file lines of their own section; keyed by target, in reading order.
    QMultiMap<QString, PatchData> patches;
    for (const QString& key : qAsConst(patchKeys)) {
        const QStringList fields = ini.value(key).toString().split(kFieldSeparator);
        if (fields.size() != 5 || !isContainedPath(key) || !isContainedPath(fields[4])) {
            emit m_Func->message(invalidLineText(section));
            ini.endGroup();
            return false;
        }
        PatchData patch{section,   key, fields[0], numberField(fields[1]), fields[4], fields[2],
                        numberField(fields[3])};
        qDebug() << "ADD PATCH" << patch.targetPath << patch.name << patch.sha512 << patch.size << patch.oldSha512
                 << patch.oldSize;
        patches.insert(patch.targetPath, patch);
    }

    bool ok = true;
    const bool install = section == QLatin1String("preinstall") || section == QLatin1String("postinstall");
    for (const QString& key : qAsConst(keys)) {
        if (section == QLatin1String("delete"))
            planDelete(key, ini.value(key).toString());
        else if (install)
            ok = planCommand(section, key, ini.value(key).toStringList()) && ok;
        else
            ok = planFile(section, key, ini.value(key).toString(), patches);
        if (!ok)
            break;
    }
    ini.endGroup();
    return ok;
}

bool Planner::planFile(const QString& section, const QString& key, const QString& value,
                       const QMultiMap<QString, PatchData>& patches)
{
    step();
    const QStringList fields = value.split(kFieldSeparator);
    if ((fields.size() != 2 && fields.size() != 5) || !isContainedPath(key) ||
        (fields.size() == 5 && !isContainedPath(fields[4]))) {
        emit m_Func->message(invalidLineText(section));
        return true;
    }
    DownloadData download{section, key, fields[0], numberField(fields[1]), QString(), false};
    ReplaceData replace{section, key, QString(), 0, QString(), QString()};
    if (fields.size() == 5) {
        replace.fileSha512 = fields[2];
        bool sized = false;
        replace.fileSize = numberField(fields[3], &sized);
        replace.targetPath = fields[4];
        // The signed size bounds the unpack; without it nothing would.
        if (!sized) {
            emit m_Func->message(invalidLineText(section));
            return true;
        }
    }
    const QString relative = relativeTargetPath(replace, QString());
    // Two writers of one path would race, and the rollback of one could take the other's original.
    const QString target = QDir::cleanPath(relative);
    if (m_Targets.contains(target)) {
        emit m_Func->message(QStringLiteral("Product ini names '%1' more than once").arg(target));
        return false;
    }
    m_Targets.insert(target);
    replace.executable = m_Executables.contains(target);
    const QString local = m_Settings.installDir + QLatin1Char('/') + relative;
    const bool exists = QFileInfo::exists(local);
    const bool hasPatches = patches.contains(replace.targetPath);
    qDebug() << "CHECK PATCH" << replace.targetPath << boolText(exists) << boolText(hasPatches);

    bool patched = false;
    if (exists && !replace.targetPath.isEmpty() && hasPatches) {
        // The patch read last is tried first.
        QList<PatchData> candidates = patches.values(replace.targetPath);
        std::sort(candidates.begin(), candidates.end(),
                  [](const PatchData& a, const PatchData& b) { return a.name > b.name; });
        for (const PatchData& patch : qAsConst(candidates)) {
            const bool match = m_Checker.matches(local, patch.oldSha512);
            qDebug() << "Check Sig" << local << patch.oldSha512 << "=>" << boolText(match);
            if (!match)
                continue;
            qDebug() << "Found patch for" << patch.name << local;
            replace.patchName = patch.name;
            download.name = patch.name;
            download.sha512 = patch.sha512;
            download.size = patch.size;
            patched = true;
            break;
        }
    }
    if (exists && !patched &&
        m_Checker.matches(local, replace.targetPath.isEmpty() ? download.sha512 : replace.fileSha512)) {
        return m_Settings.clientUpdate || copyCurrentUpdaterFile(local, relative);
    }

    download.installedPath = relative;
    download.patch = patched;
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
    if (!path.exists() && !path.isSymLink())
        return;
    const int v = value.toInt(); // not a number counts as 0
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
    for (const QString& os : osList) {
        if (osCodeFromName(os) == 3)
            commands.append(InstallCommandData{key, arguments, !optional});
    }
    return true;
}

} // namespace

int osCodeFromName(const QString& name)
{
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
    if (ok && m_State == Running)
        *m_Output = m_Planned;
    ASyncTaskSpecification::runDone(ok);
}
