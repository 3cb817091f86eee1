#ifndef PROXYFACTORY_H
#define PROXYFACTORY_H

#include <QNetworkProxy>
#include <QProcessEnvironment>
#include <QString>

// Chooses the proxy of each transfer: update.ini's when it names one, else the environment's as
// curl reads it (http_proxy; https_proxy or HTTPS_PROXY; all_proxy or ALL_PROXY; no_proxy or
// NO_PROXY), else none. The system's other proxy settings are not consulted.
class ProxyFactory : public QNetworkProxyFactory {
public:
    explicit ProxyFactory(const QString& iniProxy,
                          const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

    // What the user reads when a setting names no usable proxy; empty when every one does.
    QString invalidReason() const { return m_Invalid; }
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

    // update.ini's form: an HTTP proxy at the URL's host and port (3128 without one).
    static bool parseIniProxy(const QString& text, QNetworkProxy* proxy);
    // curl's form: [scheme://][user[:password]@]host[:port], http (the default) or socks5, port 1080
    // by default.
    static bool parseEnvironmentProxy(const QString& text, QNetworkProxy* proxy);
    // Whether curl's no_proxy list exempts host: "*", a host name or a domain suffix (a leading dot
    // optional), an IP address or a CIDR range.
    static bool bypasses(const QString& noProxy, const QString& host);

private:
    bool m_FromIni = false;
    QNetworkProxy m_IniProxy{QNetworkProxy::NoProxy};
    QNetworkProxy m_HttpProxy;
    QNetworkProxy m_HttpsProxy;
    bool m_HasHttpProxy = false;
    bool m_HasHttpsProxy = false;
    QString m_NoProxy;
    QString m_Invalid;
};

#endif
