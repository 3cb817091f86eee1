/*
 * Tests the signature and hash checks used for update files. The first cases call
 * crypt_verify_with_key and crypt_der_length directly, with keys laid out as in the program and
 * signatures made by openssl. The middle cases run CheckSigFunc against the embedded keys and skip
 * when the build embeds other keys. The last drive CheckSignatureTaskSpecification through
 * execute, cancel, reset and a sibling's failure. The Signatures fixture supplies a temporary
 * directory and calls crypt_init before each test.
 */
#include "checksignaturetaskspecification.h"
#include "crypt_exception.h"
#include "downloadtestsupport.h"
#include "rsahelper.h"
#include "scriptedtask.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The public halves are DER files, compared byte for byte with the embedded keys.
const QString kDevPrivateKey = QStringLiteral(QC3_SOURCE_DIR "/keys/dev-private.pem");
const QString kDevPublicKey = QStringLiteral(QC3_SOURCE_DIR "/keys/dev-public.der");

const QString kDevNextPrivateKey = QStringLiteral(QC3_SOURCE_DIR "/keys/dev-next-private.pem");
const QString kDevNextPublicKey = QStringLiteral(QC3_SOURCE_DIR "/keys/dev-next-public.der");

// True only when exactly two keys are embedded and each begins with the bytes of the matching
// development DER file.
bool embeddedKeysAreTheDevelopmentPair()
{
    if (crypt_public_key_count != 2)
        return false;
    const QByteArray first = readFile(kDevPublicKey);
    const QByteArray second = readFile(kDevNextPublicKey);
    return !first.isEmpty() && !second.isEmpty()
           && QByteArray(reinterpret_cast<const char*>(crypt_public_keys[0]), first.size()) == first
           && QByteArray(reinterpret_cast<const char*>(crypt_public_keys[1]), second.size()) == second;
}

// Stricter for the first key: every byte of its buffer after the DER bytes must be zero.
bool embeddedKeyIsTheDevelopmentKey()
{
    const QByteArray der = readFile(kDevPublicKey);
    const QByteArray embedded(reinterpret_cast<const char*>(crypt_public_keys[0]), int(crypt_public_key_capacity));
    return !der.isEmpty() && embedded.startsWith(der) && embedded.mid(der.size()).count('\0') == embedded.size() - der.size();
}

// The key as it lies in the program: the DER encoding at the start of a zeroed 2048-byte buffer.
std::vector<unsigned char> keyBuffer(const QByteArray& der)
{
    std::vector<unsigned char> buffer(crypt_public_key_capacity, 0);
    std::copy(der.begin(), der.end(), buffer.begin());
    return buffer;
}

enum class Verdict { Valid, Invalid, Exception };

// Maps the three outcomes: true, false, or a crypt_exception thrown by the call.
Verdict verify(const QByteArray& keyDer, const QByteArray& message, const QByteArray& signature)
{
    const std::vector<unsigned char> key = keyBuffer(keyDer);
    try {
        return crypt_verify_with_key(key.data(), key.size(), reinterpret_cast<const unsigned char*>(message.constData()),
                                     static_cast<std::size_t>(message.size()),
                                     reinterpret_cast<const unsigned char*>(signature.constData()),
                                     static_cast<std::size_t>(signature.size()))
                   ? Verdict::Valid
                   : Verdict::Invalid;
    } catch (const crypt_exception&) {
        return Verdict::Exception;
    }
}

QString sha512Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

// Toggles the lowest bit of one byte: index 3 of "[client]" turns it into "[clhent]".
QByteArray flipped(QByteArray bytes, int index)
{
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    return bytes;
}

class Signatures : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        crypt_init();
    }
    QString path(const QString& name) const { return m_Dir.path() + "/" + name; }

    QTemporaryDir m_Dir;
};

TEST_F(Signatures, PssOverSha1WithSalt8VerifiesForKeysOf1024And3072Bits)
{
    const QString key3072 = path("key3072.pem");
    ASSERT_TRUE(runOpenssl({"genrsa", "-out", key3072, "3072"}));
    // The signature length equals the modulus length in bytes: 128 for the 1024-bit development
    // key, 384 for 3072 bits.
    const struct {
        QString privateKey;
        int signatureSize;
    } keys[] = {{kDevPrivateKey, 128}, {key3072, 384}};
    const QByteArray message = "[client]\nqc3client_linux_x86._lzma2_=aa::1\n";
    ASSERT_TRUE(writeFile(path("product.ini"), message));
    QByteArray otherSignature;
    for (const auto& key : keys) {
        SCOPED_TRACE(key.signatureSize);
        // The public key is exported as a DER RSAPublicKey, the form verify is given.
        ASSERT_TRUE(runOpenssl({"rsa", "-in", key.privateKey, "-RSAPublicKey_out", "-outform", "DER", "-out",
                                path("public.der")}));
        const QByteArray publicKey = readFile(path("public.der"));
        ASSERT_TRUE(signFile(key.privateKey, path("product.ini"), path("salt8.sig")));
        // The last argument of signFile is the salt length; the salt-0 signature must not pass.
        ASSERT_TRUE(signFile(key.privateKey, path("product.ini"), path("salt0.sig"), 0));
        const QByteArray signature = readFile(path("salt8.sig"));
        ASSERT_EQ(signature.size(), key.signatureSize);

        EXPECT_EQ(verify(publicKey, message, signature), Verdict::Valid);
        EXPECT_EQ(verify(publicKey, flipped(message, 3), signature), Verdict::Invalid);
        // A flipped signature byte or a salt-0 signature need only fail to be Valid: Invalid and
        // an exception are both accepted.
        EXPECT_NE(verify(publicKey, message, flipped(signature, 60)), Verdict::Valid);
        EXPECT_NE(verify(publicKey, message, readFile(path("salt0.sig"))), Verdict::Valid);
        // A signature one byte shorter than the modulus throws instead of returning false.
        EXPECT_EQ(verify(publicKey, message, signature.left(signature.size() - 1)), Verdict::Exception);
        // From the second key on, the first key's signature, of another length, is offered and
        // must throw.
        if (!otherSignature.isEmpty()) {
            EXPECT_EQ(verify(publicKey, message, otherSignature), Verdict::Exception) << "a signature of the other key";
        }
        otherSignature = signature;
    }
    EXPECT_EQ(verify(QByteArray("\x30\x03\x02\x01\x05", 5), message, otherSignature), Verdict::Exception)
        << "no RSA key";
}

TEST_F(Signatures, TheDerHeaderBoundsTheKey)
{
    // Each row gives the leading key bytes, the capacity passed to crypt_der_length and the length
    // it must return; the rest of each buffer is zero.
    const struct {
        QByteArray bytes;
        std::size_t capacity;
        std::size_t length;
    } rows[] = {
        {QByteArray("\x30\x03\x02\x01\x05", 5), 2048, 5},
        {QByteArray("\x30\x81\x89", 3), 2048, 140},
        {QByteArray("\x30\x82\x01\x8a", 4), 2048, 398},
        {QByteArray("\x30\x82\x07\xfd", 4), 2048, 0},
        {QByteArray("\x30\x82\x07\xfc", 4), 2048, 2048},
        {QByteArray("\x30\x84\xff\xff\xff\xff", 6), 2048, 0},
        {QByteArray("\x30\x85\x01\x01\x01\x01\x01", 7), 2048, 0},
        {QByteArray("\x30\x80", 2), 2048, 0},
        {QByteArray("\x30\x81", 2), 2, 0},
        {QByteArray("\x30", 1), 1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes.toHex().toStdString());
        const std::vector<unsigned char> buffer = keyBuffer(row.bytes);
        EXPECT_EQ(crypt_der_length(buffer.data(), row.capacity), row.length);
    }
    // crypt_check throws on an error code with a message starting with the context and ": ", and
    // stays silent for CRYPT_OK.
    EXPECT_THROW(crypt_check(CRYPT_INVALID_PACKET, "rsa_import"), crypt_exception);
    try {
        crypt_check(CRYPT_INVALID_PACKET, "rsa_import");
    } catch (const crypt_exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("rsa_import: ", 0), 0u) << e.what();
    }
    EXPECT_NO_THROW(crypt_check(CRYPT_OK, "rsa_import"));
}

TEST_F(Signatures, TheProductIniIsCheckedWithTheEmbeddedKey)
{
    if (!embeddedKeyIsTheDevelopmentKey())
        GTEST_SKIP() << "built with another key than keys/dev-public.der";
    const QString ini = path("product.ini");
    const QString sig = ini + ".sig";
    const QByteArray message = "[client]\na=b\n";
    const struct {
        const char* name;
        QByteArray content;
        int saltLength;
        int signatureBytes; // -1: as signed; 0: no signature file
        bool pass;
    } rows[] = {
        {"good", message, 8, -1, true},
        {"empty ini", QByteArray(), 8, -1, true},
        {"signature of other content", "[client]\na=c\n", 8, -1, false},
        {"salt length 0", message, 0, -1, false},
        {"signature one byte short", message, 8, 127, false},
        {"signature of 256 bytes", message, 8, 256, false},
        {"no signature file", message, 8, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(writeFile(ini, row.content));
        // Every row is signed first; the size rows then cut or pad the signature file and the
        // no-signature row deletes it.
        ASSERT_TRUE(signFile(kDevPrivateKey, ini, sig, row.saltLength));
        if (row.signatureBytes == 0) {
            QFile::remove(sig);
        } else if (row.signatureBytes > 0) {
            // With truncation on, leftJustified yields exactly signatureBytes bytes: 127 drops the
            // last of 128, 256 appends 128 'x' bytes.
            ASSERT_TRUE(writeFile(sig, readFile(sig).leftJustified(row.signatureBytes, 'x', true)));
        }
        // This row signed the other content; restoring the original content makes the signature
        // stale.
        if (QString(row.name) == "signature of other content") {
            ASSERT_TRUE(writeFile(ini, message));
        }
        // The expected hash is empty in every row, so the outcome depends on the .sig file beside
        // the ini.
        CheckSigFunc func(ini, QString());
        QStringList messages;
        QObject::connect(&func, &ASyncFunc::message, [&messages](const QString& m) { messages << m; });
        EXPECT_EQ(func.run(), row.pass);
        // Only a missing signature file produces a message; a bad signature shows only in the
        // return value.
        if (row.signatureBytes == 0)
            EXPECT_EQ(messages, QStringList{"Could not open file " + sig + " for reading"});
        else
            EXPECT_TRUE(messages.isEmpty());
    }
}

// While a signing key is replaced the program trusts the old and the new key: a signature by either
// passes, whatever the modulus length, and one by any other key fails.
TEST_F(Signatures, ASignatureByAnyEmbeddedKeyPassesAndNoOther)
{
    if (!embeddedKeysAreTheDevelopmentPair())
        GTEST_SKIP() << "built with other keys than keys/dev-public.der and keys/dev-next-public.der";
    const QString other1024 = path("other1024.pem");
    const QString other2048 = path("other2048.pem");
    // Other keys of both lengths, so a pass cannot come from the modulus length alone.
    ASSERT_TRUE(runOpenssl({"genrsa", "-out", other1024, "1024"}));
    ASSERT_TRUE(runOpenssl({"genrsa", "-out", other2048, "2048"}));
    const QString ini = path("product.ini");
    ASSERT_TRUE(writeFile(ini, "[client]\na=b\n"));
    const struct {
        const char* name;
        QString privateKey;
        bool pass;
    } rows[] = {
        {"the first key (1024 bits)", kDevPrivateKey, true},
        {"the second key (2048 bits)", kDevNextPrivateKey, true},
        {"another key of the first's length", other1024, false},
        {"another key of the second's length", other2048, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(signFile(row.privateKey, ini, ini + ".sig"));
        CheckSigFunc func(ini, QString());
        EXPECT_EQ(func.run(), row.pass);
    }
}

TEST_F(Signatures, Sha512IsComparedIgnoringCaseAndStreamedThroughTheHash)
{
    // Several of the check's read chunks and a bit more.
    const QByteArray large = patternBytes(3 * 256 * 1024 + 17, 5);
    // 3 × 256 KiB + 17 = 786449 bytes.
    ASSERT_TRUE(writeFile(path("large.bin"), large));
    ASSERT_TRUE(writeFile(path("empty.bin"), QByteArray()));
    const struct {
        const char* name;
        QString file;
        QString expected;
        bool pass;
    } rows[] = {
        {"lower case", "large.bin", sha512Hex(large), true},
        {"upper case", "large.bin", sha512Hex(large).toUpper(), true},
        {"empty file", "empty.bin", sha512Hex(QByteArray()), true},
        {"other content", "large.bin", sha512Hex(large.left(large.size() - 1)), false},
        {"truncated value", "large.bin", sha512Hex(large).left(127), false},
        {"missing file", "missing.bin", sha512Hex(large), false},
    };
    // A SHA-512 hex string has 128 digits; a 127-digit value fails rather than counting as a
    // prefix, and upper case still passes.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CheckSigFunc func(path(row.file), row.expected);
        QStringList messages;
        QObject::connect(&func, &ASyncFunc::message, [&messages](const QString& m) { messages << m; });
        EXPECT_EQ(func.run(), row.pass);
        // Only the missing file produces a message.
        if (row.file == "missing.bin")
            EXPECT_EQ(messages, QStringList{"Could not open file " + path(row.file) + " for reading"});
        else
            EXPECT_TRUE(messages.isEmpty());
    }
}

class CheckTask : public Signatures {
protected:
    void SetUp() override
    {
        Signatures::SetUp();
        // Every CheckTask test starts with a 4096-byte file whose hash the rows compare against.
        m_Content = patternBytes(4096);
        ASSERT_TRUE(writeFile(path("file.bin"), m_Content));
    }
    QByteArray m_Content;
};

TEST_F(CheckTask, AFailedCheckEndsTheTaskAsAskedAndAlwaysReportsIt)
{
    // A mismatch ends the task Failed only when failOnMismatch is set; otherwise it still
    // finishes.
    const struct {
        bool matches;
        bool failOnMismatch;
        TaskState end;
    } rows[] = {{true, true, Finished}, {false, false, Finished}, {false, true, Failed}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.matches << row.failOnMismatch);
        const QString expected = row.matches ? sha512Hex(m_Content) : sha512Hex("other");
        CheckSignatureTaskSpecification task(path("file.bin"), expected, row.failOnMismatch, nullptr, 0.2);
        TaskRecorder recorder(&task);
        // checkDone carries the outcome and the task itself and comes exactly once in each row.
        QSignalSpy done(&task, &CheckSignatureTaskSpecification::checkDone);
        task.execute();
        ASSERT_TRUE(waitForEnd(task));
        EXPECT_EQ(task.state(), row.end);
        ASSERT_EQ(done.count(), 1);
        EXPECT_EQ(done.first().at(0).toBool(), row.matches);
        EXPECT_EQ(done.first().at(1).value<CheckSignatureTaskSpecification*>(), &task);
        // The failure text comes on every mismatch, even when the task still finishes.
        if (row.matches)
            EXPECT_TRUE(recorder.messages.isEmpty());
        else
            EXPECT_EQ(recorder.messages, QStringList{"Signature check failed for " + path("file.bin")});
        // Exactly one of finished and canceled is emitted.
        EXPECT_EQ(recorder.finished + recorder.canceled, 1);
    }
}

TEST_F(CheckTask, RunsToItsResultWhateverHappensAroundIt)
{
    const QString expected = sha512Hex(m_Content);

    CheckSignatureTaskSpecification canceled(path("file.bin"), expected, true, nullptr, 1.0);
    canceled.execute();
    // Cancel after execute leaves the pool work running; the task still ends by its result.
    canceled.cancel();
    ASSERT_TRUE(waitForEnd(canceled));
    EXPECT_EQ(canceled.state(), Finished) << "work in the pool is not interrupted";

    CheckSignatureTaskSpecification reset(path("file.bin"), expected, true, nullptr, 1.0);
    TaskRecorder recorder(&reset);
    QSignalSpy done(&reset, &CheckSignatureTaskSpecification::checkDone);
    reset.execute();
    // Reset drops the first run: no checkDone, no end signal, state back to NotStarted; a second
    // execute then runs normally.
    reset.reset();
    drainEvents();
    EXPECT_EQ(reset.state(), NotStarted);
    EXPECT_EQ(done.count(), 0) << "the result of the run before the reset is dropped";
    EXPECT_EQ(recorder.finished + recorder.canceled, 0);
    reset.execute();
    ASSERT_TRUE(waitForEnd(reset));
    EXPECT_EQ(reset.state(), Finished);
    EXPECT_EQ(done.count(), 1);

    // A sibling's failure reaches the running check as it would from a composed parent.
    CheckSignatureTaskSpecification check(path("file.bin"), expected, true, nullptr, 1.0);
    ScriptedTask sibling("sibling", nullptr, nullptr);
    check.execute();
    // onOtherTaskCancelled is invoked by name through the meta-object, as a composed parent would,
    // with a ScriptedTask as the failed sibling; the check keeps running.
    ASSERT_TRUE(QMetaObject::invokeMethod(&check, "onOtherTaskCancelled", Q_ARG(TaskSpecification*, &sibling)));
    EXPECT_EQ(check.state(), Running);
    ASSERT_TRUE(waitForEnd(check));
    EXPECT_EQ(check.state(), Finished) << "ends by its own result";
}

} // namespace
