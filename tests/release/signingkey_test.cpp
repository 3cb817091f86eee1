// Tests that the development keys of keys/ are trusted and used only where a build or a publish asks for them.
#include "releasetestsupport.h"
#include "rsakey.h"
#include "signingkey.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QString kKeys = QStringLiteral(RELEASE_SOURCE_DIR "/keys");

// The configure check of QC3_PUBLIC_KEY_FILE, run as CMake runs it for the project.
RunResult checkTrustedKeys(const QStringList& keyFiles, bool development)
{
    return runProgram(QStringLiteral(CMAKE_PROGRAM),
                      {"-DQC3_PUBLIC_KEY_FILE=" + keyFiles.join(QLatin1Char(';')), "-DQC3_KEYS_DIR=" + kKeys,
                       QStringLiteral("-DQC3_DEVELOPMENT_KEYS=%1").arg(development ? "ON" : "OFF"), "-P",
                       QStringLiteral(RELEASE_SOURCE_DIR "/cmake/trustedkeys.cmake")});
}

TEST(TrustedKeys, ABuildTrustsADevelopmentKeyOnlyWhenConfiguredTo)
{
    QTemporaryDir dir;
    const KeyPair own = makeKeyPair(dir.path(), "release");
    // A copy under a maker's name is still the development key.
    const QString renamed = dir.filePath("maker-public.der");
    ASSERT_TRUE(QFile::copy(kKeys + "/dev-next-public.der", renamed));
    const struct {
        const char* name;
        QStringList keys;
        bool development;
        bool configures;
        bool trusts;
    } cases[] = {
        {"the development key", {kKeys + "/dev-public.der"}, false, false, false},
        {"both development keys", {kKeys + "/dev-public.der", kKeys + "/dev-next-public.der"}, false, false, false},
        {"a development key under another name", {renamed}, false, false, false},
        {"a development key beside the maker's", {own.publicDer, kKeys + "/dev-public.der"}, false, false, false},
        {"a relative path to the development key", {"keys/dev-public.der"}, false, false, false},
        {"the maker's key", {own.publicDer}, false, true, false},
        {"the development key, asked for", {kKeys + "/dev-public.der"}, true, true, true},
        {"the maker's key in a development build", {own.publicDer}, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run = checkTrustedKeys(c.keys, c.development);
        EXPECT_EQ(run.exitCode == 0, c.configures) << run.err.toStdString();
        if (!c.configures)
            EXPECT_TRUE(run.err.contains("-DQC3_DEVELOPMENT_KEYS=ON")) << run.err.toStdString();
        else
            EXPECT_TRUE(
                run.err.contains(QStringLiteral("trusts development keys: %1").arg(c.trusts ? "TRUE" : "FALSE")))
                << run.err.toStdString();
    }
}

TEST(TrustedKeys, UpdateSaysInItsVersionThatItTrustsTheDevelopmentKeys)
{
    const RunResult run = runProgram(QStringLiteral(QC3_UPDATE_PROGRAM), {"--version"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.startsWith("Quillcast 3 updater ")) << run.out.toStdString();
    EXPECT_EQ(run.out.contains("trusting the development keys"), QC3_TRUSTS_DEVELOPMENT_KEYS) << run.out.toStdString();
}

TEST(TrustedKeys, DevelopmentKeysAreKnownByTheirPublicHalf)
{
    QTemporaryDir dir;
    const KeyPair own = makeKeyPair(dir.path(), "release");
    // The development key in the other PEM form, under a maker's name.
    const QString traditional = dir.filePath("maker-private.pem");
    ASSERT_EQ(
        runProgram("openssl", {"rsa", "-in", kKeys + "/dev-private.pem", "-traditional", "-out", traditional}).exitCode,
        0);
    const struct {
        QString path;
        const char* name;
    } cases[] = {
        {kKeys + "/dev-private.pem", "keys/dev-public.der"},
        {kKeys + "/dev-next-private.pem", "keys/dev-next-public.der"},
        {traditional, "keys/dev-public.der"},
        {own.privatePem, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        RsaKey key;
        QString error;
        ASSERT_TRUE(key.loadPrivatePem(c.path, &error)) << error.toStdString();
        EXPECT_EQ(developmentKeyName(key), QString::fromLatin1(c.name));
        EXPECT_EQ(loadSigningKey(c.path, false, &key, &error), c.name[0] == '\0') << error.toStdString();
        EXPECT_TRUE(loadSigningKey(c.path, true, &key, &error)) << error.toStdString();
    }
}

// publish and refresh sign with a development key only with --development, and a refusal leaves the
// tree as it was.
TEST(TrustedKeys, PublishAndRefreshRefuseADevelopmentKeyUnlessAsked)
{
    QTemporaryDir dir;
    writeFile(dir.filePath("client/update"), "updater\n");
    writeFile(dir.filePath("updater/update"), "updater\n");
    const KeyPair own = makeKeyPair(dir.path(), "release");
    const QString tree = dir.filePath("tree");
    const auto publish = [&](int version, const QString& key, const QStringList& extra) {
        return runRelease(QStringList{"publish", "--tree", tree, "--version", QString::number(version),
                                      "--version-text", QString::number(version) + ".0", "--channel", "stable",
                                      "--client", dir.filePath("client"), "--updater", dir.filePath("updater"), "--key",
                                      key, "--binpatch", BINPATCH_TOOL}
                          + extra);
    };
    RunResult run = publish(1, own.privatePem, {});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QMap<QString, QByteArray> before = snapshot(tree);

    for (const QString& key : {kKeys + "/dev-private.pem", kKeys + "/dev-next-private.pem"}) {
        SCOPED_TRACE(key.toStdString());
        run = publish(2, key, {});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(key + " is the development key keys/dev-")) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains("--development")) << run.err.toStdString();
        run = runRelease({"refresh", "--tree", tree, "--key", key});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(key + " is the development key keys/dev-")) << run.err.toStdString();
        EXPECT_EQ(snapshot(tree), before);
    }

    run = runRelease({"refresh", "--tree", tree, "--key", kKeys + "/dev-private.pem", "--development"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    run = publish(2, kKeys + "/dev-private.pem", {"--development"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
}

} // namespace
