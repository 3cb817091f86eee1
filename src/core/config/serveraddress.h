#ifndef SERVERADDRESS_H
#define SERVERADDRESS_H

#include <QNetworkRequest>
#include <QString>
#include <QUrl>

// The one place where a stored name becomes a server address, and where the request for it is made.
class ServerAddress {
public:
    // base is an address as configured (a "/" is added when it lacks one); name is a stored name whose
    // "/"-separated segments are taken literally, each percent-encoded, so that "#", "?", "%" and the
    // like reach the server as part of the name. Invalid when the base is no address with a host, or
    // a segment is empty, "." or "..", which no stored name holds.
    static QUrl of(const QString& base, const QString& name);
    // The address of a fully configured one (the version query): the same file name with suffix.
    static QUrl withSuffix(const QUrl& address, const QString& suffix);
    // The GET every transfer sends: the stored bytes (no Qt inflation), redirects followed as far as
    // they do not lead from https to http, and the certificate authorities of SSL_CERT_FILE trusted
    // beside the system's, as OpenSSL's own tools do.
    static QNetworkRequest request(const QUrl& address);

    static constexpr int s_MaxRedirects = 5;
};

#endif
