#include "releasetestsupport.h"
#include "rsakey.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QByteArray kMessage = "[client]\nqc3client_linux_x86._lzma2_=aa::1::bb::2::qc3client_linux_x86\n";

TEST(RsaKey, SignaturesInteroperateWithOpenssl)
{
    QTemporaryDir dir;
    for (const bool pkcs8 : {true, false}) {
        SCOPED_TRACE(pkcs8 ? "PKCS#8 key" : "PKCS#1 key");
        const KeyPair keys = makeKeyPair(dir.path(), pkcs8 ? "p8" : "p1", pkcs8);
        const QString message = dir.filePath("message.ini");
        const QString ours = dir.filePath("ours.sig");
        const QString theirs = dir.filePath("theirs.sig");
        writeFile(message, kMessage);

        RsaKey privateKey;
        QString error;
        ASSERT_TRUE(privateKey.loadPrivatePem(keys.privatePem, &error)) << error.toStdString();
        EXPECT_EQ(privateKey.modulusBits(), 1024);
        QByteArray signature;
        ASSERT_TRUE(privateKey.sign(kMessage, &signature, &error)) << error.toStdString();
        EXPECT_EQ(signature.size(), 128);
        writeFile(ours, signature);
        EXPECT_TRUE(opensslVerifies(keys.publicPem, ours, message));

        ASSERT_TRUE(opensslSign(keys.privatePem, message, theirs));
        for (const QString& publicKey : {keys.publicDer, keys.publicPem}) {
            RsaKey key;
            ASSERT_TRUE(key.loadPublic(publicKey, &error)) << error.toStdString();
            EXPECT_TRUE(key.verify(kMessage, readFile(theirs)));
            EXPECT_TRUE(key.verify(kMessage, signature));
            EXPECT_FALSE(key.verify(kMessage + " ", signature));
            EXPECT_FALSE(key.verify(kMessage, signature.left(127)));
            EXPECT_FALSE(key.verify(kMessage, QByteArray()));
        }
    }
}

TEST(RsaKey, RefusesKeysItCannotUse)
{
    QTemporaryDir dir;
    const KeyPair keys = makeKeyPair(dir.path(), "k");
    const QString encrypted = dir.filePath("encrypted.pem");
    runProgram("openssl", {"genrsa", "-aes128", "-passout", "pass:secret", "-out", encrypted, "1024"});
    const QString garbage = dir.filePath("garbage.pem");
    writeFile(garbage, "-----BEGIN PRIVATE KEY-----\nnot base64 at all!\n-----END PRIVATE KEY-----\n");
    const QString truncated = dir.filePath("truncated.pem");
    writeFile(truncated, readFile(keys.privatePem).left(200) + "\n-----END PRIVATE KEY-----\n");

    for (const QString& path : {encrypted, garbage, truncated, keys.publicPem, dir.filePath("missing.pem")}) {
        RsaKey key;
        QString error;
        EXPECT_FALSE(key.loadPrivatePem(path, &error)) << path.toStdString();
        EXPECT_FALSE(error.isEmpty());
        QByteArray signature;
        EXPECT_FALSE(key.sign(kMessage, &signature, &error));
    }
    RsaKey key;
    QString error;
    EXPECT_FALSE(key.loadPublic(garbage, &error));
    EXPECT_FALSE(key.verify(kMessage, QByteArray(128, 'x')));
}

} // namespace
