/*
 * Checks one file in one of two ways and reports the result as a task. CheckSigFunc::run compares
 * the file's streamed SHA-512 with an expected hex string, or, when that string is empty, verifies
 * the ".sig" file beside it against the embedded keys over a digest read in 256 KiB pieces. The
 * signature file is read whole, bounded by the key buffer's capacity.
 * CheckSignatureTaskSpecification creates a CheckSigFunc for the asynchronous run and turns its
 * boolean into checkDone, then a finished or failed state.
 */
#include "checksignaturetaskspecification.h"

#include "crypt_exception.h"
#include "rsahelper.h"

#include <QDebug>
#include <QFile>

namespace {

// Large enough that the per-read cost vanishes, small enough to stay in the cache.
constexpr qint64 kHashChunk = 256 * 1024;

// A signature is as long as the key's modulus, which the key buffer bounds.
constexpr qint64 kMaxSignatureSize = static_cast<qint64>(crypt_public_key_capacity);

} // namespace

CheckSigFunc::CheckSigFunc(const QString& filePath, const QString& expectedHash)
    : m_FilePath(filePath), m_ExpectedHash(expectedHash)
{
}

bool CheckSigFunc::run()
{
    // An empty expected hash selects the RSA path, so an empty string never means "skip the
    // check".
    return m_ExpectedHash.isEmpty() ? checkRSA() : checkSHA512();
}

bool CheckSigFunc::readFile(const QString& path, QByteArray& data, qint64 maxSize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(QString("Could not open file %1 for reading").arg(path));
        return false;
    }
    const qint64 size = file.size();
    // The size is compared before the buffer is resized, so an oversized file is refused without
    // allocating for it.
    if (size > maxSize) {
        qDebug() << "File" << path << "is larger than" << maxSize << "bytes";
        emit message(QString("could not read file %1 correctly").arg(path));
        return false;
    }
    data.resize(static_cast<int>(size));
    // A short read, as when the file shrinks between size() and read(), counts as a failure.
    if (file.read(data.data(), size) != size) {
        emit message(QString("could not read file %1 correctly").arg(path));
        return false;
    }
    return true;
}

QString CheckSigFunc::fileSha512(const QString& path, bool* opened)
{
    QFile file(path);
    const bool isOpen = file.open(QIODevice::ReadOnly);
    // The flag lets checkSHA512 tell an open failure from a read failure, since both return an
    // empty string.
    if (opened)
        *opened = isOpen;
    if (!isOpen)
        return QString();
    // Streamed, so that memory does not grow with the file. LibTomCrypt's SHA-512 runs at about
    // twice the speed of Qt's, and a download is checked while the next ones arrive.
    hash_state state;
    sha512_init(&state);
    QByteArray buffer(static_cast<int>(kHashChunk), Qt::Uninitialized);
    for (;;) {
        const qint64 count = file.read(buffer.data(), kHashChunk);
        // A read error mid-stream returns an empty string rather than the digest of a partial
        // file.
        if (count < 0)
            return QString();
        if (count == 0)
            break;
        sha512_process(&state, reinterpret_cast<const unsigned char*>(buffer.constData()),
                       static_cast<unsigned long>(count));
    }
    unsigned char digest[64];
    sha512_done(&state, digest);
    // The 64 digest bytes become 128 lowercase hex characters.
    return QString::fromLatin1(QByteArray::fromRawData(reinterpret_cast<const char*>(digest), sizeof digest).toHex());
}

bool CheckSigFunc::checkSHA512()
{
    bool opened = false;
    const QString computed = fileSha512(m_FilePath, &opened);
    if (computed.isEmpty()) {
        emit message(opened ? QString("could not read file %1 correctly").arg(m_FilePath)
                            : QString("Could not open file %1 for reading").arg(m_FilePath));
        return false;
    }
    // Comparing without case lets an uppercase expected hash match the lowercase result of
    // fileSha512.
    const bool pass = m_ExpectedHash.compare(computed, Qt::CaseInsensitive) == 0;
    qDebug() << "SHA512 check:" << m_ExpectedHash << computed << "=>" << (pass ? "true" : "false");
    return pass;
}

// The digest of the signed file, read in pieces: a product ini grows with the installation, and a
// large one must not be held whole.
bool CheckSigFunc::signedDigest(unsigned char* digest)
{
    QFile file(m_FilePath);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(QString("Could not open file %1 for reading").arg(m_FilePath));
        return false;
    }
    // The size is checked here and again as bytes arrive, since the file can grow while it is
    // read.
    if (file.size() > s_MaxSignedFileSize) {
        qDebug() << "File" << m_FilePath << "is larger than" << s_MaxSignedFileSize << "bytes";
        emit message(QString("could not read file %1 correctly").arg(m_FilePath));
        return false;
    }
    crypt_init();
    CryptDigest hash;
    QByteArray buffer(static_cast<int>(kHashChunk), Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 count = file.read(buffer.data(), kHashChunk);
        // On a read error count is -1, but the same test returns before total is used.
        total += count;
        if (count < 0 || total > s_MaxSignedFileSize) {
            emit message(QString("could not read file %1 correctly").arg(m_FilePath));
            return false;
        }
        if (count == 0)
            break;
        hash.add(reinterpret_cast<const unsigned char*>(buffer.constData()), static_cast<std::size_t>(count));
    }
    hash.finish(digest);
    return true;
}

bool CheckSigFunc::checkRSA()
{
    const QString signaturePath = m_FilePath + ".sig";
    QByteArray signature;
    // The signature is read first, so a missing or oversized ".sig" fails before a large file is
    // hashed.
    if (!readFile(signaturePath, signature, kMaxSignatureSize)) {
        qDebug() << "RSA check failed, could not read" << signaturePath;
        return false;
    }
    // Hashing and verification share one try, so a crypt_exception from either counts as a failed
    // check.
    try {
        unsigned char digest[CryptDigest::s_Length];
        if (!signedDigest(digest)) {
            qDebug() << "RSA check failed, could not read" << m_FilePath;
            return false;
        }
        const bool pass = crypt_verify_digest_with_embedded_keys(
            digest, reinterpret_cast<const unsigned char*>(signature.constData()),
            static_cast<std::size_t>(signature.size()));
        qDebug() << "RSA check" << (pass ? "true" : "false");
        return pass;
    } catch (const crypt_exception& e) {
        qDebug() << "RSA check failed, caught exception" << e.what();
        return false;
    }
}

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString& filePath,
                                                                 const QString& expectedHash, bool failOnMismatch,
                                                                 QObject* parent, double weight)
    : ASyncTaskSpecification(parent, weight),
      m_FilePath(filePath),
      m_ExpectedHash(expectedHash),
      m_FailOnMismatch(failOnMismatch)
{
}

ASyncFunc* CheckSignatureTaskSpecification::createFunc()
{
    return new CheckSigFunc(m_FilePath, m_ExpectedHash);
}

void CheckSignatureTaskSpecification::runDone(bool ok)
{
    // A result arriving when the task is no longer Running is dropped without any signal.
    if (m_State != Running)
        return;
    if (ok) {
        emit checkDone(true, this);
        setFinished();
        return;
    }
    qDebug() << "Signature check failed for" << m_FilePath;
    // The user sees the display name when one was set, otherwise the path.
    emit message(QString("Signature check failed for %1").arg(m_DisplayName.isEmpty() ? m_FilePath : m_DisplayName));
    emit checkDone(false, this);
    // Without failOnMismatch a failed check still finishes the task; the caller learns of it only
    // through checkDone(false).
    if (m_FailOnMismatch)
        setFailed();
    else
        setFinished();
}
