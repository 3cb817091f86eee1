// Whole updates from trees served where makers host them: behind redirects, over HTTPS with an
// authority of the test's own, through the environment's proxy, and with names that are no plain words.
#include "publishedupdate.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

QMap<QString, QString> withoutSettings(QMap<QString, QString> files)
{
    files.remove("update.ini");
    return files;
}

// Static hosts, object stores and mirror networks answer with redirects: the version query and every
// file follow them (301 for the query, 302 for the tree).
TEST_F(PublishedUpdate, TheVersionQueryAndEveryFileFollowRedirects)
{
    serve("location ~ ^/moved/(.*)$ { return 301 /$1; }\n"
          "location ~ ^/found/(.*)$ { return 302 /$1; }");
    installVersion(1);
    m_UpdateUrl = m_Nginx->url("/found" + kBase);
    m_Environment["QC3_VERSION_URL"] = m_Nginx->url("/moved/qc3-client-2");
    const int mark = m_Nginx->accessLog().size();
    EXPECT_EQ(runUpdate(), 0);
    expectInstalled(2);
    const QStringList requests = requestsSince(mark);
    // Qt may ask the redirecting address again on a connection of its own; what counts is that the
    // answer came from the address the redirect gave, once.
    EXPECT_GE(withPath(requests, "GET /moved/qc3-client-2 301").size(), 1) << requests.join('\n').toStdString();
    EXPECT_EQ(withPath(requests, "GET /qc3-client-2 200").size(), 1) << requests.join('\n').toStdString();
    for (const QString& file : {QString("2/update_linux_x86.ini._lzma2_"), QString("2/qc3_client_linux_x86.ini.sig"),
                                QString("2/client/qc3client_linux_x86_from_1_patch_")}) {
        EXPECT_FALSE(withPath(requests, "GET /found" + kBase + file).filter(" 302 ").isEmpty()) << file.toStdString();
        EXPECT_FALSE(withPath(requests, "GET " + kBase + file).filter(" 200 ").isEmpty()) << file.toStdString();
    }
}

// HTTPS with a certificate authority the test makes: trusted through SSL_CERT_FILE, as OpenSSL's
// tools trust it; refused without it; and a redirect from https to http is never followed.
TEST_F(PublishedUpdate, HttpsIsVerifiedAndARedirectNeverLeavesIt)
{
    QTemporaryDir tls;
    ASSERT_TRUE(makeTestAuthority(tls.path()));
    NginxServer plain(tree());
    ASSERT_TRUE(plain.isRunning()) << plain.log().toStdString();
    m_Nginx = std::make_unique<NginxServer>(
        tree(), QString("location ~ ^/down/(.*)$ { return 302 %1$1; }").arg(plain.url("/")), tls.path());
    ASSERT_TRUE(m_Nginx->isRunning()) << m_Nginx->log().toStdString();
    ASSERT_TRUE(m_Nginx->url("/").startsWith("https://"));
    const struct {
        const char* name;
        bool trusted;
        QString base;
        QStringList args;
        int status;
        QString cause; // part of the reason a failed run gives
    } cases[] = {
        {"the test authority trusted", true, kBase, {}, 0, ""},
        {"an authority nobody trusts", false, kBase, {"--nouser", "update_linux_x86", "2"}, 1, "update_linux_x86.ini"},
        {"a redirect to http", true, "/down" + kBase, {"--nouser", "update_linux_x86", "2"}, 1, "redirect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(install()).removeRecursively();
        QDir(temp()).removeRecursively();
        QDir().mkpath(temp());
        installVersion(1);
        m_UpdateUrl = m_Nginx->url(c.base);
        // The machine's own setting goes, so that only the test's authority can be trusted.
        m_Environment["SSL_CERT_FILE"] = c.trusted ? tls.filePath("ca.pem") : QString();
        QString output;
        EXPECT_EQ(runUpdate(c.args, &output), c.status) << output.toStdString();
        if (c.status == 0) {
            expectInstalled(2);
            continue;
        }
        const QStringList failed = output.split('\n').filter(QRegularExpression("^Update failed: "));
        ASSERT_EQ(failed.size(), 1) << output.toStdString();
        EXPECT_TRUE(failed.first().contains(c.cause, Qt::CaseInsensitive)) << failed.first().toStdString();
        EXPECT_EQ(withoutSettings(snapshot(install())), expected(1));
        EXPECT_TRUE(plain.accessLog().isEmpty()) << "nothing went over plain http";
    }
}

// Where update.ini names no proxy, the one the environment names (as curl reads it) carries the
// version query and every file; no_proxy sends them past it; update.ini's proxy still wins.
TEST_F(PublishedUpdate, TheEnvironmentsProxyIsHonouredUnlessUpdateIniNamesOne)
{
    ProxyServer proxy;
    ASSERT_TRUE(proxy.isRunning()) << "tinyproxy is needed (scripts/install-deps.sh installs it)";
    ProxyServer gone;
    ASSERT_TRUE(gone.isRunning());
    gone.stop();
    serve();
    const struct {
        const char* name;
        QString httpProxy;
        QString noProxy;
        QByteArray settings;
        bool throughProxy;
    } cases[] = {
        {"only the environment names it", proxy.url(), "", "", true},
        {"no_proxy names the server", gone.url(), "localhost,127.0.0.1", "", false},
        {"update.ini names another", gone.url(), "", "[update]\nproxy=" + proxy.url().toUtf8() + "\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(install()).removeRecursively();
        QDir(temp()).removeRecursively();
        QDir().mkpath(temp());
        installVersion(1);
        if (!c.settings.isEmpty())
            writeFile(install() + "/update.ini", c.settings);
        m_Environment["http_proxy"] = c.httpProxy;
        m_Environment["no_proxy"] = c.noProxy;
        const int before = proxy.log().count("GET http://");
        EXPECT_EQ(runUpdate(), 0);
        EXPECT_EQ(withoutSettings(snapshot(install())), expected(2));
        const QString log = proxy.log();
        EXPECT_EQ(log.count("GET http://") > before, c.throughProxy) << log.toStdString();
        if (c.throughProxy) {
            EXPECT_TRUE(log.contains(m_Nginx->url("/qc3-client-2"))) << log.toStdString();
            EXPECT_TRUE(log.contains("/2/client/qc3client_linux_x86_from_1_patch_")) << log.toStdString();
        }
    }
}

// Names with "#", "?", "%", spaces, letters beyond ASCII and the delimiters of addresses are fetched
// under their own names and installed under them.
TEST(ServedNames, AwkwardNamesArriveAndAreInstalledExactly)
{
    QTemporaryDir root;
    const QString install = root.filePath("install");
    const QString temp = root.filePath("tmp");
    ASSERT_TRUE(QDir().mkpath(temp));
    const QByteArray updater = readFile(QC3_UPDATE_PROGRAM);
    const QByteArray runScript = recordingStartScript("'" + root.filePath("started").toUtf8() + "'");
    writeFile(install + "/update", updater, kProgram);
    writeFile(install + "/qc3client_runscript.sh", runScript, kProgram);

    const QStringList names
        = {"data/hash#mark.txt", "data/what?.txt",     "data/100%.txt",
           "data/a%20b.txt",     "data/a b.txt",       QString::fromUtf8("data/na\xc3\xafve \xe6\x96\x87.txt"),
           "data/s;e=m&p+q.txt", "data/[General].txt", "data/deep#1/x?y/z.txt"};
    UpdateTree tree(root.filePath("server"), 2);
    // Stored plain: packing the updater twice would be most of the test's time.
    tree.addFile(false, "update", "update", updater, false);
    tree.addFile(true, "client", "update", updater, false);
    tree.addFile(true, "client", "qc3client_runscript.sh", runScript);
    QDir expectedDir(root.filePath("expected"));
    writeFile(expectedDir.filePath("update"), updater, kProgram);
    writeFile(expectedDir.filePath("qc3client_runscript.sh"), runScript, kProgram);
    for (int i = 0; i < names.size(); ++i) {
        const QByteArray content = "file " + QByteArray::number(i) + ": " + names[i].toUtf8() + "\n";
        // Packed and plain files alike.
        tree.addFile(true, "client", names[i], content, i % 2 == 0);
        writeFile(expectedDir.filePath(names[i]), content);
    }
    ASSERT_TRUE(tree.publish(QC3_SOURCE_DIR "/keys/dev-private.pem"));
    QSettings(expectedDir.filePath("update.ini"), QSettings::IniFormat).setValue("installed/version", 2);
    NginxServer nginx(root.filePath("server"));
    ASSERT_TRUE(nginx.isRunning()) << nginx.log().toStdString();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QC3_UPDATE_URL", nginx.url(UpdateTree::basePath()));
    environment.insert("QC3_CONFIG_DIR", root.filePath("no-config"));
    environment.insert("TMPDIR", temp);
    environment.insert("QC3_UNATTENDED", "1");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess update;
    update.setProcessEnvironment(environment);
    update.setProcessChannelMode(QProcess::ForwardedChannels);
    update.start(install + "/update", {"--nouser", "update_linux_x86", "2"});
    ASSERT_TRUE(update.waitForFinished(kRunMs));
    EXPECT_EQ(update.exitCode(), 0);
    EXPECT_TRUE(waitUntilNoProcessRunsFrom(temp, 10000));
    EXPECT_EQ(snapshot(install), snapshot(expectedDir.path())) << nginx.accessLog().join('\n').toStdString();
}

} // namespace
