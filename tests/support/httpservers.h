#ifndef HTTPSERVERS_H
#define HTTPSERVERS_H

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A real nginx on 127.0.0.1 serving a directory; stopped when the object goes. serverConfig is
// added to the server block (for example a location with a rate limit). With tlsDir (one that
// makeTestAuthority filled) it speaks HTTPS with that directory's server certificate.
class NginxServer {
public:
    explicit NginxServer(const QString& root, const QString& serverConfig = QString(),
                         const QString& tlsDir = QString());
    ~NginxServer();
    bool isRunning() const { return m_Port != 0; }
    QString url(const QString& path) const;
    QString log() const;
    // One line per finished request: "METHOD PATH STATUS BYTES".
    QStringList accessLog() const;

private:
    QTemporaryDir m_Dir;
    QProcess m_Process;
    quint16 m_Port = 0;
    bool m_Tls = false;
};

// Makes with OpenSSL, in dir, a certificate authority (ca.pem) and a server certificate it signed
// for 127.0.0.1 and localhost (server.pem, server.key).
bool makeTestAuthority(const QString& dir);

// The project's fault-injecting test server (tools/testserver).
class TestServer {
public:
    explicit TestServer(const QString& root);
    ~TestServer();
    bool isRunning() const { return m_Port != 0; }
    QString url(const QString& path) const;

private:
    QProcess m_Process;
    quint16 m_Port = 0;
};

// tinyproxy on 127.0.0.1 with a configuration of its own; stopped when the object goes.
class ProxyServer {
public:
    ProxyServer();
    ~ProxyServer();
    bool isRunning() const { return m_Port != 0; }
    quint16 port() const { return m_Port; }
    QString url() const;
    // Ends the proxy early; its port then refuses connections.
    void stop();
    QString log() const;

private:
    QTemporaryDir m_Dir;
    QProcess m_Process;
    quint16 m_Port = 0;
};

#endif
