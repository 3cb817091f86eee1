/*
 * Wraps LibTomCrypt to check RSA-PSS signatures over SHA-1 digests. Every public entry point first
 * calls crypt_init, which registers the generator, hash and math provider once and records the
 * table indices that crypt_verify_digest hands to the library. A key's length is read from its own
 * DER header, and the key lives in a scoped holder that frees it. The message is hashed with
 * CryptDigest before the digest is checked. crypt_check turns library errors into crypt_exception;
 * the embedded-key search catches them per key and rethrows the first only when no key verifies.
 */
#include "rsahelper.h"

#include "crypt_exception.h"

#include <exception>
#include <mutex>
#include <string>

namespace {

// The PSS salt length passed to the library, so it must match what the signer used.
constexpr unsigned long kSaltLength = 8;
// Same value as CryptDigest::s_Length; the digest buffers below are sized by it.
constexpr unsigned long kSha1Length = 20;

// Both stay -1 until registerAll succeeds; only s_HashIndex is read, by crypt_verify_digest, which
// runs crypt_init first.
int s_HashIndex = -1;
int s_PrngIndex = -1;

void registerAll()
{
    if (register_prng(&sprng_desc) == -1)
        throw crypt_exception("Error registering sha1");
    // The RSA functions do their big-number arithmetic through ltc_mp, so it must be set before
    // any import or verify.
    ltc_mp = ltm_desc;
    if (register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    s_HashIndex = find_hash("sha1");
    s_PrngIndex = find_prng("sprng");
}

// Frees the key on every way out of the verification.
class KeyHolder {
public:
    KeyHolder() = default;
    ~KeyHolder()
    {
        if (m_Imported)
            rsa_free(&m_Key);
    }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;

    void import(const unsigned char* der, std::size_t length)
    {
        crypt_import_key(der, length, &m_Key);
        // Set only after crypt_import_key returns; if the import throws, the destructor does not
        // rsa_free an untouched key.
        m_Imported = true;
    }
    rsa_key* key() { return &m_Key; }

private:
    rsa_key m_Key{};
    bool m_Imported = false;
};

} // namespace

void crypt_init()
{
    // call_once runs again after a throw, so a failed registration is reported on every call.
    static std::once_flag once;
    std::call_once(once, registerAll);
}

void crypt_check(int err, const char* operation)
{
    if (err != CRYPT_OK)
        throw crypt_exception(std::string(operation) + ": " + error_to_string(err));
}

std::size_t crypt_der_length(const unsigned char* buffer, std::size_t capacity)
{
    // Needs the tag byte and the first length byte; the tag at buffer[0] is not inspected.
    if (capacity < 2)
        return 0;
    const unsigned char first = buffer[1];
    std::size_t header = 2;
    std::size_t content = 0;
    // Short form, e.g. 30 40 gives 2 + 64 = 66. Long form, e.g. 30 82 01 0a gives count 2, content
    // 0x010a = 266, header 4, total 270.
    if (first < 0x80) {
        content = first;
    } else {
        const std::size_t count = first & 0x7f;
        // Long form with one to four length bytes; anything longer cannot fit in a key buffer.
        if (count == 0 || count > 4 || capacity < 2 + count)
            return 0;
        for (std::size_t i = 0; i < count; ++i)
            content = (content << 8) | buffer[2 + i];
        header += count;
    }
    // Written as a subtraction so that it cannot overflow; the earlier checks guarantee capacity
    // >= header.
    if (content > capacity - header)
        return 0;
    return header + content;
}

void crypt_import_key(const unsigned char* der, std::size_t length, rsa_key* key)
{
    crypt_check(rsa_import(der, static_cast<unsigned long>(length), key), "rsa_import");
}

CryptDigest::CryptDigest()
{
    crypt_check(sha1_init(&m_State), "sha1");
}

void CryptDigest::add(const unsigned char* data, std::size_t length)
{
    crypt_check(sha1_process(&m_State, data, static_cast<unsigned long>(length)), "sha1");
}

void CryptDigest::finish(unsigned char* digest)
{
    crypt_check(sha1_done(&m_State, digest), "sha1");
}

bool crypt_verify(rsa_key* key, const unsigned char* message, std::size_t messageLength,
                  const unsigned char* signature, std::size_t signatureLength)
{
    crypt_init();
    unsigned char digest[kSha1Length];
    CryptDigest hash;
    hash.add(message, messageLength);
    hash.finish(digest);
    return crypt_verify_digest(key, digest, signature, signatureLength);
}

bool crypt_verify_digest(rsa_key* key, const unsigned char* digest, const unsigned char* signature,
                         std::size_t signatureLength)
{
    crypt_init();
    int status = 0;
    // The library returns CRYPT_OK for a well-formed but wrong signature and reports the result in
    // status. Only errors, such as a signature whose length does not fit the key, throw.
    crypt_check(rsa_verify_hash_ex(signature, static_cast<unsigned long>(signatureLength), digest, kSha1Length,
                                   LTC_PKCS_1_PSS, s_HashIndex, kSaltLength, &status, key),
                "rsa_verify_hash");
    return status == 1;
}

bool crypt_verify_with_key(const unsigned char* keyDer, std::size_t keyCapacity, const unsigned char* message,
                           std::size_t messageLength, const unsigned char* signature, std::size_t signatureLength)
{
    crypt_init();
    KeyHolder holder;
    // A malformed header gives length 0, which still goes to the import; whatever the library then
    // reports is thrown from crypt_check.
    holder.import(keyDer, crypt_der_length(keyDer, keyCapacity));
    return crypt_verify(holder.key(), message, messageLength, signature, signatureLength);
}

bool crypt_verify_with_embedded_keys(const unsigned char* message, std::size_t messageLength,
                                     const unsigned char* signature, std::size_t signatureLength)
{
    crypt_init();
    unsigned char digest[kSha1Length];
    CryptDigest hash;
    hash.add(message, messageLength);
    hash.finish(digest);
    return crypt_verify_digest_with_embedded_keys(digest, signature, signatureLength);
}

bool crypt_verify_digest_with_embedded_keys(const unsigned char* digest, const unsigned char* signature,
                                            std::size_t signatureLength)
{
    crypt_init();
    std::exception_ptr firstError;
    // Returns as soon as any key verifies, even when an earlier key threw.
    for (std::size_t i = 0; i < crypt_public_key_count; ++i) {
        try {
            KeyHolder holder;
            holder.import(crypt_public_keys[i], crypt_der_length(crypt_public_keys[i], crypt_public_key_capacity));
            if (crypt_verify_digest(holder.key(), digest, signature, signatureLength))
                return true;
        } catch (const crypt_exception&) {
            // Only the first failure is kept; errors from later keys are dropped.
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    // Reached only when no key verified: a stored error wins over a plain false.
    if (firstError)
        std::rethrow_exception(firstError);
    return false;
}
