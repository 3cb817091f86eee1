// The single-instance guard: a local socket in a folder only this user can write.
#include "singleinstancechecker.h"

#include "privatefolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

namespace {

const int kWaitMs = 1000;

// Only a peer of this very account is another instance: a socket of someone else's must neither
// silence this updater nor be told anything.
bool peerIsThisUser(qintptr descriptor)
{
    struct ucred peer = {};
    socklen_t size = sizeof peer;
    return descriptor >= 0 && ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0
           && peer.uid == ::geteuid();
}

} // namespace

SingleInstanceChecker::SingleInstanceChecker(QObject* parent)
    : QObject(parent), m_Server(new QLocalServer(this))
{
    connect(m_Server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    // Not listening only makes this updater unfindable; it runs all the same.
    const QString name = serverName();
    if (!name.isEmpty())
        listen(name);
}

SingleInstanceChecker::~SingleInstanceChecker()
{
    m_Server->close();
    delete m_Connection;
}

bool SingleInstanceChecker::listen(const QString& name)
{
    if (m_Server->listen(name))
        return true;
    if (m_Server->serverError() != QAbstractSocket::AddressInUseError)
        return false;
    // An updater that crashed leaves its socket file behind, and nobody would ever find an updater
    // of this installation again. A file that refuses connections has no listener: take it over.
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(kWaitMs) || probe.error() != QLocalSocket::ConnectionRefusedError)
        return false;
    QLocalServer::removeServer(name);
    return m_Server->listen(name);
}

bool SingleInstanceChecker::notifyOtherInstance(const QString& message)
{
    const QString name = serverName();
    if (name.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(name, QIODevice::ReadWrite);
    if (!socket.waitForConnected(kWaitMs) || !peerIsThisUser(socket.socketDescriptor()))
        return false;
    if (socket.write(message.toLatin1()) <= 0)
        return false;
    return socket.waitForBytesWritten(kWaitMs);
}

QString SingleInstanceChecker::serverName()
{
    const QString folder = socketFolder();
    return folder.isEmpty()
               ? QString()
               : folder + QLatin1Char('/') + serverName(QCoreApplication::applicationFilePath(), QDir::homePath());
}

// $XDG_RUNTIME_DIR where the session has one, else a folder of this user's own in the temporary
// folder; empty when neither is private, and the updater is then simply not findable.
QString SingleInstanceChecker::socketFolder()
{
    QString reason;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && PrivateFolder::usable(runtime, false, &reason))
        return QDir::cleanPath(runtime);
    const QString own = QDir::cleanPath(QDir::tempPath()) + QStringLiteral("/quillcast_update_run_%1").arg(::geteuid());
    return PrivateFolder::usable(own, true, &reason) ? own : QString();
}

QString SingleInstanceChecker::serverName(const QString& executablePath, const QString& homePath)
{
    QString key = executablePath.toLower() + homePath;
    key.remove(QLatin1Char('/'));
    key.remove(QLatin1Char(':'));
    const QByteArray bytes = key.toUtf8();
    const quint16 checksum = qChecksum(bytes.constData(), static_cast<uint>(bytes.size()), Qt::ChecksumIso3309);
    return QStringLiteral("QC3ClientUpdate") + QString::number(checksum, 16);
}

void SingleInstanceChecker::onNewConnection()
{
    delete m_Connection;
    m_Connection = m_Server->nextPendingConnection();
    if (!m_Connection)
        return;
    if (!peerIsThisUser(m_Connection->socketDescriptor())) {
        m_Connection->abort();
        m_Connection->deleteLater();
        m_Connection = nullptr;
        return;
    }
    m_Connection->setReadBufferSize(s_MaxMessageBytes);
    connect(m_Connection, &QLocalSocket::readyRead, this, &SingleInstanceChecker::onReadyRead);
}

void SingleInstanceChecker::onReadyRead()
{
    if (!m_Connection)
        return;
    QByteArray bytes = m_Connection->read(s_MaxMessageBytes);
    const int end = bytes.indexOf('\0');
    if (end >= 0)
        bytes.truncate(end);
    // The socket is still inside its own readyRead emission; it may only go once that returns.
    QLocalSocket* connection = m_Connection;
    m_Connection = nullptr;
    connection->deleteLater();
    emit otherInstanceActivate(QString::fromLatin1(bytes));
}
