#ifndef RSAHELPER_H
#define RSAHELPER_H

#include <cstddef>

#define LTM_DESC
#include <tomcrypt.h>

// The public keys that product ini and version answer signatures are checked with: each a DER
// RSAPublicKey at the start of its buffer, the rest zero. Generated at build time from
// QC3_PUBLIC_KEY_FILE; more than one while a signing key is being replaced.
constexpr std::size_t crypt_public_key_capacity = 2048;
extern const std::size_t crypt_public_key_count;
extern const unsigned char crypt_public_keys[][crypt_public_key_capacity];

// Registers the generator, SHA-1 and the math provider. Safe to call more than once and from any
// thread; throws crypt_exception when registration fails.
void crypt_init();

// Throws crypt_exception "operation: <library text>" unless err is CRYPT_OK.
void crypt_check(int err, const char* operation);

// The length of the DER element at the start of buffer, read from its header; 0 when the header is
// malformed or the element does not fit in capacity.
std::size_t crypt_der_length(const unsigned char* buffer, std::size_t capacity);

// Imports an RSA key (RSAPublicKey, SubjectPublicKeyInfo or RSAPrivateKey) from DER; the caller
// releases it with rsa_free. Throws crypt_exception.
void crypt_import_key(const unsigned char* der, std::size_t length, rsa_key* key);

// RSA-PSS over the SHA-1 of the message with a salt of 8 bytes; the signature is as long as the
// key's modulus. Throws crypt_exception on a library error, including a signature of another length.
bool crypt_verify(rsa_key* key, const unsigned char* message, std::size_t messageLength,
                  const unsigned char* signature, std::size_t signatureLength);

// The SHA-1 that signatures are made over, fed in pieces, so that a large file is never held
// whole. Throws crypt_exception.
class CryptDigest {
public:
    static constexpr std::size_t s_Length = 20;
    CryptDigest();
    void add(const unsigned char* data, std::size_t length);
    void finish(unsigned char* digest);

private:
    hash_state m_State;
};

// crypt_verify for a message whose digest (CryptDigest::s_Length bytes) is known.
bool crypt_verify_digest(rsa_key* key, const unsigned char* digest, const unsigned char* signature,
                         std::size_t signatureLength);
bool crypt_verify_digest_with_embedded_keys(const unsigned char* digest, const unsigned char* signature,
                                            std::size_t signatureLength);

// Imports the key, verifies and releases the key again.
bool crypt_verify_with_key(const unsigned char* keyDer, std::size_t keyCapacity, const unsigned char* message,
                           std::size_t messageLength, const unsigned char* signature, std::size_t signatureLength);

// True when the signature verifies with any of the embedded keys. A key the signature does not fit
// (another modulus length) only counts as not verifying; when no key verifies and one of them
// threw, the first such exception is thrown again.
bool crypt_verify_with_embedded_keys(const unsigned char* message, std::size_t messageLength,
                                     const unsigned char* signature, std::size_t signatureLength);

#endif
