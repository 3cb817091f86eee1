// Downloads from the addresses makers serve from: awkward names, redirects, proxies of the environment.
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "downloadtestsupport.h"
#include "httpservers.h"
#include "proxyfactory.h"
#include "scriptedtask.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

constexpr int kVersion = 7;

class DownloadAddress : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Root.isValid() && m_Out.isValid());
        m_Manager.setProxy(QNetworkProxy::NoProxy);
    }

    // A file of the version's folder, with bytes of its own.
    QByteArray put(const QString& name, int seed)
    {
        const QString path = m_Root.path() + "/" + QString::number(kVersion) + "/" + name;
        QDir().mkpath(QFileInfo(path).path());
        const QByteArray bytes = patternBytes(1000 + seed, seed);
        EXPECT_TRUE(writeFile(path, bytes));
        return bytes;
    }

    std::unique_ptr<DownloadTaskSpecification> make(const QString& remote, qint64 expectedSize = -1)
    {
        return std::make_unique<DownloadTaskSpecification>(&m_Manager, remote, kVersion, localPath(), expectedSize,
                                                           nullptr, 1.0);
    }

    // Runs one download; returns what arrived, or the failure's cause as the error.
    bool fetch(const QString& remote, QByteArray* content, QString* cause = nullptr, qint64 expectedSize = -1)
    {
        QFile::remove(localPath());
        auto task = make(remote, expectedSize);
        task->execute();
        if (!waitForEnd(*task))
            return false;
        if (cause)
            *cause = task->failureCause();
        *content = readFile(localPath());
        return task->state() == Finished;
    }

    QString localPath() const { return m_Out.path() + "/out.bin"; }

    QTemporaryDir m_Root;
    QTemporaryDir m_Out;
    QNetworkAccessManager m_Manager;
};

// Each name arrives exactly as it is stored, also where the decoded form of one name is another
// name of the tree ("a%20b" and "a b").
TEST_F(DownloadAddress, AwkwardNamesArriveExactly)
{
    const QStringList names = {
        "client/hash#mark.txt",
        "client/what?.txt",
        "client/what",
        "client/100%.txt",
        "client/a%20b.txt",
        "client/a b.txt",
        QString::fromUtf8("client/na\xc3\xafve \xc3\xbcml\xc3\xa4ut \xe6\x96\x87.txt"),
        "client/s;e=m&p+q.txt",
        "client/[General].ini",
        "client/it's \"quoted\".txt",
        "client/{braces}~tilde,comma!.txt",
        "client/deep/a#b/c?d/e%f/x.bin",
    };
    QList<QByteArray> contents;
    for (int i = 0; i < names.size(); ++i)
        contents << put(names[i], i + 1);
    NginxServer nginx(m_Root.path());
    ASSERT_TRUE(nginx.isRunning()) << nginx.log().toStdString();
    Configuration::s_UpdateUrl = nginx.url("/");
    for (int i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        QByteArray content;
        QString cause;
        ASSERT_TRUE(fetch(names[i], &content, &cause)) << cause.toStdString();
        EXPECT_EQ(content, contents[i]);
    }
}

// Every redirect status is followed, five in a row too; a sixth is refused, and so is a name that
// would leave the version's folder. A file shorter than the redirect's own body (a signature) is no
// transfer cut short.
TEST_F(DownloadAddress, RedirectsAreFollowedUpToFive)
{
    const QByteArray content = put("client/a.bin", 3);
    const QString smallPath = m_Root.path() + "/7/client/small.sig";
    const QByteArray small = patternBytes(20, 9);
    ASSERT_TRUE(writeFile(smallPath, small));
    QString config;
    for (const char* status : {"301", "302", "303", "307", "308"})
        config += QString("location ~ ^/r%1/(.*)$ { return %1 /$1; }\n").arg(status);
    config += "location ~ ^/h1/(.*)$ { return 302 /$1; }\n";
    for (int hop = 2; hop <= 6; ++hop)
        config += QString("location ~ ^/h%1/(.*)$ { return 302 /h%2/$1; }\n").arg(hop).arg(hop - 1);
    NginxServer nginx(m_Root.path(), config);
    ASSERT_TRUE(nginx.isRunning()) << nginx.log().toStdString();
    const struct {
        const char* base;
        bool arrives;
    } rows[] = {{"/r301/", true}, {"/r302/", true}, {"/r303/", true}, {"/r307/", true},
                {"/r308/", true}, {"/h5/", true},   {"/h6/", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.base);
        Configuration::s_UpdateUrl = nginx.url(row.base);
        const int savedPause = DownloadTaskSpecification::s_RetryPauseMs;
        DownloadTaskSpecification::s_RetryPauseMs = 10;
        QByteArray arrived;
        QString cause;
        EXPECT_EQ(fetch("client/a.bin", &arrived, &cause), row.arrives) << cause.toStdString();
        DownloadTaskSpecification::s_RetryPauseMs = savedPause;
        if (row.arrives) {
            EXPECT_EQ(arrived, content);
            EXPECT_TRUE(fetch("client/small.sig", &arrived, &cause)) << cause.toStdString();
            EXPECT_EQ(arrived, small);
        } else {
            EXPECT_TRUE(cause.startsWith("Unable to download client/a.bin: ")) << cause.toStdString();
        }
    }
    Configuration::s_UpdateUrl = nginx.url("/");
    QByteArray none;
    QString cause;
    EXPECT_FALSE(fetch("client/../client/a.bin", &none, &cause));
    EXPECT_TRUE(cause.contains("no valid address")) << cause.toStdString();
}

// A transfer that a redirect sent elsewhere and that broke asks that place for the rest: the
// redirecting address refuses every request for a range, and none reaches it.
TEST_F(DownloadAddress, AResumedTransferAsksTheRedirectsAddressForTheRest)
{
    const QByteArray content = put("x/a.bin", 5);
    TestServer faults(m_Root.path());
    ASSERT_TRUE(faults.isRunning());
    NginxServer nginx(m_Root.path(), QString("location ~ ^/away/(.*)$ { if ($http_range) { return 416; } "
                                             "return 302 %1$1; }")
                                         .arg(faults.url("/cut/400/")));
    ASSERT_TRUE(nginx.isRunning()) << nginx.log().toStdString();
    Configuration::s_UpdateUrl = nginx.url("/away/");
    QByteArray arrived;
    QString cause;
    ASSERT_TRUE(fetch("x/a.bin", &arrived, &cause, content.size())) << cause.toStdString();
    EXPECT_EQ(arrived, content);
    const QList<QByteArray> answers = readFile(m_Root.path() + "/cut.log").trimmed().split('\n');
    EXPECT_GE(std::count_if(answers.begin(), answers.end(), [](const QByteArray& r) { return !r.startsWith("0-"); }),
              2)
        << "resumed answers";
    const QStringList asked = nginx.accessLog();
    EXPECT_FALSE(asked.isEmpty());
    EXPECT_EQ(asked.filter("GET /away/7/x/a.bin 302 ").size(), asked.size()) << asked.join('\n').toStdString();
}

// Where update.ini names no proxy, the environment's goes: a run that only the environment sends
// through the proxy reaches the server through it, and no_proxy sends it past the proxy.
TEST_F(DownloadAddress, TheEnvironmentsProxyIsTakenAndNoProxyBypassesIt)
{
    const QByteArray content = put("client/a.bin", 4);
    NginxServer nginx(m_Root.path());
    ASSERT_TRUE(nginx.isRunning()) << nginx.log().toStdString();
    ProxyServer proxy;
    ASSERT_TRUE(proxy.isRunning()) << "tinyproxy did not start";
    Configuration::s_UpdateUrl = nginx.url("/");
    const QString fileUrl = nginx.url("/7/client/a.bin");

    QProcessEnvironment environment;
    environment.insert("http_proxy", proxy.url());
    m_Manager.setProxyFactory(new ProxyFactory(QString(), environment));
    QByteArray arrived;
    QString cause;
    ASSERT_TRUE(fetch("client/a.bin", &arrived, &cause)) << cause.toStdString();
    EXPECT_EQ(arrived, content);
    EXPECT_TRUE(proxy.log().contains("GET " + fileUrl)) << proxy.log().toStdString();

    // The proxy gone, only a transfer that bypasses it can arrive.
    proxy.stop();
    environment.insert("no_proxy", "localhost,127.0.0.1");
    m_Manager.setProxyFactory(new ProxyFactory(QString(), environment));
    ASSERT_TRUE(fetch("client/a.bin", &arrived, &cause)) << cause.toStdString();
    EXPECT_EQ(arrived, content);
}

} // namespace
