/*
 * Starts real servers as child processes for tests, each on a loopback port, and makes a throwaway
 * certificate authority with the openssl command. NginxServer and ProxyServer pick a port with
 * freePort and write a configuration into their own temporary directory. They then start the
 * program and record the port only once waitUntilListening connects. TestServer instead reads its
 * port from the first line its script prints. A port left at 0 means some step of the start
 * failed, which isRunning reports.
 */
#include "httpservers.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {

// Listening on port 0 makes the system assign an unused loopback port; the probe closes when it
// leaves scope, so the number is free again for the server. Returns 0 when listening fails.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Each attempt waits up to 100 ms for a connection and sleeps 25 ms after a failure, so it gives
// up after at most about 25 seconds (200 × 125 ms).
bool waitUntilListening(quint16 port)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(100))
            return true;
        QThread::msleep(25);
    }
    return false;
}

} // namespace

bool makeTestAuthority(const QString& dir)
{
    // Runs one openssl command in dir with its error output forwarded; success needs a normal exit
    // with code 0 within 60 seconds.
    const auto run = [&dir](const QStringList& arguments) {
        QProcess openssl;
        openssl.setWorkingDirectory(dir);
        openssl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        openssl.start("openssl", arguments);
        return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit
               && openssl.exitCode() == 0;
    };
    QFile extensions(dir + "/server.ext");
    if (!extensions.open(QIODevice::WriteOnly)
        || extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                            "extendedKeyUsage=serverAuth\n")
               < 0)
        return false;
    extensions.close();
    // Each step runs only if the one before succeeded: a self-signed CA key and certificate, then
    // a server key and signing request, then the CA signs that request with the extensions. Both
    // certificates last two days.
    return run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=Quillcast test authority"})
           && run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
                   "/CN=127.0.0.1"})
           && run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                   "server.pem", "-days", "2", "-extfile", "server.ext"});
}

NginxServer::NginxServer(const QString& root, const QString& serverConfig, const QString& tlsDir)
    : m_Tls(!tlsDir.isEmpty())
{
    // The port is chosen before the configuration is written because the listen line needs it; %5
    // appends the ssl parameters to that line when TLS is on.
    const quint16 port = freePort();
    const QString dir = m_Dir.path();
    // Request bodies and proxy buffers go under tmp, inside the test directory.
    QDir().mkpath(dir + "/tmp");
    // daemon off and master_process off keep nginx as the direct child, so m_Process is the
    // process that serves and that the destructor stops; the requests log format yields the lines
    // accessLog returns.
    const QString config = QString(R"(daemon off;
master_process off;
worker_processes 1;
error_log %1/error.log;
pid %1/nginx.pid;
events { worker_connections 64; }
http {
  log_format requests '$request_method $uri $status $bytes_sent';
  access_log %1/access.log requests;
  client_body_temp_path %1/tmp/body;
  proxy_temp_path %1/tmp/proxy;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:%2%5;
    root %3;
    %4
  }
}
)")
                               .arg(dir)
                               .arg(port)
                               .arg(QDir(root).absolutePath(), serverConfig,
                                    m_Tls ? QString(" ssl; ssl_certificate %1/server.pem; ssl_certificate_key "
                                                    "%1/server.key")
                                                .arg(tlsDir)
                                          : QString());
    QFile file(dir + "/nginx.conf");
    // On a write failure the constructor returns with m_Port still 0.
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
        return;
    file.close();
    m_Process.setProcessChannelMode(QProcess::ForwardedChannels);
    // -p makes the test directory the prefix, and -e sends early errors to the same error.log the
    // configuration names.
    m_Process.start("/usr/sbin/nginx", {"-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"});
    // The port is recorded only once something accepts connections on it.
    if (m_Process.waitForStarted(5000) && waitUntilListening(port))
        m_Port = port;
}

NginxServer::~NginxServer()
{
    // Terminate first so nginx can stop on its own; kill only after five seconds, then wait
    // briefly for the kill to take effect.
    m_Process.terminate();
    if (!m_Process.waitForFinished(5000))
        m_Process.kill();
    m_Process.waitForFinished(1000);
}

QString NginxServer::url(const QString& path) const
{
    return QString("%1://127.0.0.1:%2%3").arg(m_Tls ? "https" : "http").arg(m_Port).arg(path);
}

QString NginxServer::log() const
{
    QFile file(m_Dir.path() + "/error.log");
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList NginxServer::accessLog() const
{
    QFile file(m_Dir.path() + "/access.log");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Empty lines, including the one after the final newline, are dropped; a missing log gives an
    // empty list.
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

TestServer::TestServer(const QString& root)
{
    m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Only the error channel is forwarded, so standard output stays readable for the port line.
    m_Process.start("python3", {QStringLiteral(QC3_TESTSERVER_SCRIPT), "--root", root});
    if (!m_Process.waitForStarted(5000) || !m_Process.waitForReadyRead(10000))
        return;
    // The first line must read "PORT <number>"; "PORT 40123" sets m_Port to 40123, and any other
    // line leaves it 0.
    const QByteArray line = m_Process.readLine().trimmed();
    if (line.startsWith("PORT "))
        m_Port = static_cast<quint16>(line.mid(5).toUInt());
}

TestServer::~TestServer()
{
    // Stops the script by closing its standard input rather than terminating it; kill follows if
    // it has not exited within five seconds.
    m_Process.closeWriteChannel();
    if (!m_Process.waitForFinished(5000))
        m_Process.kill();
    m_Process.waitForFinished(1000);
}

QString TestServer::url(const QString& path) const
{
    return QString("http://127.0.0.1:%1%2").arg(m_Port).arg(path);
}

ProxyServer::ProxyServer()
{
    const quint16 port = freePort();
    const QString dir = m_Dir.path();
    const QString config = QString(R"(Port %1
Listen 127.0.0.1
Timeout 60
LogFile "%2/tinyproxy.log"
LogLevel Info
MaxClients 32
Allow 127.0.0.1
)")
                               .arg(port)
                               .arg(dir);
    QFile file(dir + "/tinyproxy.conf");
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
        return;
    file.close();
    m_Process.setProcessChannelMode(QProcess::ForwardedChannels);
    // -d keeps tinyproxy in the foreground, so m_Process is the proxy itself.
    m_Process.start("tinyproxy", {"-d", "-c", dir + "/tinyproxy.conf"});
    if (m_Process.waitForStarted(5000) && waitUntilListening(port))
        m_Port = port;
}

ProxyServer::~ProxyServer()
{
    stop();
}

void ProxyServer::stop()
{
    // Returns at once when already stopped, so an explicit stop followed by the destructor ends
    // the process only once.
    if (m_Process.state() == QProcess::NotRunning)
        return;
    m_Process.terminate();
    if (!m_Process.waitForFinished(5000))
        m_Process.kill();
    m_Process.waitForFinished(1000);
}

QString ProxyServer::url() const
{
    return QString("http://127.0.0.1:%1").arg(m_Port);
}

QString ProxyServer::log() const
{
    QFile file(m_Dir.path() + "/tinyproxy.log");
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
