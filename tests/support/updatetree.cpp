/*
 * Builds the files of one update version below a root directory for tests. addFile writes a
 * payload file and queues an ini line with its hashes and sizes, and addLine queues any other
 * line. Each line belongs either to the client step or to the updater's own step, which decides
 * the ini it lands in. publish turns the queued lines into both product inis: each is written with
 * QSettings, packed into a container beside it, and signed with openssl; then the plain ini is
 * deleted.
 */
#include "updatetree.h"

#include "container/container.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>

namespace {

// Creates the parent folders first; false unless every byte was written.
bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Empty on failure, so a missing container is hashed as empty content.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString iniName(bool clientStep)
{
    return clientStep ? QStringLiteral("qc3_client_linux_x86.ini") : QStringLiteral("update_linux_x86.ini");
}

} // namespace

QString sha512Hex(const QByteArray& content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha512).toHex());
}

UpdateTree::UpdateTree(const QString& root, int version) : m_Root(root), m_Version(version) {}

QString UpdateTree::basePath()
{
    return QStringLiteral("/updater-images/client/");
}

QString UpdateTree::versionDir() const
{
    return m_Root + basePath() + QString::number(m_Version);
}

void UpdateTree::addFile(bool clientStep, const QString& section, const QString& relative, const QByteArray& content,
                         bool packed)
{
    const QString dir = versionDir() + QLatin1Char('/') + section + QLatin1Char('/');
    if (!packed) {
        writeFile(dir + relative, content);
        // Plain value: hex SHA-512, two colons, byte count; a 3-byte file gives "<128 hex
        // digits>::3".
        addLine(clientStep, section, relative, sha512Hex(content) + "::" + QString::number(content.size()));
        return;
    }
    // The content goes to a .plain copy, is packed into relative + "._lzma2_", and the copy is
    // removed, so only the container stays on disk.
    const QString key = relative + QStringLiteral("._lzma2_");
    const QString plain = dir + relative + QStringLiteral(".plain");
    writeFile(plain, content);
    binpatch::PackContainer(QFile::encodeName(plain).constData(), QFile::encodeName(dir + key).constData(), true);
    QFile::remove(plain);
    // The value holds the container's hash and size, then the unpacked content's hash and size,
    // then the relative name, joined by two colons.
    const QByteArray container = readFile(dir + key);
    addLine(clientStep, section, key,
            QStringList{sha512Hex(container), QString::number(container.size()), sha512Hex(content),
                        QString::number(content.size()), relative}
                .join(QStringLiteral("::")));
}

void UpdateTree::addLine(bool clientStep, const QString& section, const QString& key, const QVariant& value)
{
    m_Lines.append(Line{clientStep, section, key, value});
}

bool UpdateTree::publish(const QString& privateKeyPem)
{
    // The client ini goes first; if it fails, the updater ini is not attempted.
    return publishIni(true, privateKeyPem) && publishIni(false, privateKeyPem);
}

bool UpdateTree::publishIni(bool clientStep, const QString& privateKeyPem)
{
    const QString ini = versionDir() + QLatin1Char('/') + iniName(clientStep);
    // QSettings lives in its own scope so the ini is written and closed before it is packed and
    // signed.
    QDir().mkpath(versionDir());
    {
        QSettings settings(ini, QSettings::IniFormat);
        // The version key is written outside any group.
        if (m_NamesVersion)
            settings.setValue(QStringLiteral("version"), m_Version);
        for (const Line& line : qAsConst(m_Lines)) {
            if (line.clientStep != clientStep)
                continue;
            // Lines of the other step are skipped; two lines with the same section and key leave
            // the later value.
            settings.beginGroup(line.section);
            settings.setValue(line.key, line.value);
            settings.endGroup();
        }
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return false;
    }
    // A packing failure ends publishing before anything is signed.
    if (!binpatch::PackContainer(QFile::encodeName(ini).constData(), QFile::encodeName(ini + "._lzma2_").constData(),
                                 false))
        return false;
    QProcess openssl;
    // RSA-PSS over SHA-1 with an 8-byte salt, written to ini.sig; the signature covers the
    // unpacked text.
    openssl.start(QStringLiteral("openssl"),
                  {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:8", "-sign",
                   privateKeyPem, "-out", ini + ".sig", ini});
    const bool signedOk = openssl.waitForFinished(60000) && openssl.exitCode() == 0;
    QFile::remove(ini); // the server holds only the packed form and the signature
    return signedOk;
}
