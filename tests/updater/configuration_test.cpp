#include "configuration.h"
#include "httpservers.h"
#include "proxyfactory.h"
#include "testfiles.h"
#include "updatechecker.h"
#include "versionfixtures.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QMessageBox>
#include <QNetworkProxyQuery>
#include <QProcessEnvironment>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString installIni()
{
    return QCoreApplication::applicationDirPath() + "/update.ini";
}

void writeIni(const QString& path, const QList<QPair<QString, QVariant>>& values)
{
    QSettings ini(path, QSettings::IniFormat);
    for (const auto& value : values)
        ini.setValue(value.first, value.second);
    ini.sync();
}

// Every test gets its own configuration directory, no update.ini beside the program, and a real
// version server that answers stable 977, beta 980 and alpha 991.
class ConfigurationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Root = std::make_unique<QTemporaryDir>();
        writeBytes(s_Root->filePath("qc3-client-2"), standardVersions());
        s_Nginx = std::make_unique<NginxServer>(s_Root->path());
    }
    static void TearDownTestSuite()
    {
        s_Nginx.reset();
        s_Root.reset();
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_Nginx->isRunning()) << s_Nginx->log().toStdString();
        qputenv("QC3_VERSION_URL", s_Nginx->url("/qc3-client-2").toUtf8());
        qputenv("QC3_CONFIG_DIR", m_ConfigDir.path().toUtf8());
        qunsetenv("QC3_UPDATE_URL");
        QFile::remove(installIni());
    }
    void TearDown() override
    {
        QFile::remove(installIni());
        qunsetenv("QC3_CONFIG_DIR");
    }
    QString configIni() const { return m_ConfigDir.filePath("update.ini"); }

    QTemporaryDir m_ConfigDir;
    static std::unique_ptr<QTemporaryDir> s_Root;
    static std::unique_ptr<NginxServer> s_Nginx;
};

std::unique_ptr<QTemporaryDir> ConfigurationTest::s_Root;
std::unique_ptr<NginxServer> ConfigurationTest::s_Nginx;

struct GrammarCase {
    QStringList args;
    bool parsed;
    bool clientUpdate;
    QString clientType;
    bool queries;
    int versionNr; // after the query, when one runs
    QString versionString;
    QString fatal;
};

TEST_F(ConfigurationTest, CommandLineGrammar)
{
    const QString update = "update_linux_x86";
    const QString client = "client_linux_x86";
    const GrammarCase cases[] = {
        {{"update"}, true, false, update, true, 977, "3.9.77", ""},
        {{"update", "--clientupdate"}, true, true, client, true, 977, "3.9.77", ""},
        {{"update", "--nouser"}, true, false, update, true, 977, "3.9.77", ""},
        {{"update", "--clientupdate", "ignored"}, true, true, client, true, 977, "3.9.77", ""},
        {{"update", "--nouser", "qc3_linux_x86", "977"}, true, false, "qc3_linux_x86", false, 977, "", ""},
        {{"update", "--clientupdate", "t", "978", "#"}, true, true, "t", false, 978, "", ""},
        {{"update", "--clientupdate", "t", "978", "3.1", "more"}, true, true, "t", false, 978, "3.1", ""},
        {{"update", "t", "979"}, true, false, "t", false, 979, "", ""},
        {{"update", "t", "0"}, false, false, "t", false, 0, "", "Invalid version nr (0)"},
        {{"update", "t", "-5"}, false, false, "t", false, 0, "", "Invalid version nr (-5)"},
        {{"update", "--nouser", "t", "0"}, false, false, "t", false, 0, "", "Invalid version nr (0)"},
        {{"update", "--clientupdate", "t", "-1"}, false, true, "t", false, 0, "", "Invalid version nr (-1)"},
        {{"update", "a", "b", "c"}, true, false, update, true, 977, "3.9.77", ""},
        {{"update", "--CLIENTUPDATE"}, true, false, update, true, 977, "3.9.77", ""},
        {{"update", "t", "97a"}, false, false, "t", false, 0, "", "Invalid version nr (97a)"},
        {{"update", "--nouser", "t", "12x"}, false, false, "t", false, 0, "", "Invalid version nr (12x)"},
    };
    for (const GrammarCase& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        Configuration config;
        QSignalSpy fatal(&config, &Configuration::fatalError);
        QSignalSpy ready(&config, &Configuration::ready);
        EXPECT_EQ(config.parseCommandLineOptions(c.args), c.parsed);
        EXPECT_EQ(config.m_ClientUpdate, c.clientUpdate);
        EXPECT_EQ(config.m_ClientType, c.clientType);
        EXPECT_EQ(config.findChild<UpdateChecker*>() != nullptr, c.queries);
        if (!c.fatal.isEmpty()) {
            ASSERT_EQ(fatal.count(), 1);
            EXPECT_EQ(fatal.first().at(0).toString(), c.fatal);
            EXPECT_FALSE(config.m_Ready);
            EXPECT_EQ(config.m_VersionNr, 0);
            continue;
        }
        EXPECT_EQ(config.m_Ready, !c.queries);
        if (c.queries) {
            ASSERT_TRUE(ready.wait(20000));
        }
        EXPECT_TRUE(config.m_Ready);
        EXPECT_EQ(config.m_VersionNr, c.versionNr);
        EXPECT_EQ(config.m_VersionString, c.versionString);
        EXPECT_TRUE(fatal.isEmpty());
    }
}

TEST_F(ConfigurationTest, MissingClientArguments)
{
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    EXPECT_FALSE(config.parseClientArguments({"update"}, 1));
    EXPECT_FALSE(config.parseClientArguments({"update", "t"}, 1));
    ASSERT_EQ(fatal.count(), 2);
    EXPECT_EQ(fatal[0].at(0).toString(), "No client type specified");
    EXPECT_EQ(fatal[1].at(0).toString(), "No client version specified");
}

struct ChannelCase {
    const char* name;
    QList<QPair<QString, QVariant>> configIni;
    QList<QPair<QString, QVariant>> installIni;
    QStringList args;
    int channel;
    int versionNr;
    QString updateUrl;
};

TEST_F(ConfigurationTest, ChannelDetection)
{
    qputenv("QC3_UPDATE_URL", "http://127.0.0.1:9/tree");
    const QString stable = "http://127.0.0.1:9/tree/";
    const QString alphaUrl = "http://127.0.0.1:9/alpha/";
    const ChannelCase cases[] = {
        {"no update.ini", {}, {}, {"update", "t", "5"}, 0, 5, stable},
        {"alpha with revision wins over the command line",
         {{"Channel/alpha", "http://127.0.0.1:9/alpha"}, {"Channel/alphaRevno", 977}},
         {},
         {"update", "t", "5"},
         2,
         977,
         alphaUrl},
        {"alpha without revision takes the command line",
         {{"Channel/alpha", alphaUrl}},
         {},
         {"update", "t", "5"},
         2,
         5,
         alphaUrl},
        {"alpha without revision asks the server", {{"Channel/alpha", alphaUrl}}, {}, {"update"}, 2, 991, alphaUrl},
        {"alpha over beta",
         {{"Channel/alpha", alphaUrl}, {"Channel/beta", true}},
         {},
         {"update", "t", "5"},
         2,
         5,
         alphaUrl},
        {"beta", {{"Channel/beta", true}}, {}, {"update"}, 1, 980, stable},
        {"Beta when beta is false", {{"Channel/beta", false}, {"Channel/Beta", "true"}}, {}, {"update"}, 1, 980, stable},
        {"beta in the installation only", {}, {{"Channel/beta", true}}, {"update", "t", "5"}, 1, 5, stable},
        {"configuration directory decides alone",
         {{"Channel/beta", true}},
         {{"Channel/alpha", alphaUrl}, {"Channel/alphaRevno", 977}},
         {"update", "t", "5"},
         1,
         5,
         stable},
    };
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(configIni());
        QFile::remove(installIni());
        if (!c.configIni.isEmpty())
            writeIni(configIni(), c.configIni);
        if (!c.installIni.isEmpty())
            writeIni(installIni(), c.installIni);
        Configuration config;
        QSignalSpy ready(&config, &Configuration::ready);
        ASSERT_TRUE(config.parseCommandLineOptions(c.args));
        if (!config.m_Ready) {
            ASSERT_TRUE(ready.wait(20000));
        }
        EXPECT_EQ(config.m_Channel, c.channel);
        EXPECT_EQ(config.m_VersionNr, c.versionNr);
        EXPECT_EQ(Configuration::s_UpdateUrl, c.updateUrl);
    }
}

TEST_F(ConfigurationTest, NetworkSettingsComeFromTheInstallationOnly)
{
    const struct {
        QVariant streams;
        int expected;
    } streams[] = {{QVariant(), 6}, {0, 6}, {-3, 6}, {"x", 6}, {3, 3}};
    for (const auto& s : streams) {
        QFile::remove(installIni());
        if (s.streams.isValid())
            writeIni(installIni(), {{"update/streams", s.streams}});
        writeIni(configIni(), {{"update/streams", 2}, {"update/proxy", "http://ignored:1"}});
        Configuration config;
        config.readNetworkSettings();
        EXPECT_EQ(config.m_Streams, s.expected) << s.streams.toString().toStdString();
        EXPECT_TRUE(config.m_Proxy.isEmpty());
    }
}

TEST_F(ConfigurationTest, ProxyRule)
{
    const struct {
        QString setting;
        bool valid;
        QNetworkProxy::ProxyType type;
        QString host;
        quint16 port;
    } cases[] = {
        {"", true, QNetworkProxy::NoProxy, "", 0},
        {"http://proxy:8080", true, QNetworkProxy::HttpProxy, "proxy", 8080},
        {"http://proxy", true, QNetworkProxy::HttpProxy, "proxy", 3128},
        {"http://user:secret@proxy.corp:81/", true, QNetworkProxy::HttpProxy, "proxy.corp", 81},
        {"http://pr%6Fxy:8080", true, QNetworkProxy::HttpProxy, "proxy", 8080},
        {"http://proxy:99999", false, QNetworkProxy::NoProxy, "", 0},
        {"proxy:8080", false, QNetworkProxy::NoProxy, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.toStdString());
        writeIni(installIni(), {{"update/proxy", c.setting}});
        Configuration config;
        config.readNetworkSettings();
        EXPECT_EQ(config.m_Proxy, c.setting);
        // Nothing of the environment: update.ini's setting alone.
        ProxyFactory factory(config.m_Proxy, QProcessEnvironment());
        ASSERT_EQ(factory.invalidReason().isEmpty(), c.valid);
        if (!c.valid)
            continue;
        const QNetworkProxy proxy = factory.queryProxy(QNetworkProxyQuery(QUrl("http://h/"))).value(0);
        EXPECT_EQ(proxy.type(), c.type);
        EXPECT_EQ(proxy.hostName(), c.host);
        if (c.type == QNetworkProxy::HttpProxy) {
            EXPECT_EQ(proxy.port(), c.port);
            EXPECT_TRUE(proxy.user().isEmpty());
            EXPECT_TRUE(proxy.password().isEmpty());
        }
    }
}

TEST_F(ConfigurationTest, ServerAnswersWithoutTheChannelOrWithABadNumber)
{
    const struct {
        UpdateVersions versions;
        QString fatal;
    } cases[] = {
        {{{"Stable", {"977", "3.9.77"}}}, "Update server returned no version"},
        {{{"beta", {"980", "x"}}}, "Update server returned no version"},
        {{{"stable", {"97 7", "x"}}}, "Update server returned invalid version nr (97 7)"},
        {{{"stable", {"-5", "x"}}}, "Update server returned invalid version nr (-5)"},
        {{{"stable", {"0", "x"}}}, "Update server returned invalid version nr (0)"},
    };
    for (const auto& c : cases) {
        Configuration config;
        QSignalSpy fatal(&config, &Configuration::fatalError);
        QSignalSpy ready(&config, &Configuration::ready);
        config.on_updateAvailable(c.versions);
        ASSERT_EQ(fatal.count(), 1);
        EXPECT_EQ(fatal.first().at(0).toString(), c.fatal);
        EXPECT_TRUE(ready.isEmpty());
        EXPECT_FALSE(config.m_Ready);
    }
}

// The version server's answer must not lead an installation back below the version it holds:
// such a target ends the run with a fatal error. A version named on the command line is the
// administrator's own choice and goes ahead. The server answers stable 977.
TEST_F(ConfigurationTest, AServerTargetBelowTheInstalledVersionIsRefused)
{
    const struct {
        const char* name;
        int installed; // 0: none recorded
        QStringList args;
        QString fatal; // empty: ready for that version
        int versionNr;
    } cases[] = {
        {"nothing recorded", 0, {"update"}, "", 977},
        {"the same version installed", 977, {"update"}, "", 977},
        {"an older version installed", 970, {"update"}, "", 977},
        {"a newer version installed",
         980,
         {"update"},
         "The update server offers version 977, older than the installed version 980; the installation is left as "
         "it is.",
         0},
        {"a newer version installed, step two asking",
         980,
         {"update", "--clientupdate"},
         "The update server offers version 977, older than the installed version 980; the installation is left as "
         "it is.",
         0},
        {"a newer version installed, an older one named", 980, {"update", "--nouser", "update_linux_x86", "5"}, "", 5},
        {"a newer version installed, an older one named without option",
         980,
         {"update", "update_linux_x86", "5"},
         "",
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(installIni());
        if (c.installed != 0) {
            writeIni(installIni(), {{"installed/version", c.installed}, {"Channel/beta", false}});
        }
        Configuration config;
        QSignalSpy fatal(&config, &Configuration::fatalError);
        QSignalSpy ready(&config, &Configuration::ready);
        ASSERT_TRUE(config.parseCommandLineOptions(c.args));
        if (!config.m_Ready) {
            QEventLoop loop;
            QObject::connect(&config, &Configuration::ready, &loop, &QEventLoop::quit);
            QObject::connect(&config, &Configuration::fatalError, &loop, &QEventLoop::quit);
            QTimer::singleShot(20000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        if (c.fatal.isEmpty()) {
            EXPECT_TRUE(fatal.isEmpty());
            EXPECT_TRUE(config.m_Ready);
        } else {
            ASSERT_EQ(fatal.count(), 1);
            EXPECT_EQ(fatal.first().at(0).toString(), c.fatal);
            EXPECT_TRUE(ready.isEmpty());
            EXPECT_FALSE(config.m_Ready);
        }
        EXPECT_EQ(config.m_VersionNr, c.versionNr);
    }
}

// A build that requires signed answers refuses this server's unsigned one through the same
// fatal error.
TEST_F(ConfigurationTest, ARefusedSignedAnswerIsAFatalError)
{
    UpdateChecker::s_RequireSignedVersions = true;
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    QSignalSpy ready(&config, &Configuration::ready);
    ASSERT_TRUE(config.parseCommandLineOptions({"update"}));
    UpdateChecker::s_RequireSignedVersions = false;
    ASSERT_TRUE(fatal.wait(20000));
    EXPECT_EQ(fatal.first().at(0).toString(), "The version answer is not signed with a key this updater trusts.");
    EXPECT_TRUE(ready.isEmpty());
    EXPECT_FALSE(config.m_Ready);
}

TEST_F(ConfigurationTest, FailedQueryIsReportedOnceAndNothingStarts)
{
    TestServer server(m_ConfigDir.path());
    ASSERT_TRUE(server.isRunning());
    qputenv("QC3_VERSION_URL", server.url("/status/404").toUtf8());

    Configuration config;
    QSignalSpy failed(&config, &Configuration::versionQueryFailed);
    QSignalSpy ready(&config, &Configuration::ready);
    QSignalSpy fatal(&config, &Configuration::fatalError);
    ASSERT_TRUE(config.parseCommandLineOptions({"update"}));
    ASSERT_TRUE(failed.wait(20000));
    EXPECT_EQ(failed.count(), 1);
    EXPECT_TRUE(ready.isEmpty());
    EXPECT_TRUE(fatal.isEmpty());
    EXPECT_FALSE(config.m_Ready);
}

TEST_F(ConfigurationTest, TemporaryDirectories)
{
    QTemporaryDir temp;
    qputenv("TMPDIR", temp.path().toUtf8());
    {
        Configuration config;
        ASSERT_TRUE(QDir(temp.path()).mkdir("quillcast_temp_0"));
        ASSERT_TRUE(config.initalizeStart("", ""));
        EXPECT_EQ(config.m_TempDir, temp.path() + "/quillcast_temp_1");
        EXPECT_EQ(config.m_InstallDir, QCoreApplication::applicationDirPath());
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(config.m_TempDir).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u) << "nobody else may change verified downloads";

        QTemporaryDir installation;
        ASSERT_TRUE(config.initalizeStart("/given/temp", installation.path()));
        EXPECT_EQ(config.m_TempDir, "/given/temp");
        EXPECT_EQ(config.m_InstallDir, installation.path());
    }
    {
        // Anyone may take names in a shared temporary folder: all the low ones taken is no reason
        // to fail.
        for (int i = 0; i < 1000; ++i)
            QDir(temp.path()).mkdir(QString("quillcast_temp_%1").arg(i));
        Configuration config;
        ASSERT_TRUE(config.initalizeStart("", ""));
        const QString name = QFileInfo(config.m_TempDir).fileName();
        ASSERT_TRUE(name.startsWith("quillcast_temp_"));
        EXPECT_GE(name.mid(15).toLongLong(), 1000);
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(config.m_TempDir).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
    // A temporary folder that cannot exist.
    writeFile(temp.filePath("file"), "x");
    qputenv("TMPDIR", temp.filePath("file/below").toUtf8());
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    EXPECT_FALSE(config.initalizeStart("", ""));
    ASSERT_EQ(fatal.count(), 1);
    EXPECT_TRUE(fatal.first().at(0).toString().startsWith("Unable to "))
        << fatal.first().at(0).toString().toStdString();
    qunsetenv("TMPDIR");
}

// Every path the updater writes comes from a checked installation directory; a step two whose
// session record is gone (its folder removed under it) stops before the first write.
TEST_F(ConfigurationTest, AnInstallationIsCheckedBeforeAnythingIsWritten)
{
    QTemporaryDir root;
    writeFile(root.filePath("with/update"), "updater");
    writeFile(root.filePath("plainfile"), "x");
    ASSERT_TRUE(QDir().mkpath(root.filePath("without")));
    ASSERT_TRUE(QDir().mkpath(root.filePath("linked")));
    ASSERT_EQ(::symlink("../with/update", QFile::encodeName(root.filePath("linked/update")).constData()), 0);
    const struct {
        QString path;
        bool stepTwo;
        QString reason; // empty: accepted
    } cases[] = {
        {"", false, "not an absolute directory path"},
        {"", true, "not an absolute directory path"},
        {"relative/dir", false, "not an absolute directory path"},
        {"/", false, "not an absolute directory path"},
        {"//./", true, "not an absolute directory path"},
        {root.filePath("missing"), false, "no such directory"},
        {root.filePath("plainfile"), false, "no such directory"},
        {root.filePath("without"), false, ""},
        {root.filePath("without"), true, "it holds no updater"},
        {root.filePath("linked"), true, "it holds no updater"},
        {root.filePath("with"), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString() + (c.stepTwo ? " step two" : " step one"));
        QString reason;
        EXPECT_EQ(Configuration::checkInstallationDir(c.path, c.stepTwo, &reason), c.reason.isEmpty());
        EXPECT_EQ(reason, c.reason);
    }

    QTemporaryDir temp;
    qputenv("TMPDIR", temp.path().toUtf8());
    Configuration stepTwo;
    stepTwo.m_ClientUpdate = true;
    QSignalSpy fatal(&stepTwo, &Configuration::fatalError);
    EXPECT_FALSE(stepTwo.initalizeStart("", ""));
    ASSERT_EQ(fatal.count(), 1);
    EXPECT_EQ(fatal.first().at(0).toString(), "Cannot update the installation '': not an absolute directory path");
    EXPECT_TRUE(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty())
        << "no session folder was made";
    qunsetenv("TMPDIR");
}

TEST_F(ConfigurationTest, FixedNamesAndLookups)
{
    qputenv("QC3_CONFIG_DIR", "/etc/qc3");
    EXPECT_EQ(Configuration::configDir(), "/etc/qc3/");
    qputenv("QC3_CONFIG_DIR", "/etc/qc3/");
    EXPECT_EQ(Configuration::configDir(), "/etc/qc3/");
    qputenv("QC3_CONFIG_DIR", "");
    EXPECT_EQ(Configuration::configDir(), QDir::homePath() + "/.qc3client/");

    EXPECT_EQ(Configuration::defaultClientType(true), "client_linux_x86");
    EXPECT_EQ(Configuration::defaultClientType(false), "update_linux_x86");
    EXPECT_EQ(Configuration::runScriptName(), "qc3client_runscript.sh");

    const UpdateVersions versions{{"stable", {"1", "a"}}, {"beta", {"2", "b"}}, {"alpha", {"3", "c"}}};
    EXPECT_EQ(Configuration::channelVersion(versions, 0).first, "1");
    EXPECT_EQ(Configuration::channelVersion(versions, 2).second, "c");
    EXPECT_EQ(Configuration::channelVersion(versions, 3), qMakePair(QString(), QString()));
    EXPECT_EQ(Configuration::channelVersion(versions, -1), qMakePair(QString(), QString()));
    EXPECT_EQ(Configuration::channelVersion({}, 1), qMakePair(QString(), QString()));

    qunsetenv("QC3_UPDATE_URL");
    EXPECT_TRUE(Configuration::defaultUpdateUrl().endsWith("/updater-images/client/"));
    qputenv("QC3_UPDATE_URL", "http://127.0.0.1:8000/mirror");
    EXPECT_EQ(Configuration::defaultUpdateUrl(), "http://127.0.0.1:8000/mirror/");
    qunsetenv("QC3_UPDATE_URL");
}

} // namespace
