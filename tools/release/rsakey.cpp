#include "rsakey.h"

#include <tomcrypt.h>

#include <QFile>

#include <mutex>

namespace {

constexpr unsigned long kSaltLength = 8;
constexpr unsigned long kSha1Length = 20;
constexpr qint64 kMaxKeyFileSize = 64 * 1024;

int s_HashIndex = -1;
int s_PrngIndex = -1;

bool initialise(QString* error)
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Debian's LibTomCrypt is built with LibTomMath only.
        ltc_mp = ltm_desc;
        if (register_prng(&sprng_desc) != -1 && register_hash(&sha1_desc) != -1) {
            s_HashIndex = find_hash("sha1");
            s_PrngIndex = find_prng("sprng");
        }
    });
    if (s_HashIndex >= 0 && s_PrngIndex >= 0)
        return true;
    *error = QStringLiteral("could not register SHA-1 and the system random generator with LibTomCrypt");
    return false;
}

QString libraryError(const char* operation, int err)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(operation), QLatin1String(error_to_string(err)));
}

bool readSmallFile(const QString& path, QByteArray* bytes, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the key %1: %2").arg(path, file.errorString());
        return false;
    }
    *bytes = file.read(kMaxKeyFileSize + 1);
    if (bytes->size() > kMaxKeyFileSize) {
        *error = QStringLiteral("%1 is too large for a key file").arg(path);
        return false;
    }
    return true;
}

// The DER body of the first PEM block whose label is one of `labels`; `label` receives it.
bool decodePem(const QByteArray& text, const QList<QByteArray>& labels, QByteArray* der, QByteArray* label,
               QString* error)
{
    for (const QByteArray& candidate : labels) {
        const QByteArray begin = "-----BEGIN " + candidate + "-----";
        const QByteArray end = "-----END " + candidate + "-----";
        const int start = text.indexOf(begin);
        if (start < 0)
            continue;
        const int bodyStart = start + begin.size();
        const int stop = text.indexOf(end, bodyStart);
        if (stop < 0) {
            *error = QStringLiteral("the PEM block has no end line");
            return false;
        }
        const QByteArray body = text.mid(bodyStart, stop - bodyStart);
        if (body.contains("Proc-Type:") || body.contains("DEK-Info:")) {
            *error = QStringLiteral("the key is encrypted; give an unencrypted key");
            return false;
        }
        QByteArray base64;
        for (const char c : body) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                base64.append(c);
        }
        const QByteArray::FromBase64Result decoded =
            QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.isEmpty()) {
            *error = QStringLiteral("the PEM block is not valid base64");
            return false;
        }
        *der = decoded.decoded;
        *label = candidate;
        return true;
    }
    if (text.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----"))
        *error = QStringLiteral("the key is encrypted; give an unencrypted key");
    else
        *error = QStringLiteral("no RSA key in PEM form found");
    return false;
}

} // namespace

RsaKey::RsaKey() = default;

RsaKey::~RsaKey()
{
    release();
}

void RsaKey::release()
{
    if (!m_Key)
        return;
    rsa_free(m_Key);
    delete m_Key;
    m_Key = nullptr;
}

bool RsaKey::import(const QByteArray& der, bool pkcs8, QString* error)
{
    release();
    auto* key = new rsa_key{};
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    const unsigned long length = static_cast<unsigned long>(der.size());
    const int err = pkcs8 ? rsa_import_pkcs8(bytes, length, nullptr, 0, key) : rsa_import(bytes, length, key);
    if (err != CRYPT_OK) {
        delete key;
        *error = libraryError(pkcs8 ? "rsa_import_pkcs8" : "rsa_import", err);
        return false;
    }
    m_Key = key;
    return true;
}

bool RsaKey::loadPrivatePem(const QString& path, QString* error)
{
    QByteArray text, der, label;
    if (!initialise(error) || !readSmallFile(path, &text, error))
        return false;
    if (!decodePem(text, {"RSA PRIVATE KEY", "PRIVATE KEY"}, &der, &label, error)) {
        *error = path + QStringLiteral(": ") + *error;
        return false;
    }
    if (!import(der, label == "PRIVATE KEY", error)) {
        *error = path + QStringLiteral(": not an RSA private key (") + *error + QStringLiteral(")");
        return false;
    }
    if (m_Key->type != PK_PRIVATE) {
        release();
        *error = path + QStringLiteral(": not an RSA private key");
        return false;
    }
    return true;
}

bool RsaKey::loadPublic(const QString& path, QString* error)
{
    QByteArray bytes;
    if (!initialise(error) || !readSmallFile(path, &bytes, error))
        return false;
    if (bytes.contains("-----BEGIN ")) {
        QByteArray der, label;
        if (!decodePem(bytes, {"RSA PUBLIC KEY", "PUBLIC KEY"}, &der, &label, error)) {
            *error = path + QStringLiteral(": ") + *error;
            return false;
        }
        bytes = der;
    }
    if (!import(bytes, false, error)) {
        *error = path + QStringLiteral(": not an RSA public key (") + *error + QStringLiteral(")");
        return false;
    }
    return true;
}

bool RsaKey::loadPublicDer(const QByteArray& der, QString* error)
{
    return initialise(error) && import(der, false, error);
}

QByteArray RsaKey::publicDer() const
{
    if (!m_Key)
        return QByteArray();
    QByteArray out(4096, '\0');
    unsigned long length = static_cast<unsigned long>(out.size());
    if (rsa_export(reinterpret_cast<unsigned char*>(out.data()), &length, PK_PUBLIC, m_Key) != CRYPT_OK)
        return QByteArray();
    out.resize(static_cast<int>(length));
    return out;
}

bool RsaKey::sign(const QByteArray& message, QByteArray* signature, QString* error) const
{
    if (!m_Key || m_Key->type != PK_PRIVATE) {
        *error = QStringLiteral("no private key loaded");
        return false;
    }
    unsigned char digest[kSha1Length];
    unsigned long digestLength = sizeof digest;
    int err = hash_memory(s_HashIndex, reinterpret_cast<const unsigned char*>(message.constData()),
                          static_cast<unsigned long>(message.size()), digest, &digestLength);
    if (err != CRYPT_OK) {
        *error = libraryError("hash_memory", err);
        return false;
    }
    QByteArray out(rsa_get_size(m_Key), '\0');
    unsigned long outLength = static_cast<unsigned long>(out.size());
    err = rsa_sign_hash_ex(digest, digestLength, reinterpret_cast<unsigned char*>(out.data()), &outLength,
                           LTC_PKCS_1_PSS, nullptr, s_PrngIndex, s_HashIndex, kSaltLength, m_Key);
    if (err != CRYPT_OK) {
        *error = libraryError("rsa_sign_hash_ex", err);
        return false;
    }
    out.resize(static_cast<int>(outLength));
    *signature = out;
    return true;
}

bool RsaKey::verify(const QByteArray& message, const QByteArray& signature) const
{
    if (!m_Key)
        return false;
    unsigned char digest[kSha1Length];
    unsigned long digestLength = sizeof digest;
    if (hash_memory(s_HashIndex, reinterpret_cast<const unsigned char*>(message.constData()),
                    static_cast<unsigned long>(message.size()), digest, &digestLength)
        != CRYPT_OK)
        return false;
    int valid = 0;
    const int err = rsa_verify_hash_ex(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       static_cast<unsigned long>(signature.size()), digest, digestLength,
                                       LTC_PKCS_1_PSS, s_HashIndex, kSaltLength, &valid, m_Key);
    return err == CRYPT_OK && valid == 1;
}

int RsaKey::modulusBits() const
{
    return m_Key ? rsa_get_size(m_Key) * 8 : 0;
}
