// Chooses the proxy of each transfer from update.ini or, where it names none, from the environment.
#include "proxyfactory.h"

#include <QDebug>
#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace {

// Port used by parseIniProxy when update.ini's URL gives none.
const quint16 kIniProxyPort = 3128;
// curl's default proxy port.
const quint16 kEnvironmentProxyPort = 1080;

// Shared by both sources; for an environment value the constructor appends the variable's name.
QString invalidText(const QString& value)
{
    return QStringLiteral("'%1' is an invalid proxy specification").arg(value);
}

// The first of names (lower case first, as curl looks) that is set and not empty.
QString firstSet(const QProcessEnvironment& environment, const QStringList& names, QString* which)
{
    // An empty variable counts as unset, so the search goes on to the next name; when none is set,
    // which is left untouched.
    for (const QString& name : names) {
        const QString value = environment.value(name);
        if (!value.isEmpty()) {
            *which = name;
            return value;
        }
    }
    return QString();
}

} // namespace

// An update.ini proxy replaces the environment entirely: no variable is read and m_NoProxy stays
// empty. If it fails to parse, m_IniProxy keeps NoProxy and invalidReason says why.
ProxyFactory::ProxyFactory(const QString& iniProxy, const QProcessEnvironment& environment)
{
    if (!iniProxy.isEmpty()) {
        m_FromIni = true;
        if (!parseIniProxy(iniProxy, &m_IniProxy))
            m_Invalid = invalidText(iniProxy);
        return;
    }
    const QStringList fallback{QStringLiteral("all_proxy"), QStringLiteral("ALL_PROXY")};
    // curl reads no HTTP_PROXY: in a CGI program that name is a request header anyone can send.
    const struct {
        QStringList names;
        QNetworkProxy* proxy;
        bool* found;
    } schemes[] = {
        {{QStringLiteral("http_proxy")}, &m_HttpProxy, &m_HasHttpProxy},
        {{QStringLiteral("https_proxy"), QStringLiteral("HTTPS_PROXY")}, &m_HttpsProxy, &m_HasHttpsProxy},
    };
    for (const auto& scheme : schemes) {
        QString which;
        QString value = firstSet(environment, scheme.names, &which);
        if (value.isEmpty())
            value = firstSet(environment, fallback, &which);
        if (value.isEmpty())
            continue;
        *scheme.found = true;
        // found is set before parsing, so a value that fails still counts as set. Only the first
        // bad value is reported.
        if (!parseEnvironmentProxy(value, scheme.proxy) && m_Invalid.isEmpty())
            m_Invalid = invalidText(value) + QStringLiteral(" (%1)").arg(which);
        // Only the variable's name is logged, never the value, which may hold a user and password.
        qDebug() << "Proxy from the environment:" << which;
    }
    QString which;
    // no_proxy is read even when neither scheme has a proxy; queryProxy consults it only for a
    // scheme that has one.
    m_NoProxy = firstSet(environment, {QStringLiteral("no_proxy"), QStringLiteral("NO_PROXY")}, &which);
}

// The update.ini proxy serves every protocol. From the environment, only http and https can be
// proxied; any other protocol tag goes direct.
QList<QNetworkProxy> ProxyFactory::queryProxy(const QNetworkProxyQuery& query)
{
    if (m_FromIni)
        return {m_IniProxy};
    const QString scheme = query.protocolTag().toLower();
    const bool https = scheme == QLatin1String("https");
    // && binds tighter than ?:, so a non-https query is found only when its scheme is http and an
    // http proxy is set.
    const bool found = https ? m_HasHttpsProxy : scheme == QLatin1String("http") && m_HasHttpProxy;
    if (!found || bypasses(m_NoProxy, query.peerHostName()))
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return {https ? m_HttpsProxy : m_HttpProxy};
}

// Any scheme, user or password in the URL is ignored; the result is always an HTTP proxy.
bool ProxyFactory::parseIniProxy(const QString& text, QNetworkProxy* proxy)
{
    const QUrl url(text, QUrl::TolerantMode);
    const QString host = url.host(QUrl::FullyDecoded);
    // A URL without a host ("proxy:8080" parses as scheme and path) would silently break every download.
    if (!url.isValid() || host.isEmpty())
        return false;
    *proxy = QNetworkProxy(QNetworkProxy::HttpProxy, host, static_cast<quint16>(url.port(kIniProxyPort)));
    return true;
}

bool ProxyFactory::parseEnvironmentProxy(const QString& text, QNetworkProxy* proxy)
{
    QString spec = text.trimmed();
    if (!spec.contains(QLatin1String("://")))
        spec.prepend(QLatin1String("http://"));
    const QUrl url(spec, QUrl::TolerantMode);
    const QString host = url.host(QUrl::FullyDecoded);
    if (!url.isValid() || host.isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    QNetworkProxy::ProxyType type;
    if (scheme == QLatin1String("http"))
        type = QNetworkProxy::HttpProxy;
    else if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h"))
        type = QNetworkProxy::Socks5Proxy;
    else
        return false; // https:// and socks4 proxies Qt cannot speak to
    *proxy = QNetworkProxy(type, host, static_cast<quint16>(url.port(kEnvironmentProxyPort)),
                           url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded));
    return true;
}

bool ProxyFactory::bypasses(const QString& noProxy, const QString& host)
{
    QString name = host.toLower();
    // Brackets are stripped from an IPv6 literal so that QHostAddress can parse it.
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    while (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    QHostAddress address;
    const bool isAddress = address.setAddress(name);
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    for (QString entry : noProxy.toLower().split(separators, Qt::SkipEmptyParts)) {
        if (entry == QLatin1String("*"))
            return true;
        if (isAddress) {
            if (entry.startsWith(QLatin1Char('[')) && entry.endsWith(QLatin1Char(']')))
                entry = entry.mid(1, entry.size() - 2);
            if (entry.contains(QLatin1Char('/'))) {
                const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(entry);
                // An entry that does not parse as a subnet gives a null address and is skipped.
                if (!subnet.first.isNull() && address.isInSubnet(subnet))
                    return true;
            } else if (QHostAddress(entry) == address) {
                return true;
            }
            continue;
        }
        while (entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        while (entry.endsWith(QLatin1Char('.')))
            entry.chop(1);
        // An entry made only of dots is empty after trimming and matches nothing.
        if (!entry.isEmpty() && (name == entry || name.endsWith(QLatin1Char('.') + entry)))
            return true;
    }
    return false;
}
