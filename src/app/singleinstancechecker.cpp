#include "singleinstancechecker.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace {

const int kWaitMs = 1000;

}

SingleInstanceChecker::SingleInstanceChecker(QObject* parent)
    : QObject(parent), m_Server(new QLocalServer(this))
{
    connect(m_Server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    // Not listening only makes this updater unfindable; it runs all the same.
    listen(serverName());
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
    QLocalSocket socket;
    socket.connectToServer(serverName(), QIODevice::ReadWrite);
    if (!socket.waitForConnected(kWaitMs))
        return false;
    if (socket.write(message.toLatin1()) <= 0)
        return false;
    return socket.waitForBytesWritten(kWaitMs);
}

QString SingleInstanceChecker::serverName()
{
    return serverName(QCoreApplication::applicationFilePath(), QDir::homePath());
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
