/*
 * Gathers what an update run needs: the channel and its URL from update.ini, the client type and
 * version from the command line or a version query, the installation, a private temporary folder
 * and the network settings. parseCommandLineOptions is the entry point. It reads the channel
 * first, so an alpha revision from update.ini wins over any version given later, because
 * setVersionNumber keeps a number already set. When no version is known, the query runs
 * asynchronously and ready(), fatalError() or versionQueryFailed() reports the outcome. m_Ready
 * tells whether the version was settled without waiting.
 */
#include "configuration.h"

#include <algorithm>

#include "updatechecker.h"
#include "updateinidata.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>

#include <sys/stat.h>

#include <cerrno>

namespace {

const QString kClientUpdateOption = QStringLiteral("--clientupdate");
const QString kNoUserOption = QStringLiteral("--nouser");
// A "#" in the version-string position leaves m_VersionString as it is.
const QString kNoVersionString = QStringLiteral("#");
const QString kIniName = QStringLiteral("update.ini");
// The sequential names quillcast_temp_0 to quillcast_temp_999 are tried first, then 64 random
// ones.
const int kTempDirCandidates = 1000;
const int kRandomTempDirCandidates = 64;
const int kDefaultStreams = 6;
// The command time limit is read in seconds and capped at one day; a value out of range falls back
// to 600.
const int kDefaultCommandTimeLimitS = 600;
const int kMaxCommandTimeLimitS = 24 * 3600;

QString withTrailingSlash(QString url)
{
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url;
}

} // namespace

// One URL per process, rewritten by each getUpdateChannel call.
QString Configuration::s_UpdateUrl;

Configuration::Configuration() : QObject(nullptr)
{
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

// Three forms: "--clientupdate" or "--nouser" followed by an optional type, version and version
// string; exactly two plain arguments taken as type and version; and anything else, which uses the
// defaults. For "update --clientupdate client_linux_x86 42 4.2" the type is client_linux_x86, the
// number 42 and the string 4.2.
bool Configuration::parseCommandLineOptions(const QStringList& args)
{
    qDebug() << "parseCommandLineOptions" << args;
    const QString first = args.size() > 1 ? args[1] : QString();
    const bool optionGiven = first == kClientUpdateOption || first == kNoUserOption;
    m_ClientUpdate = first == kClientUpdateOption;
    getUpdateChannel();

    if (optionGiven) {
        qDebug() << "CLIENTUPDATE" << (m_ClientUpdate ? "true" : "false");
        // This runs only when both a type and a version follow the option; a type alone is ignored
        // and the default type is used.
        if (args.size() > 3 && !parseClientArguments(args, 2))
            return false;
        if (args.size() > 4 && args[4] != kNoVersionString)
            m_VersionString = args[4];
        getDefaultParameters();
        // m_VersionNr is nonzero here only from the command line or an alpha revno; otherwise
        // getDefaultParameters has started a query, and ready() reports its result later.
        m_Ready = m_VersionNr != 0;
        logDeliberateDowngrade();
        return true;
    }
    // parseClientArguments succeeds only with a version of at least 1, or with one already set
    // from update.ini, so m_Ready can be set unconditionally.
    if (args.size() == 3) {
        if (!parseClientArguments(args, 1))
            return false;
        m_Ready = true;
        logDeliberateDowngrade();
        return true;
    }
    qDebug() << "Empty cmdline params";
    getDefaultParameters();
    m_Ready = m_VersionNr != 0;
    return true;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    // update.ini is looked for first in the configuration folder, then beside the executable; the
    // first file found alone decides the channel.
    QString iniPath = configDir() + kIniName;
    bool found = QFileInfo::exists(iniPath);
    qDebug() << "Update ini check #1 in CONFIG" << iniPath << (found ? "true" : "false");
    if (found) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        iniPath = QCoreApplication::applicationDirPath() + QLatin1Char('/') + kIniName;
        found = QFileInfo::exists(iniPath);
        qDebug() << "Update ini check #2 in INSTALL" << iniPath << (found ? "true" : "false");
        if (found)
            qDebug() << "Found INSTALL/update.ini";
    }
    if (!found) {
        m_Channel = 0;
        m_VersionNr = 0;
        s_UpdateUrl = defaultUpdateUrl();
        qDebug() << "No update.ini found, using stable channel, URL =" << s_UpdateUrl;
        return;
    }

    QSettings ini(iniPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Channel"));
    const QString alpha = ini.value(QStringLiteral("alpha")).toString();
    // Either "beta" or "Beta" set to true selects beta; a non-empty alpha takes precedence over
    // both.
    bool beta = ini.value(QStringLiteral("beta"), false).toBool();
    if (!beta)
        beta = ini.value(QStringLiteral("Beta"), false).toBool();

    if (!alpha.isEmpty()) {
        m_Channel = 2;
        // A negative or missing alphaRevno becomes 0, which leaves the version to the query; a
        // positive one fixes the version for the run.
        m_VersionNr = std::max(0, ini.value(QStringLiteral("alphaRevno")).toInt());
        // The alpha value itself is the URL, while beta and stable share the default URL and
        // differ only in the channel index.
        s_UpdateUrl = withTrailingSlash(alpha);
        qDebug() << "Alpha channel detected, URL =" << s_UpdateUrl;
        return;
    }
    m_Channel = beta ? 1 : 0;
    m_VersionNr = 0;
    s_UpdateUrl = defaultUpdateUrl();
    qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << s_UpdateUrl;
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_ClientType;
    if (m_ClientType.isEmpty())
        m_ClientType = defaultClientType(m_ClientUpdate);
    qDebug() << "clientType" << m_ClientType;
    // A query runs only when no version is known yet. Its answer arrives later in
    // on_updateAvailable, and update_refused is passed on as fatalError.
    if (m_VersionNr == 0) {
        // The query goes through the proxy the downloads use.
        readNetworkSettings();
        auto* checker = new UpdateChecker(this);
        checker->setProxySetting(m_Proxy);
        connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable);
        connect(checker, &UpdateChecker::update_refused, this, &Configuration::fatalError);
        checker->checkForUpdate();
    }
    // Always true, because a failed query is reported by signal.
    return true;
}

bool Configuration::parseClientArguments(const QStringList& args, int index)
{
    // Each missing case emits fatalError before returning false, so callers only need to pass the
    // false on.
    if (index >= args.size()) {
        emit fatalError(QStringLiteral("No client type specified"));
        return false;
    }
    m_ClientType = args[index];
    if (index + 1 >= args.size()) {
        emit fatalError(QStringLiteral("No client version specified"));
        return false;
    }
    return setVersionNumber(args[index + 1], QObject::tr("Invalid version nr (%1)"));
}

bool Configuration::setVersionNumber(const QString& text, const QString& errorFormat)
{
    // A version already set, from an alpha revno or an earlier call, is kept, and the text is not
    // even checked.
    if (m_VersionNr != 0)
        return true;
    bool ok = false;
    // Parsed strictly in base 10: "0x10" fails and "012" gives 12.
    const int number = text.toInt(&ok, 10);
    // Version numbers count from 1; 0 means unknown and anything below is no version at all.
    if (!ok || number < 1) {
        m_VersionNr = 0;
        emit fatalError(errorFormat.arg(text));
        return false;
    }
    m_VersionNr = number;
    return true;
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    qDebug() << "on_updateAvailable" << versions;
    // An empty answer is reported as a failed query, apart from an answer that holds a bad
    // version.
    if (versions.isEmpty()) {
        emit versionQueryFailed();
        return;
    }
    // Channels 0, 1 and 2 pick "stable", "beta" and "alpha" from the answer; first is the number,
    // second the display string.
    const QPair<QString, QString> version = channelVersion(versions, m_Channel);
    qDebug() << "Received version from remote server:" << version;
    if (version.first.isEmpty()) {
        emit fatalError(QObject::tr("Update server returned no version"));
        return;
    }
    if (setVersionNumber(version.first, QObject::tr("Update server returned invalid version nr (%1)"))) {
        // Whoever answers the query could otherwise lead the installation back to a release with
        // known holes; an administrator still can, by naming the version.
        const int installed = UpdateIniData::installedVersion();
        // With an installed version of 120 and an offered 118 the run stops here, and m_VersionNr
        // returns to 0, so the run never becomes ready.
        if (m_VersionNr < installed) {
            qDebug() << "Refusing version" << m_VersionNr << "below the installed version" << installed;
            emit fatalError(QObject::tr("The update server offers version %1, older than the installed version %2; "
                                        "the installation is left as it is.")
                                .arg(m_VersionNr)
                                .arg(installed));
            m_VersionNr = 0;
            return;
        }
        m_VersionString = version.second;
        m_Ready = true;
        emit ready();
    }
}

void Configuration::logDeliberateDowngrade() const
{
    // Step two and an unknown version skip the comparison, because an installed value of 0 never
    // exceeds the version. This only logs and never refuses.
    const int installed = m_ClientUpdate || m_VersionNr == 0 ? 0 : UpdateIniData::installedVersion();
    if (m_VersionNr < installed)
        qDebug() << "Installing version" << m_VersionNr << "below the installed version" << installed
                 << "as the command line asks: a deliberate downgrade";
}

bool Configuration::initalizeStart(const QString& tempDir, const QString& installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    // Step two learns the installation from its session record only; step one updates its own.
    const QString installation =
        !installDir.isEmpty() || m_ClientUpdate ? installDir : QCoreApplication::applicationDirPath();
    QString reason;
    // Only step two requires an "update" file inside the installation.
    if (!checkInstallationDir(installation, m_ClientUpdate, &reason)) {
        emit fatalError(QStringLiteral("Cannot update the installation '%1': %2").arg(installation, reason));
        return false;
    }
    // A temp folder passed in is used as it is, unchecked; only a new one is created here.
    if (!tempDir.isEmpty())
        m_TempDir = tempDir;
    else if (!createTempDir())
        return false;
    // m_InstallDir is set only after both the installation check and the temp folder step succeed.
    m_InstallDir = installation;
    return true;
}

bool Configuration::checkInstallationDir(const QString& path, bool holdsUpdater, QString* reason)
{
    // Empty and relative paths are refused, and so is the root after cleaning, which makes "/./"
    // count as "/".
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || QDir::cleanPath(path) == QLatin1String("/")) {
        *reason = QStringLiteral("not an absolute directory path");
        return false;
    }
    struct stat st;
    // stat follows links, so a link to a folder is accepted as the installation; the updater
    // inside is checked with lstat, so it must be a regular file, not a link.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *reason = QStringLiteral("no such directory");
        return false;
    }
    // An installation always holds a runnable updater; a folder without one is not an installation.
    if (holdsUpdater && (::lstat(QFile::encodeName(path + QStringLiteral("/update")).constData(), &st) != 0 ||
                         !S_ISREG(st.st_mode))) {
        *reason = QStringLiteral("it holds no updater");
        return false;
    }
    return true;
}

bool Configuration::createTempDir()
{
    const QString temp = QDir::tempPath();
    if (temp.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError(QStringLiteral("Unable to get temp directory."));
        return false;
    }
    const QString base = withTrailingSlash(temp) + QStringLiteral("quillcast_temp_");
    // The result of mkpath is not checked; a missing temp folder shows up as the mkdir failures
    // below.
    QDir().mkpath(temp);
    // The low numbers first, as always; names another account took are skipped, and since anyone
    // may take all of those, random numbers after them.
    for (int i = 0; i < kTempDirCandidates + kRandomTempDirCandidates; ++i) {
        const quint32 number = i < kTempDirCandidates
                                   ? quint32(i)
                                   : QRandomGenerator::system()->bounded(quint32(kTempDirCandidates), 1u << 31);
        const QString candidate = base + QString::number(number);
        // Owner-only from the first moment: verified downloads wait here before they are installed.
        // mkdir fails on any existing name, a link included.
        if (::mkdir(QFile::encodeName(candidate).constData(), S_IRWXU) == 0) {
            m_TempDir = candidate;
            return true;
        }
        // Any error other than an existing name, such as a missing permission or a full disk, ends
        // the search at once.
        if (errno != EEXIST)
            break;
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError(QStringLiteral("Unable to create temp directory."));
    return false;
}

void Configuration::readNetworkSettings()
{
    // Network settings come only from the update.ini beside the executable, even when the channel
    // came from the configuration folder's copy.
    QSettings ini(QCoreApplication::applicationDirPath() + QLatin1Char('/') + kIniName, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("update"));
    m_Proxy = ini.value(QStringLiteral("proxy")).toString();
    m_Streams = ini.value(QStringLiteral("streams"), kDefaultStreams).toInt();
    // Zero, negative or non-numeric streams fall back to 6.
    if (m_Streams <= 0)
        m_Streams = kDefaultStreams;
    const int seconds = ini.value(QStringLiteral("commandtimeout"), kDefaultCommandTimeLimitS).toInt();
    // A commandtimeout of 30 gives 30000 ms; 0 or 90000 gives 600000 ms.
    m_CommandTimeLimitMs = (seconds > 0 && seconds <= kMaxCommandTimeLimitS ? seconds : kDefaultCommandTimeLimitS) * 1000;
}

QString Configuration::configDir()
{
    // QC3_CONFIG_DIR replaces ~/.qc3client/, with a separator appended when it is missing.
    const QString fromEnvironment = qEnvironmentVariable("QC3_CONFIG_DIR");
    if (!fromEnvironment.isEmpty()) {
        const QString separator = QDir::separator();
        return fromEnvironment.endsWith(separator) ? fromEnvironment : fromEnvironment + separator;
    }
    return QDir::homePath() + QStringLiteral("/.qc3client/");
}

QString Configuration::defaultClientType(bool clientUpdate)
{
    // Gives "client_linux_x86" in step two and "update_linux_x86" otherwise.
    return (clientUpdate ? QStringLiteral("client") : QStringLiteral("update")) + QStringLiteral("_linux_x86");
}

QString Configuration::runScriptName()
{
    return QStringLiteral("qc3client_runscript.sh");
}

QString Configuration::defaultUpdateUrl()
{
    const QString overridden = qEnvironmentVariable("QC3_UPDATE_URL");
    // QC3_UPDATE_URL replaces the built-in default whenever it is set and not empty.
    return withTrailingSlash(overridden.isEmpty() ? QStringLiteral(QC3_DEFAULT_UPDATE_URL) : overridden);
}

QPair<QString, QString> Configuration::channelVersion(const UpdateVersions& versions, int channel)
{
    static const char* const names[] = {"stable", "beta", "alpha"};
    // Any other channel gives an empty pair, which on_updateAvailable reports as no version.
    if (channel < 0 || channel > 2)
        return {};
    return versions.value(QString::fromLatin1(names[channel]));
}
