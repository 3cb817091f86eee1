#ifndef QC3_RELEASE_RSAKEY_H
#define QC3_RELEASE_RSAKEY_H

#include <QByteArray>
#include <QString>

struct Rsa_key;

// An RSA key for the product ini signature: RSA-PSS over SHA-1 with a salt of 8 bytes, the
// signature stored as raw bytes (as long as the modulus).
class RsaKey {
public:
    RsaKey();
    ~RsaKey();
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    // A PEM private key: PKCS#1 ("RSA PRIVATE KEY") or PKCS#8 ("PRIVATE KEY"), unencrypted.
    bool loadPrivatePem(const QString& path, QString* error);
    // A public key: DER or PEM, PKCS#1 RSAPublicKey or SubjectPublicKeyInfo.
    bool loadPublic(const QString& path, QString* error);
    // A DER RSAPublicKey.
    bool loadPublicDer(const QByteArray& der, QString* error);

    // The public half as a DER RSAPublicKey (as the updater embeds it); empty without a key.
    QByteArray publicDer() const;

    bool sign(const QByteArray& message, QByteArray* signature, QString* error) const;
    // False for a wrong signature and for anything the library refuses (such as a wrong length).
    bool verify(const QByteArray& message, const QByteArray& signature) const;

    int modulusBits() const;

private:
    bool import(const QByteArray& der, bool pkcs8, QString* error);
    void release();

    Rsa_key* m_Key = nullptr;
};

#endif
