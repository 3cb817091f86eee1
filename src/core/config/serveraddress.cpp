// The one place where a stored name becomes a server address, and where the request for it is made.
#include "serveraddress.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>

namespace {

// Read once per process; the file is the user's own choice, as for OpenSSL's tools.
QSslConfiguration tlsConfiguration()
{
    static const QSslConfiguration configuration = [] {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        const QString file = qEnvironmentVariable("SSL_CERT_FILE");
        if (!file.isEmpty())
            c.setCaCertificates(
                QSslConfiguration::systemCaCertificates()
                + QSslCertificate::fromPath(file, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString));
        return c;
    }();
    return configuration;
}

} // namespace

QUrl ServerAddress::of(const QString& base, const QString& name)
{
    QUrl url(base, QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty())
        return QUrl();
    QString path = url.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    QStringList encoded;
    for (const QString& segment : name.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return QUrl();
        encoded << QString::fromLatin1(QUrl::toPercentEncoding(segment));
    }
    url.setPath(path + encoded.join(QLatin1Char('/')), QUrl::StrictMode);
    url.setFragment(QString());
    return url.isValid() ? url : QUrl();
}

QUrl ServerAddress::withSuffix(const QUrl& address, const QString& suffix)
{
    const QString path = address.path(QUrl::FullyEncoded);
    if (!address.isValid() || path.isEmpty() || path.endsWith(QLatin1Char('/')))
        return QUrl();
    QUrl url = address;
    url.setPath(path + QString::fromLatin1(QUrl::toPercentEncoding(suffix)), QUrl::StrictMode);
    return url.isValid() ? url : QUrl();
}

QNetworkRequest ServerAddress::request(const QUrl& address)
{
    QNetworkRequest request(address);
    // The file as stored: Qt would otherwise inflate a compressed body on its own, without a bound.
    request.setRawHeader("Accept-Encoding", "identity");
    // Release pages, object stores and mirror networks answer with redirects; a redirect must never
    // take a transfer off TLS.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(s_MaxRedirects);
    request.setSslConfiguration(tlsConfiguration());
    return request;
}
