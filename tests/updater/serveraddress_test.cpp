// Addresses made from stored names, and the proxy chosen for each address, as plain values.
#include "proxyfactory.h"
#include "serveraddress.h"

#include <QNetworkProxyQuery>
#include <QProcessEnvironment>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

TEST(ServerAddress, EachSegmentOfAStoredNameIsPercentEncoded)
{
    // The base ends with a slash, and the stored name's segments follow it one by one.
    const QString base = QStringLiteral("http://127.0.0.1:8080/updater-images/client/");
    const struct {
        QString name;
        const char* path; // as it goes on the wire
    } rows[] = {
        {"7/client/plain.txt", "/updater-images/client/7/client/plain.txt"},
        {"7/client/hash#mark.txt", "/updater-images/client/7/client/hash%23mark.txt"},
        {"7/client/what?.txt", "/updater-images/client/7/client/what%3F.txt"},
        {"7/client/100%.txt", "/updater-images/client/7/client/100%25.txt"},
        {"7/client/a%20b.txt", "/updater-images/client/7/client/a%2520b.txt"},
        {"7/client/a b.txt", "/updater-images/client/7/client/a%20b.txt"},
        {QString::fromUtf8("7/client/na\xc3\xafve.txt"), "/updater-images/client/7/client/na%C3%AFve.txt"},
        {"7/client/s;e=m&p+q.txt", "/updater-images/client/7/client/s%3Be%3Dm%26p%2Bq.txt"},
        {"7/client/[General].ini", "/updater-images/client/7/client/%5BGeneral%5D.ini"},
        {"7/client/it's \"quoted\".txt", "/updater-images/client/7/client/it%27s%20%22quoted%22.txt"},
        {"7/client/deep/er/x.bin", "/updater-images/client/7/client/deep/er/x.bin"},
    };
    // Each segment is encoded on its own. Characters such as #, ?, ; and [ are escaped. A literal
    // %20 becomes %2520, because the name is taken as text and not as an address. Non-ASCII text
    // is encoded as its UTF-8 bytes, and the slashes between segments stay as they are.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        // Host and port come from the base alone, and a ? or # inside the name must never start a
        // query or a fragment.
        const QUrl url = ServerAddress::of(base, row.name);
        ASSERT_TRUE(url.isValid());
        EXPECT_EQ(url.path(QUrl::FullyEncoded).toStdString(), row.path);
        EXPECT_EQ(url.host(), "127.0.0.1");
        EXPECT_EQ(url.port(), 8080);
        EXPECT_FALSE(url.hasQuery());
        EXPECT_FALSE(url.hasFragment());
    }
    // When the base lacks its trailing slash, the slash is added before the name, so the base's
    // last segment is kept rather than replaced.
    EXPECT_EQ(ServerAddress::of("http://h/base", "1/a").toString(QUrl::FullyEncoded), "http://h/base/1/a")
        << "a base without its trailing slash";
    // The %20 already in the base is kept as it is and is not encoded a second time.
    EXPECT_EQ(ServerAddress::of("https://h/a%20tree/", "1/a").toString(QUrl::FullyEncoded), "https://h/a%20tree/1/a")
        << "the base is an address already";
}

TEST(ServerAddress, NamesNoTreeHoldsAndBasesWithoutAHostGiveNoAddress)
{
    // An empty name, an empty segment, a trailing slash, or a . or .. segment gives an invalid
    // address.
    for (const char* name : {"", "1/", "1//a", "1/./a", "1/../a", "..", "."})
        EXPECT_FALSE(ServerAddress::of("http://h/t/", name).isValid()) << name;
    // The base must be an address with a host. An empty base, plain text, a file address and an
    // http address with an empty host all give an invalid address.
    for (const char* base : {"", "not an address", "file:///srv/tree/", "http:///tree/"})
        EXPECT_FALSE(ServerAddress::of(base, "1/a").isValid()) << base;
}

TEST(ServerAddress, TheVersionAnswersSignatureLiesBesideIt)
{
    // The suffix is joined to the last path segment, and the second check shows that the segment
    // keeps its encoding.
    EXPECT_EQ(ServerAddress::withSuffix(QUrl("https://v.example/qc3-client-2"), ".sig").toString(),
              "https://v.example/qc3-client-2.sig");
    EXPECT_EQ(ServerAddress::withSuffix(QUrl("http://v.example/a%23b"), ".sig").toString(QUrl::FullyEncoded),
              "http://v.example/a%23b.sig");
    // A path with no last segment leaves nothing to join the suffix to, so the result is invalid.
    EXPECT_FALSE(ServerAddress::withSuffix(QUrl("http://v.example/"), ".sig").isValid());
}

TEST(ServerAddress, EveryRequestFollowsRedirectsThatKeepItsSafety)
{
    // Every request gets the same settings: redirects only when they are no less safe, at most
    // five of them, and no compressed transfer asked for.
    const QNetworkRequest request = ServerAddress::request(QUrl("https://h/x"));
    EXPECT_EQ(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
              int(QNetworkRequest::NoLessSafeRedirectPolicy));
    EXPECT_EQ(request.maximumRedirectsAllowed(), 5);
    EXPECT_EQ(request.rawHeader("Accept-Encoding"), "identity");
}

// Builds an environment that holds only the given pairs, so the machine's own proxy variables
// never reach the factory.
QProcessEnvironment environment(const QList<QPair<QString, QString>>& values)
{
    QProcessEnvironment e;
    for (const auto& value : values)
        e.insert(value.first, value.second);
    return e;
}

// Which proxy each address goes through, by the rules curl follows.
TEST(ProxyFactory, TheEnvironmentIsReadAsCurlReadsIt)
{
    // The rows show the rules. The upper-case HTTP_PROXY is ignored. A missing port becomes 1080
    // from the environment and 3128 from update.ini. Host names come back in lower case. An empty
    // value falls through to all_proxy. no_proxy matches names on whole labels, single addresses
    // and ranges. A proxy from update.ini is used even where no_proxy would skip the environment's
    // proxy.
    const struct {
        const char* name;
        QString ini;
        QList<QPair<QString, QString>> env;
        const char* url;
        QString proxy; // "host:port", or empty for none
    } rows[] = {
        {"nothing set", "", {}, "http://h/", ""},
        {"http_proxy for http", "", {{"http_proxy", "p:8080"}}, "http://h/", "p:8080"},
        {"http_proxy is not for https", "", {{"http_proxy", "p:8080"}}, "https://h/", ""},
        {"HTTP_PROXY is never read", "", {{"HTTP_PROXY", "p:8080"}}, "http://h/", ""},
        {"https_proxy for https", "", {{"https_proxy", "http://s:3129"}}, "https://h/", "s:3129"},
        {"HTTPS_PROXY too", "", {{"HTTPS_PROXY", "s"}}, "https://h/", "s:1080"},
        {"the lower case first", "", {{"https_proxy", "low"}, {"HTTPS_PROXY", "up"}}, "https://h/", "low:1080"},
        {"all_proxy for the rest", "", {{"all_proxy", "a:1"}, {"http_proxy", "p:2"}}, "https://h/", "a:1"},
        {"ALL_PROXY too", "", {{"ALL_PROXY", "A:1"}}, "http://h/", "a:1"},
        {"an empty value is none", "", {{"http_proxy", ""}, {"all_proxy", "a:1"}}, "http://h/", "a:1"},
        {"no_proxy by name", "", {{"http_proxy", "p:1"}, {"no_proxy", "h"}}, "http://h/", ""},
        {"NO_PROXY too", "", {{"http_proxy", "p:1"}, {"NO_PROXY", "h"}}, "http://h/", ""},
        {"no_proxy by domain",
         "",
         {{"http_proxy", "p:1"}, {"no_proxy", "x, example.com"}},
         "http://a.example.com/",
         ""},
        {"a leading dot", "", {{"http_proxy", "p:1"}, {"no_proxy", ".example.com"}}, "http://example.com/", ""},
        {"only whole labels",
         "",
         {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}},
         "http://badexample.com/",
         "p:1"},
        {"every host", "", {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, "http://h/", ""},
        {"an address", "", {{"http_proxy", "p:1"}, {"no_proxy", "127.0.0.1"}}, "http://127.0.0.1:8/", ""},
        {"a range", "", {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
        {"outside the range", "", {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://11.1.2.3/", "p:1"},
        {"update.ini wins", "http://ini:9", {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, "http://h/", "ini:9"},
        {"update.ini's default port", "http://ini", {}, "https://h/", "ini:3128"},
    };
    // Each row builds a factory from its update.ini proxy text and its environment alone, then
    // asks for the proxy of one address. The answer must be exactly one entry, which is NoProxy
    // when no proxy applies.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ProxyFactory factory(row.ini, environment(row.env));
        // None of these values is malformed, so the factory must report no reason.
        EXPECT_TRUE(factory.invalidReason().isEmpty());
        const QList<QNetworkProxy> proxies = factory.queryProxy(QNetworkProxyQuery(QUrl(row.url)));
        ASSERT_EQ(proxies.size(), 1);
        const QNetworkProxy& proxy = proxies.first();
        if (row.proxy.isEmpty()) {
            EXPECT_EQ(proxy.type(), QNetworkProxy::NoProxy);
        } else {
            EXPECT_EQ(proxy.type(), QNetworkProxy::HttpProxy);
            // The result is compared as host:port, so s:3129 also checks that the scheme given in
            // https_proxy is not kept in the host.
            EXPECT_EQ(QString("%1:%2").arg(proxy.hostName()).arg(proxy.port()), row.proxy);
        }
    }
}

TEST(ProxyFactory, CredentialsAndSocksAreTakenAndWhatQtCannotSpeakIsRefused)
{
    QNetworkProxy proxy;
    // The password is percent-decoded: p%40ss gives p@ss.
    ASSERT_TRUE(ProxyFactory::parseEnvironmentProxy("http://user:p%40ss@p:8080", &proxy));
    EXPECT_EQ(proxy.user(), "user");
    EXPECT_EQ(proxy.password(), "p@ss");
    ASSERT_TRUE(ProxyFactory::parseEnvironmentProxy("socks5h://s:1081", &proxy));
    EXPECT_EQ(proxy.type(), QNetworkProxy::Socks5Proxy);
    // Refused values: a proxy reached over https, SOCKS4, an address without a host, and text that
    // is no address.
    for (const char* bad : {"https://p:443", "socks4://p", "http://", "::"}) {
        EXPECT_FALSE(ProxyFactory::parseEnvironmentProxy(bad, &proxy)) << bad;
    }
    const ProxyFactory refused("", environment({{"https_proxy", "socks4://p"}}));
    // The reason quotes the value and names the variable it came from.
    EXPECT_EQ(refused.invalidReason(), "'socks4://p' is an invalid proxy specification (https_proxy)");
    const ProxyFactory badIni("proxy:8080", environment({}));
    // A proxy in update.ini needs a scheme, and its reason names no variable.
    EXPECT_EQ(badIni.invalidReason(), "'proxy:8080' is an invalid proxy specification");
}

} // namespace
