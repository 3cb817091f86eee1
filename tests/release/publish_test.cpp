/*
 * Runs the release tool's publish, verify and refresh commands as a separate process through
 * runRelease and checks what they write and report. SetUpTestSuite makes a key pair, builds
 * versions 1 and 2 of a small client and its updater plus two install scripts in a shared
 * temporary directory, and publishes version 2 once into "tree". Each test's SetUp asserts that
 * this publish succeeded. Tests either read that tree back (INI files through QSettings,
 * signatures through OpenSSL and crypt_verify_with_key, the version answer through protobuf and
 * parseVersions) or change a copy of it inside the per-test m_Scratch, so the shared tree stays as
 * published. Tests that alter the shared client2 or updater2 inputs restore them right after the
 * run, before asserting.
 */
#include "container/container.h"
#include "releasetestsupport.h"
#include "rsahelper.h"
#include "versionsinfo.h"

#include "UpdateMessage.pb.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

// A relative path with accented letters, a comma and a space. It checks that such a name keeps its
// exact form through packing, INI keys and verification.
const QString kNonAscii = QStringLiteral("données/été, 2024.txt");

// Unpacks a container into target and returns target on success or an empty QString on failure, so
// callers can test the result with isEmpty. Both paths go through QFile::encodeName to reach the
// container functions as local 8-bit strings.
QString unpack(const QString& container, const QString& target)
{
    return binpatch::UnpackContainer(QFile::encodeName(container).constData(), QFile::encodeName(target).constData())
               ? target
               : QString();
}

// True only when one line both starts with the tool's error prefix and contains text. The expected
// text in a non-error line, or spread over two lines, does not count.
bool hasErrorLine(const QString& output, const QString& text)
{
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("qc3-release: error: ")) && line.contains(text))
            return true;
    }
    return false;
}

// Splits an INI value on "::", the field separator of the published file lines. A missing key
// yields a list with one empty string, so size checks on the result still fail cleanly.
QStringList fields(const QSettings& ini, const QString& key)
{
    return ini.value(key).toString().split(QStringLiteral("::"));
}

// Version 1 and 2 of a small client and its updater, published once for the whole suite as
// version 2 with patches from version 1.
class PublishTest : public ::testing::Test {
protected:
    // Runs once before any test of the suite. s_Work must exist before dir() is used, and the key
    // pair must exist before publishArguments reads s_Keys.privatePem.
    static void SetUpTestSuite()
    {
        s_Work.reset(new QTemporaryDir);
        s_Keys = makeKeyPair(s_Work->path(), "dev");
        const QString data = QStringLiteral(RELEASE_TEST_DATA) + "/binpatch/";
        // The same sound bytes go into both versions, so the file is unchanged and gets no patch.
        const QByteArray sound(2560, '\x7f');

        // Two different builds of a real executable serve as the changed program, giving the patch
        // generator a realistic binary difference to work on.
        writeFile(dir("client1/qc3client_linux_x86"), readFile(data + "xmlwf_2.5.0-1+deb12u2"));
        writeFile(dir("client1/data/readme.txt"), "version one\n");
        writeFile(dir("client1/sounds/ding.wav"), sound);
        // Present only in version 1, so publish lists it under [delete].
        writeFile(dir("client1/old/removed.txt"), "gone in version 2\n");
        writeFile(dir("client2/qc3client_linux_x86"), readFile(data + "xmlwf_2.5.0-1+deb12u5"));
        writeFile(dir("client2/data/readme.txt"), "version two\n");
        writeFile(dir("client2/sounds/ding.wav"), sound);
        writeFile(dir("client2/" + kNonAscii), "sommer\n");
        // The installation holds the updater too: both steps download "update._lzma2_".
        writeFile(dir("client1/update"), "updater one\n");
        writeFile(dir("client2/update"), "updater two\n");
        writeFile(dir("updater1/update"), "updater one\n");
        writeFile(dir("updater2/update"), "updater two\n");
        // The library exists only in version 2 of both the updater and the client, so it is a new
        // file with no patch.
        writeFile(dir("updater2/lib/libqc3.so.1"), "library\n");
        writeFile(dir("client2/lib/libqc3.so.1"), "library\n");
        // post.sh echoes the arguments it receives, so the "--dir::__QC3_DIR__" arguments given to
        // it in publishArguments can be seen when it runs.
        writeFile(dir("post.sh"), "#!/bin/sh\necho post \"$@\"\n");
        writeFile(dir("pre.sh"), "#!/bin/sh\necho pre\n");

        s_Publish = publishArguments(dir("tree"));
        // The result is stored rather than asserted here. SetUp asserts it in every test, so each
        // test reports the failed publish with its stderr.
        s_FirstRun = runRelease(s_Publish);
    }

    // Destroying the QTemporaryDir removes the whole work directory, including the published tree.
    static void TearDownTestSuite() { s_Work.reset(); }

    static QString dir(const QString& name) { return s_Work->path() + QLatin1Char('/') + name; }

    // The complete publish invocation for tree. Tests that publish again start from this list so
    // their input matches the first run exactly. The postinstall spec combines an OS list,
    // arguments and the optional flag.
    static QStringList publishArguments(const QString& tree)
    {
        return {"publish",
                "--tree",
                tree,
                "--version",
                "2",
                "--version-text",
                "2.0 (été)",
                "--channel",
                "beta",
                "--client",
                dir("client2"),
                "--from",
                "1=" + dir("client1"),
                "--updater",
                dir("updater2"),
                "--updater-from",
                "1=" + dir("updater1"),
                "--postinstall",
                dir("post.sh") + ":linux32::linux64:--dir::__QC3_DIR__:optional",
                "--preinstall",
                dir("pre.sh") + ":linux32",
                "--key",
                s_Keys.privatePem,
                "--binpatch",
                BINPATCH_TOOL};
    }

    // The directory that holds the published version 2 inside tree.
    static QString versionDir(const QString& tree) { return tree + "/updater-images/client/2"; }

    // Verifies version 2 with the version 1 files of both the client and the updater, so patches
    // are applied and not only checked by hash. publicKey lets a test check with another key.
    RunResult verify(const QString& tree, const QString& publicKey = s_Keys.publicDer)
    {
        return runRelease({"verify", "--tree", tree, "--version", "2", "--public-key", publicKey, "--from",
                           "1=" + dir("client1"), "--updater-from", "1=" + dir("updater1"), "--binpatch",
                           BINPATCH_TOOL});
    }

    // A copy of the published tree that a test may change.
    QString copyOfTree()
    {
        // m_Scratch is new for each test, so the copy never meets an earlier one. EXPECT is used
        // because ASSERT cannot be used in a function that returns a value.
        const QString copy = m_Scratch.filePath("tree");
        EXPECT_TRUE(copyTree(dir("tree"), copy));
        return copy;
    }

    void SetUp() override { ASSERT_EQ(s_FirstRun.exitCode, 0) << s_FirstRun.err.toStdString(); }

    // Shared by all tests of the suite: the work directory, the key pair, the publish arguments
    // and the result of the first publish.
    static std::unique_ptr<QTemporaryDir> s_Work;
    static KeyPair s_Keys;
    static QStringList s_Publish;
    static RunResult s_FirstRun;
    // Each test's own scratch directory, deleted when the test object is destroyed.
    QTemporaryDir m_Scratch;
};

std::unique_ptr<QTemporaryDir> PublishTest::s_Work;
KeyPair PublishTest::s_Keys;
QStringList PublishTest::s_Publish;
RunResult PublishTest::s_FirstRun;

TEST_F(PublishTest, ProductInisReadBackWithQSettings)
{
    const QString version = versionDir(dir("tree"));
    // Both product INI files are published only in packed form, so they are unpacked into scratch
    // before QSettings can read them.
    const QString clientIni = unpack(version + "/qc3_client_linux_x86.ini._lzma2_", m_Scratch.filePath("client.ini"));
    const QString updaterIni = unpack(version + "/update_linux_x86.ini._lzma2_", m_Scratch.filePath("update.ini"));
    ASSERT_FALSE(clientIni.isEmpty());
    ASSERT_FALSE(updaterIni.isEmpty());

    QSettings client(clientIni, QSettings::IniFormat);
    QStringList sections = client.childGroups();
    sections.sort();
    EXPECT_EQ(sections, QStringList({"client", "delete", "postinstall", "preinstall"}));
    client.beginGroup("client");
    QStringList fileKeys;
    // Inside the group, allKeys returns keys relative to [client]. Patch keys are filtered out
    // here and checked in PatchesFromEarlierVersions.
    for (const QString& key : client.allKeys()) {
        if (!key.endsWith("_patch_"))
            fileKeys.append(key);
    }
    fileKeys.sort();
    EXPECT_EQ(fileKeys, QStringList({"data/readme.txt._lzma2_", kNonAscii + "._lzma2_", "lib/libqc3.so.1._lzma2_",
                                     "qc3client_linux_x86._lzma2_", "sounds/ding.wav._lzma2_", "update._lzma2_"}));
    for (const QString& key : fileKeys) {
        SCOPED_TRACE(key.toStdString());
        // chopped(8) strips the 8 characters of "._lzma2_", turning "data/readme.txt._lzma2_" into
        // the "data/readme.txt" path inside client2.
        const QString relative = key.chopped(8);
        const QStringList line = fields(client, key);
        // Each file line has five fields: the container's SHA-512, the container's size, the
        // unpacked file's SHA-512, its size and its relative path, in the order the checks below
        // read them.
        ASSERT_EQ(line.size(), 5);
        const QByteArray container = readFile(version + "/client/" + key);
        const QByteArray source = readFile(dir("client2/" + relative));
        EXPECT_EQ(line.at(0).toLatin1(), sha512Of(container));
        EXPECT_EQ(line.at(1), QString::number(container.size()));
        EXPECT_EQ(line.at(2).toLatin1(), sha512Of(source));
        EXPECT_EQ(line.at(3), QString::number(source.size()));
        EXPECT_EQ(line.at(4), relative);
        EXPECT_EQ(readFile(unpack(version + "/client/" + key, m_Scratch.filePath("unpacked"))), source);
    }
    client.endGroup();
    client.beginGroup("delete");
    // old/removed.txt, present only in version 1, is the one entry under [delete].
    EXPECT_EQ(client.allKeys(), QStringList({"old/removed.txt"}));
    EXPECT_EQ(client.value("old/removed.txt").toString(), "1");
    client.endGroup();
    // QSettings returns an unquoted comma-separated value as a list, so the OS list, the arguments
    // and the flag come back as three separate items. pre.sh, with neither arguments nor flag,
    // gives just its OS list.
    EXPECT_EQ(client.value("postinstall/post.sh").toStringList(),
              QStringList({"linux32::linux64", "--dir::__QC3_DIR__", "optional"}));
    EXPECT_EQ(client.value("preinstall/pre.sh").toStringList(), QStringList({"linux32"}));

    // The install programs travel with the updater's files: the first step puts a plain file in
    // its temporary directory under its key, where the second step starts it.
    QSettings updater(updaterIni, QSettings::IniFormat);
    EXPECT_EQ(updater.childGroups(), QStringList({"update"}));
    updater.beginGroup("update");
    QStringList updaterKeys = updater.allKeys();
    updaterKeys.sort();
    // The two scripts are listed under their plain names and stored unpacked, while the updater's
    // own files keep the packed "._lzma2_" keys.
    EXPECT_EQ(updaterKeys, QStringList({"lib/libqc3.so.1._lzma2_", "post.sh", "pre.sh", "update._lzma2_"}));
    for (const QString& program : {QStringLiteral("post.sh"), QStringLiteral("pre.sh")}) {
        const QByteArray content = readFile(dir(program));
        EXPECT_EQ(readFile(version + "/update/" + program), content);
        // A script line has two fields: the SHA-512 and the size of the plain file.
        EXPECT_EQ(fields(updater, program), QStringList({sha512Of(content), QString::number(content.size())}));
    }

    // Everything is readable by a web server and writable only by its owner.
    for (const QString& path : {version, version + "/client/data", version + "/qc3_client_linux_x86.ini.sig",
                                version + "/client/data/readme.txt._lzma2_", dir("tree/qc3-client-2")}) {
        struct stat st { };
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        // Masking with 07777 keeps the setuid, setgid and sticky bits, so any extra bit fails, not
        // only wrong permission bits.
        EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0755u : 0644u) << path.toStdString();
    }
    EXPECT_TRUE(s_FirstRun.out.contains("Download for a user of version 1:")) << s_FirstRun.out.toStdString();
    // The 12 bytes are the length of "version two\n", the version 2 readme.
    EXPECT_TRUE(s_FirstRun.err.contains("pack client/data/readme.txt (12 bytes) done in"))
        << s_FirstRun.err.toStdString();
}

TEST_F(PublishTest, VerifyPassesAndOpensslAcceptsTheSignatures)
{
    const RunResult run = verify(dir("tree"));
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("verify: version 2 is good")) << run.out.toStdString();

    // Both OpenSSL and the updater's own check accept the signatures.
    crypt_init();
    const QByteArray publicKey = readFile(s_Keys.publicDer);
    const QString version = versionDir(dir("tree"));
    for (const QString& name : {QStringLiteral("qc3_client_linux_x86.ini"), QStringLiteral("update_linux_x86.ini")}) {
        // The signature covers the unpacked INI text, not its packed container, so each file is
        // unpacked before either check.
        const QString plain = unpack(version + "/" + name + "._lzma2_", m_Scratch.filePath(name));
        EXPECT_TRUE(opensslVerifies(s_Keys.publicPem, version + "/" + name + ".sig", plain)) << name.toStdString();
        const QByteArray ini = readFile(plain);
        const QByteArray signature = readFile(version + "/" + name + ".sig");
        // The DER public key, the INI bytes and the signature bytes are passed as raw pointers
        // with sizes.
        EXPECT_TRUE(crypt_verify_with_key(
            reinterpret_cast<const unsigned char*>(publicKey.constData()), static_cast<std::size_t>(publicKey.size()),
            reinterpret_cast<const unsigned char*>(ini.constData()), static_cast<std::size_t>(ini.size()),
            reinterpret_cast<const unsigned char*>(signature.constData()), static_cast<std::size_t>(signature.size())))
            << name.toStdString();
    }
}

TEST_F(PublishTest, VerifyAcceptsSignaturesMadeByOpenssl)
{
    const QString tree = copyOfTree();
    const QString version = versionDir(tree);
    for (const QString& name : {QStringLiteral("qc3_client_linux_x86.ini"), QStringLiteral("update_linux_x86.ini")}) {
        const QString plain = unpack(version + "/" + name + "._lzma2_", m_Scratch.filePath(name));
        const QByteArray before = readFile(version + "/" + name + ".sig");
        // Replaces the tool's signature on the unpacked INI with one made by OpenSSL. EXPECT_NE
        // confirms the file really changed, so the passing verify below is not checking the old
        // signature.
        ASSERT_TRUE(opensslSign(s_Keys.privatePem, plain, version + "/" + name + ".sig"));
        EXPECT_NE(readFile(version + "/" + name + ".sig"), before);
    }
    const RunResult run = verify(tree);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
}

TEST_F(PublishTest, VerifyReportsDamageAndExitsWithOne)
{
    // A second key pair, for the cases that sign or verify with a key other than the published
    // one.
    const KeyPair other = makeKeyPair(m_Scratch.path(), "other");
    // One kind of damage: its name, a change applied to the version directory of its own copy, the
    // public key verify uses and the text its error line must contain.
    struct Damage {
        const char* name;
        std::function<void(const QString& version)> apply;
        QString publicKey;
        const char* expected;
    };
    const Damage damages[] = {
        {"tampered ini",
         [this](const QString& version) {
             const QString plain = unpack(version + "/qc3_client_linux_x86.ini._lzma2_", m_Scratch.filePath("t.ini"));
             QByteArray ini = readFile(plain);
             // QSettings writes a "/" inside a key as "\" in the file, so the raw bytes hold
             // "old\removed.txt". The changed INI is repacked but not re-signed, so only the
             // signature check can catch it.
             ini.replace("old\\removed.txt=1", "old\\removed.txt=2");
             writeFile(plain, ini);
             binpatch::PackContainer(QFile::encodeName(plain).constData(),
                                     QFile::encodeName(version + "/qc3_client_linux_x86.ini._lzma2_").constData(),
                                     false);
         },
         s_Keys.publicDer, "qc3_client_linux_x86.ini.sig: the signature does not match"},
        {"corrupted file",
         [](const QString& version) {
             QByteArray bytes = readFile(version + "/client/data/readme.txt._lzma2_");
             // Flips the lowest bit of the container's last byte. The size stays the same, so only
             // the hash check can catch it.
             bytes[bytes.size() - 1] = static_cast<char>(bytes.at(bytes.size() - 1) ^ 0x01);
             writeFile(version + "/client/data/readme.txt._lzma2_", bytes);
         },
         s_Keys.publicDer, "the SHA-512 of client/data/readme.txt._lzma2_ differs"},
        {"signed line that leaves the temporary directory",
         [this](const QString& version) {
             const QString packed = version + "/qc3_client_linux_x86.ini._lzma2_";
             const QString plain = unpack(packed, m_Scratch.filePath("escape.ini"));
             {
                 // The QSettings lives in its own block, so its destructor writes the file before
                 // it is packed. The new key copies the line of update._lzma2_ under a name that
                 // climbs out of the directory.
                 QSettings ini(plain, QSettings::IniFormat);
                 ini.setValue("client/../../escape._lzma2_", ini.value("client/update._lzma2_"));
             }
             binpatch::PackContainer(QFile::encodeName(plain).constData(), QFile::encodeName(packed).constData(),
                                     false);
             // Re-signed with the right key, so the signature passes and only the path rule can
             // refuse the line.
             opensslSign(s_Keys.privatePem, plain, version + "/qc3_client_linux_x86.ini.sig");
         },
         s_Keys.publicDer, "../../escape._lzma2_: the name or installed path leaves its directory"},
        {"missing file", [](const QString& version) { QFile::remove(version + "/update/pre.sh"); }, s_Keys.publicDer,
         "the listed file update/pre.sh is missing"},
        {"wrong key", [](const QString&) {}, other.publicDer, "update_linux_x86.ini.sig: the signature does not match"},
        {"missing signature", [](const QString& version) { QFile::remove(version + "/update_linux_x86.ini.sig"); },
         s_Keys.publicDer, "update_linux_x86.ini.sig: missing"},
        {"signed ini of another version",
         [this](const QString& version) {
             const QString packed = version + "/qc3_client_linux_x86.ini._lzma2_";
             const QString plain = unpack(packed, m_Scratch.filePath("other-version.ini"));
             {
                 QSettings ini(plain, QSettings::IniFormat);
                 // A key outside any group lands in the top-level part of the file, where the INI
                 // records its version.
                 ini.setValue("version", 1);
             }
             binpatch::PackContainer(QFile::encodeName(plain).constData(), QFile::encodeName(packed).constData(),
                                     false);
             opensslSign(s_Keys.privatePem, plain, version + "/qc3_client_linux_x86.ini.sig");
         },
         s_Keys.publicDer, "qc3_client_linux_x86.ini: records version 1: the updater refuses it as version 2"},
        {"client ini that deletes the updater",
         [this](const QString& version) {
             const QString packed = version + "/qc3_client_linux_x86.ini._lzma2_";
             const QString plain = unpack(packed, m_Scratch.filePath("deletes-update.ini"));
             {
                 QSettings ini(plain, QSettings::IniFormat);
                 // Lists the updater's own file "update" under [delete], plus a "lib" entry.
                 ini.setValue("delete/update", "1");
                 ini.setValue("delete/lib", "2");
             }
             binpatch::PackContainer(QFile::encodeName(plain).constData(), QFile::encodeName(packed).constData(),
                                     false);
             opensslSign(s_Keys.privatePem, plain, version + "/qc3_client_linux_x86.ini.sig");
         },
         s_Keys.publicDer,
         "[delete] update: deletes the updater's file update: installations updated to this version can never "
         "update again"},
        {"signed ini the updater cannot read",
         [this](const QString& version) {
             const QString packed = version + "/qc3_client_linux_x86.ini._lzma2_";
             const QString plain = unpack(packed, m_Scratch.filePath("unreadable.ini"));
             QByteArray ini = readFile(plain);
             // Qt's reader would list every key again under an empty group.
             ini.prepend("\\escaped=1\n");
             writeFile(plain, ini);
             binpatch::PackContainer(QFile::encodeName(plain).constData(), QFile::encodeName(packed).constData(),
                                     false);
             opensslSign(s_Keys.privatePem, plain, version + "/qc3_client_linux_x86.ini.sig");
         },
         s_Keys.publicDer, "qc3_client_linux_x86.ini: the updater cannot read it: a key or section that begins with a slash"},
        {"signed ini that unpacks beyond what the updater takes from its size",
         [this](const QString& version) {
             // Appends 20000 lines of about 104 to 108 bytes each, roughly 2.1 MB of text that
             // packs small. Only the start of the error is matched.
             const QString packed = version + "/qc3_client_linux_x86.ini._lzma2_";
             const QString plain = unpack(packed, m_Scratch.filePath("bomb.ini"));
             QByteArray ini = readFile(plain);
             ini.append("[padding]\n");
             for (int i = 0; i < 20000; ++i)
                 ini.append("p" + QByteArray::number(i) + "=" + QByteArray(100, 'x') + "\n");
             writeFile(plain, ini);
             binpatch::PackContainer(QFile::encodeName(plain).constData(), QFile::encodeName(packed).constData(),
                                     false);
             opensslSign(s_Keys.privatePem, plain, version + "/qc3_client_linux_x86.ini.sig");
         },
         s_Keys.publicDer, "qc3_client_linux_x86.ini: unpacks to"},
        {"version answer signed by another key",
         [this, other](const QString& version) {
             // QFileInfo(version).path() is tree/updater-images/client, and "/../.." climbs to the
             // tree root, where the version answer lies.
             const QString answer = QFileInfo(version).path() + "/../../qc3-client-2";
             opensslSign(other.privatePem, answer, answer + ".sig");
         },
         s_Keys.publicDer, "qc3-client-2.sig: the signature does not match the answer"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        // Each damage gets a fresh copy named after it, so no damage carries into the next case.
        const QString tree = m_Scratch.filePath(damage.name);
        ASSERT_TRUE(copyTree(dir("tree"), tree));
        damage.apply(versionDir(tree));
        const RunResult run = verify(tree, damage.publicKey);
        // Damage found by verify exits with 1, unlike the usage errors, which exit with 2.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(hasErrorLine(run.err, damage.expected)) << run.err.toStdString();
        EXPECT_TRUE(run.out.contains("problem")) << run.out.toStdString();
    }
}

TEST_F(PublishTest, VerifyTellsPatchesCheckedByHashFromAppliedOnes)
{
    // Skipped when the binpatch tool cannot generate patches, since the published tree then holds
    // no patch to check.
    if (!binpatchGenerates())
        GTEST_SKIP() << "binpatch has no gen command yet";
    struct Case {
        const char* name;
        QStringList from;
        int exitCode;
        const char* expected;
    };
    // The patch of the changed executable from version 1.
    const QString patch = "qc3client_linux_x86_from_1_patch_";
    // With no --from, the patch can only be checked by its hash and verify still passes. With the
    // version 2 files given as version 1, applying the patch to the wrong base fails with exit
    // code 1.
    const Case cases[] = {
        {"no earlier files", {}, 0, "client] qc3client_linux_x86_from_1_patch_: checked by its hash only, not applied"},
        {"the files of version 2 given as version 1",
         {"--from", "1=" + dir("client2")},
         1,
         "error: qc3_client_linux_x86.ini [client] qc3client_linux_x86_from_1_patch_: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run = runRelease(QStringList{"verify", "--tree", dir("tree"), "--version", "2", "--public-key",
                                                     s_Keys.publicDer, "--binpatch", BINPATCH_TOOL}
                                         + c.from);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.expected))) << run.err.toStdString();
        // A failing run must never also print the "is good" summary.
        EXPECT_FALSE(run.out.contains("is good") && c.exitCode != 0) << run.out.toStdString();
    }
    // With the real version 1 files no patch is left to the hash-only check, and the summary
    // counts zero such patches.
    const RunResult applied = verify(dir("tree"));
    EXPECT_FALSE(applied.err.contains(patch + ": checked by its hash only")) << applied.err.toStdString();
    EXPECT_TRUE(applied.out.contains(" 0 patches checked by their hash only (not applied)"))
        << applied.out.toStdString();
}

TEST_F(PublishTest, AnyNumberOfJobsWritesTheSameTree)
{
    // Signatures aside: RSA-PSS salts are random.
    const auto withoutSignatures = [](const QString& tree) {
        QMap<QString, QByteArray> entries = snapshot(tree);
        // keys() returns a copy, so replacing values inside the loop does not disturb the
        // iteration.
        for (const QString& name : entries.keys()) {
            if (name.endsWith(".sig"))
                entries.insert(name, "signature");
        }
        // Nor are the version answer's issue time and expiry.
        com::quillcast::update::Versions answer;
        const QByteArray bytes = readFile(tree + "/qc3-client-2");
        EXPECT_TRUE(answer.ParseFromArray(bytes.constData(), bytes.size()));
        // Clearing both fields and serialising the message again makes answers from separate runs
        // comparable byte for byte.
        answer.clear_issued();
        answer.clear_expires();
        entries.insert("qc3-client-2", QByteArray::fromStdString(answer.SerializeAsString()));
        return entries;
    };
    const QMap<QString, QByteArray> reference = withoutSignatures(dir("tree"));
    // Publishing with 1 and with 4 jobs must write the same files as the first run. Their stdout
    // must match too, once the tree path is swapped.
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        const QString tree = m_Scratch.filePath(QStringLiteral("tree-%1").arg(jobs));
        const RunResult run = runRelease(publishArguments(tree) + QStringList{"--jobs", jobs});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_TRUE(withoutSignatures(tree) == reference);
        EXPECT_EQ(run.out.toStdString(), QString(s_FirstRun.out).replace(dir("tree"), tree).toStdString());
    }
}

TEST_F(PublishTest, PublishingAgainNeedsIdenticalInput)
{
    const QString tree = copyOfTree();
    const QMap<QString, QByteArray> before = snapshot(tree);

    // The same input again succeeds, says so on stderr and writes nothing.
    RunResult run = runRelease(publishArguments(tree));
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("already published with the same content")) << run.err.toStdString();
    EXPECT_EQ(snapshot(tree), before);

    // The change is undone right after the run and before any assertion, so later tests read the
    // original client2.
    writeFile(dir("client2/data/readme.txt"), "version two, changed\n");
    run = runRelease(publishArguments(tree));
    writeFile(dir("client2/data/readme.txt"), "version two\n");
    // Different content for an already-published version is refused with exit code 1 and names the
    // first file that differs.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains("already published with other content (client/data/readme.txt._lzma2_ differs)"))
        << run.err.toStdString();
    EXPECT_EQ(snapshot(tree), before);
}

TEST_F(PublishTest, FailedPublishLeavesTheTreeAsItWas)
{
    const QString tree = copyOfTree();
    const QMap<QString, QByteArray> before = snapshot(tree);
    struct Failure {
        const char* name;
        QStringList extra;
        std::function<void()> prepare;
        std::function<void()> restore;
        const char* expected;
    };
    const Failure failures[] = {
        {"no key", {"--key", dir("missing.pem")}, [] {}, [] {}, "cannot read the key"},
        // The new updater is assembled in the temporary directory where the client's downloads
        // go too: a client download with the name of an updater file cannot be stored.
        {"name collision",
         {},
         [] {
             writeFile(dir("updater2/sounds/ding.wav._lzma2_"), "x");
             writeFile(dir("client3/sounds/ding.wav._lzma2_"), "x");
         },
         [] {
             QDir(dir("updater2/sounds")).removeRecursively();
             QFile::remove(dir("client3/sounds/ding.wav._lzma2_"));
         },
         "sounds/ding.wav._lzma2_ (client download) collides with sounds/ding.wav._lzma2_ (updater file)"},
        {"file becomes directory",
         {},
         [] { writeFile(dir("client3/data/readme.txt/inner"), "x"); },
         [] { QDir(dir("client3/data/readme.txt")).removeRecursively(); },
         "data/readme.txt is a file in version 1"},
    };
    // client3 is client2 without the readme, which leaves that path free for the "file becomes
    // directory" case to turn into a directory.
    ASSERT_TRUE(copyTree(dir("client2"), dir("client3")));
    QFile::remove(dir("client3/data/readme.txt"));
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        failure.prepare();
        QStringList arguments = publishArguments(tree);
        // indexOf("2") finds the first element equal to "2", the --version value, so each run
        // publishes version 3 from client3 instead of repeating version 2.
        arguments.replace(arguments.indexOf("2"), "3");
        arguments.replace(arguments.indexOf(dir("client2")), dir("client3"));
        const RunResult run = runRelease(arguments + failure.extra);
        // Restored before asserting, so the next failure case starts from clean inputs.
        failure.restore();
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(failure.expected)) << run.err.toStdString();
        // Whatever the failure, the tree must equal its snapshot from before the run.
        EXPECT_EQ(snapshot(tree), before);
    }
}

TEST_F(PublishTest, VersionsAnswerNamesTheVersionAndKeepsOtherChannels)
{
    // The first publish named only channel "beta", so the answer holds that one channel at version
    // 2.
    QByteArray bytes = readFile(dir("tree/qc3-client-2"));
    quillcast::VersionsInfo info;
    ASSERT_EQ(quillcast::parseVersions(bytes.constData(), bytes.size(), &info), quillcast::ParseVersions_Ok);
    EXPECT_EQ(info.licenseAgreementId, 1);
    EXPECT_EQ(info.channelNames, std::vector<std::string>({"beta"}));
    EXPECT_EQ(info.channels["beta"].versionNumber, 2);
    EXPECT_EQ(info.channels["beta"].versionText, "2.0 (été)");

    const QString tree = copyOfTree();
    // Replaces the answer with one holding other license ids and two other channels, to see what a
    // new publish keeps.
    com::quillcast::update::Versions previous;
    previous.set_licenseagreementid(7);
    previous.set_licenseagreementidmin(5);
    for (const auto& [name, number, text] :
         {std::make_tuple("alpha", 3, "3.0 alpha"), std::make_tuple("stable", 1, "1.0")}) {
        auto* channel = previous.add_channels();
        channel->set_name(name);
        channel->set_version_number(number);
        channel->set_version_string(text);
    }
    writeFile(tree + "/qc3-client-2", QByteArray::fromStdString(previous.SerializeAsString()));

    // The same files again: the folder stays, the channels move.
    const RunResult run = runRelease(publishArguments(tree) + QStringList{"--channel", "stable"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    bytes = readFile(tree + "/qc3-client-2");
    ASSERT_EQ(quillcast::parseVersions(bytes.constData(), bytes.size(), &info), quillcast::ParseVersions_Ok);
    EXPECT_EQ(info.licenseAgreementId, 7);
    EXPECT_EQ(info.licenseAgreementIdMin, 5);
    EXPECT_EQ(info.channelNames, std::vector<std::string>({"alpha", "stable", "beta"}));
    EXPECT_EQ(info.channels["alpha"].versionNumber, 3);
    EXPECT_EQ(info.channels["alpha"].versionText, "3.0 alpha");
    EXPECT_EQ(info.channels["stable"].versionNumber, 2);
    EXPECT_EQ(info.channels["beta"].versionText, "2.0 (été)");

    // An answer that is not a Versions message makes publish fail with 1 and leave the tree
    // unchanged.
    writeFile(tree + "/qc3-client-2", "not a Versions message");
    const QMap<QString, QByteArray> before = snapshot(tree);
    EXPECT_EQ(runRelease(publishArguments(tree)).exitCode, 1);
    EXPECT_EQ(snapshot(tree), before);
}

// Both product inis record their version outside any section, where older readers of the format
// look for nothing; the version answer is signed beside itself and carries its issue time and an
// expiry 30 days later.
TEST_F(PublishTest, InisRecordTheirVersionAndTheAnswerIsSignedWithAnExpiry)
{
    const QString version = versionDir(dir("tree"));
    for (const QString& name : {QStringLiteral("qc3_client_linux_x86.ini"), QStringLiteral("update_linux_x86.ini")}) {
        SCOPED_TRACE(name.toStdString());
        const QString plain = unpack(version + "/" + name + "._lzma2_", m_Scratch.filePath(name));
        // value("version") with no group reads the key outside any section.
        EXPECT_EQ(QSettings(plain, QSettings::IniFormat).value("version").toString(), "2");
    }
    const QString answer = dir("tree/qc3-client-2");
    EXPECT_TRUE(opensslVerifies(s_Keys.publicPem, answer + ".sig", answer));
    const QByteArray bytes = readFile(answer);
    quillcast::VersionsInfo info;
    ASSERT_EQ(quillcast::parseVersions(bytes.constData(), bytes.size(), &info), quillcast::ParseVersions_Ok);
    // issued must exceed a fixed lower bound, so an unset or zero time fails.
    EXPECT_GT(info.issued, 1765000000);
    // 30 days is 2,592,000 seconds.
    EXPECT_EQ(info.expires - info.issued, 30 * 24 * 3600);
}

// refresh signs the answer again with a later issue time and a new expiry and changes nothing else
// in the tree; it needs an answer to refresh and a sensible number of days.
TEST_F(PublishTest, RefreshSignsTheAnswerAgainWithoutPublishing)
{
    const QString tree = copyOfTree();
    const QString answer = tree + "/qc3-client-2";
    quillcast::VersionsInfo before, after;
    QByteArray bytes = readFile(answer);
    ASSERT_EQ(quillcast::parseVersions(bytes.constData(), bytes.size(), &before), quillcast::ParseVersions_Ok);
    QMap<QString, QByteArray> expected = snapshot(tree);

    // 7 days is 604,800 seconds.
    RunResult run = runRelease({"refresh", "--tree", tree, "--expires", "7", "--key", s_Keys.privatePem});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    bytes = readFile(answer);
    ASSERT_EQ(quillcast::parseVersions(bytes.constData(), bytes.size(), &after), quillcast::ParseVersions_Ok);
    EXPECT_GT(after.issued, before.issued) << "a later answer, even within the same second";
    EXPECT_EQ(after.expires - after.issued, 7 * 24 * 3600);
    EXPECT_EQ(after.channelNames, before.channelNames);
    EXPECT_EQ(after.channels["beta"].versionNumber, 2);
    EXPECT_EQ(after.licenseAgreementId, before.licenseAgreementId);
    EXPECT_TRUE(opensslVerifies(s_Keys.publicPem, answer + ".sig", answer));
    QMap<QString, QByteArray> actual = snapshot(tree);
    // Only the answer and its signature may differ. Removing both from the snapshots lets the rest
    // of the tree be compared whole.
    for (const QString& changed : {QStringLiteral("qc3-client-2"), QStringLiteral("qc3-client-2.sig")}) {
        EXPECT_NE(actual.value(changed), expected.value(changed)) << changed.toStdString();
        actual.remove(changed);
        expected.remove(changed);
    }
    EXPECT_EQ(actual, expected);
    // The refreshed tree must still pass a full verify.
    run = verify(tree);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();

    const QString empty = m_Scratch.filePath("empty-tree");
    ASSERT_TRUE(QDir().mkpath(empty));
    // A tree without an answer has nothing to refresh, so refresh exits with 1 and says to publish
    // with --channel first.
    run = runRelease({"refresh", "--tree", empty, "--key", s_Keys.privatePem});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(hasErrorLine(run.err, "publish a version with --channel first")) << run.err.toStdString();
    // Zero, one day over the limit and a non-number are usage errors with exit code 2. These runs
    // give no --key, so the range error is the one expected.
    for (const char* days : {"0", "3651", "x"}) {
        run = runRelease({"refresh", "--tree", tree, "--expires", days});
        EXPECT_EQ(run.exitCode, 2) << days;
        EXPECT_TRUE(run.err.contains("--expires wants a number of days from 1 to 3650")) << run.err.toStdString();
    }
}

// An answer dated years ahead (a release machine whose clock was wrong for one publish) is never
// signed again with a still later date, which would keep every updater on it for years: refresh
// refuses it, and dates it now only when asked to, with a warning.
TEST_F(PublishTest, AnAnswerIssuedAheadOfTheClockIsDatedNowOnlyOnRequest)
{
    const QString tree = copyOfTree();
    const QString answer = tree + "/qc3-client-2";
    com::quillcast::update::Versions message;
    QByteArray bytes = readFile(answer);
    ASSERT_TRUE(message.ParseFromArray(bytes.constData(), bytes.size()));
    // Ten years ahead of this machine's clock, far beyond the one day that refresh tolerates.
    const qint64 ahead = QDateTime::currentSecsSinceEpoch() + 10LL * 365 * 24 * 3600;
    message.set_issued(ahead);
    message.set_expires(ahead + 30 * 24 * 3600);
    writeFile(answer, QByteArray::fromStdString(message.SerializeAsString()));
    const QMap<QString, QByteArray> before = snapshot(tree);

    // Without --reissue, refresh exits with 1, names the option to use and leaves the tree
    // unchanged.
    RunResult run = runRelease({"refresh", "--tree", tree, "--key", s_Keys.privatePem});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains("more than a day ahead of this machine's clock")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("refresh --reissue")) << run.err.toStdString();
    EXPECT_EQ(snapshot(tree), before);

    // With --reissue, the answer is dated now: issued must fall within the last 600 seconds and
    // not in the future.
    run = runRelease({"refresh", "--tree", tree, "--reissue", "--key", s_Keys.privatePem});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("ahead of this clock; it is dated now")) << run.err.toStdString();
    quillcast::VersionsInfo after;
    bytes = readFile(answer);
    ASSERT_EQ(quillcast::parseVersions(bytes.constData(), bytes.size(), &after), quillcast::ParseVersions_Ok);
    EXPECT_LE(after.issued, QDateTime::currentSecsSinceEpoch());
    EXPECT_GT(after.issued, QDateTime::currentSecsSinceEpoch() - 600);
    EXPECT_TRUE(opensslVerifies(s_Keys.publicPem, answer + ".sig", answer));
}

TEST_F(PublishTest, PatchesFromEarlierVersions)
{
    if (!binpatchGenerates())
        GTEST_SKIP() << "binpatch has no gen command yet";
    const QString version = versionDir(dir("tree"));
    QSettings client(unpack(version + "/qc3_client_linux_x86.ini._lzma2_", m_Scratch.filePath("client.ini")),
                     QSettings::IniFormat);
    client.beginGroup("client");
    const QStringList keys = client.allKeys();
    // Unchanged and new files get no patch; a changed file gets one when it is smaller.
    EXPECT_FALSE(keys.contains("sounds/ding.wav_from_1_patch_"));
    EXPECT_FALSE(keys.contains(kNonAscii + "_from_1_patch_"));
    const QString key = "qc3client_linux_x86_from_1_patch_";
    ASSERT_TRUE(keys.contains(key)) << s_FirstRun.err.toStdString();
    const QStringList line = fields(client, key);
    const QByteArray old = readFile(dir("client1/qc3client_linux_x86"));
    ASSERT_EQ(line.size(), 5);
    // In a patch line, the first two fields describe the patch container, the next two the version
    // 1 file it applies to, and the last names the file it produces.
    EXPECT_EQ(line.at(0).toLatin1(), sha512Of(readFile(version + "/client/" + key)));
    EXPECT_EQ(line.at(2).toLatin1(), sha512Of(old));
    EXPECT_EQ(line.at(3), QString::number(old.size()));
    EXPECT_EQ(line.at(4), "qc3client_linux_x86");
    // The patch must be smaller than the packed full file, which is the condition for a patch to
    // be published at all.
    EXPECT_LT(line.at(1).toLongLong(), QFileInfo(version + "/client/qc3client_linux_x86._lzma2_").size());

    const RunResult run = verify(dir("tree"));
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // With the version 1 files given, verify must have applied at least one patch.
    EXPECT_FALSE(run.out.contains(" 0 patches applied")) << run.out.toStdString();
}

} // namespace
