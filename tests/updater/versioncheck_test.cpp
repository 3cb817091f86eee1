/*
 * Tests the updater's version answer at three levels: parseVersions turning raw protobuf bytes
 * into VersionsInfo, UpdateChecker fetching an answer over HTTP and emitting it as UpdateVersions,
 * and the rules a build that requires signed answers applies. Answers are built with protoc from
 * text format through versionfixtures.h, so their bytes are what the real schema encodes. Servers
 * run over a per-test temporary directory: NginxServer for plain files and redirects, TestServer
 * for paths such as /status/404, /hang and /drip/200. Tests that lower the static time limits or
 * turn on required signatures set them back at the end, because later tests read the same statics.
 */
#include "httpservers.h"
#include "rsahelper.h"
#include "updatechecker.h"
#include "updateinidata.h"
#include "versionfixtures.h"
#include "versionsinfo.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Adapts a QByteArray to parseVersions, which takes a pointer and a std::size_t length.
int parse(const QByteArray& bytes, quillcast::VersionsInfo* info)
{
    return quillcast::parseVersions(bytes.constData(), static_cast<std::size_t>(bytes.size()), info);
}

// A Versions message without licenseAgreementId: protoc will not encode an incomplete message, so the
// channel is encoded by protoc and wrapped as field 2 by hand.
QByteArray versionsWithoutLicense()
{
    const QByteArray channel =
        encodeWithProtoc("Channel", R"(name: "stable" version_number: 977 version_string: "3.9.77")");
    // One byte carries the channel's length, which works while the encoded channel stays under 128
    // bytes, as this one does.
    return QByteArray("\x12", 1) + char(channel.size()) + channel;
}

TEST(ParseVersions, DecodesChannelsInOrderAndFirstOccurrenceWins)
{
    const QByteArray bytes = encodeVersions(R"(licenseAgreementId: 7
channels { name: "beta" version_number: 980 version_string: "first" }
channels { name: "stable" version_number: 0 version_string: "zero" }
channels { name: "beta" version_number: 981 version_string: "second" }
licenseAgreementIdMin: 5
)");
    // An empty result means protoc refused the text, so the test stops instead of parsing nothing.
    ASSERT_FALSE(bytes.isEmpty());
    quillcast::VersionsInfo info;
    ASSERT_EQ(parse(bytes, &info), quillcast::ParseVersions_Ok);
    EXPECT_EQ(info.licenseAgreementId, 7);
    EXPECT_EQ(info.licenseAgreementIdMin, 5);
    // channelNames keeps every channel in arrival order, duplicates included, while the channels
    // map keeps the first entry per name, so the second beta (981) is dropped; a version number of
    // 0 still makes a channel.
    EXPECT_EQ(info.channelNames, (std::vector<std::string>{"beta", "stable", "beta"}));
    EXPECT_EQ(info.channels.at("beta").versionNumber, 980);
    EXPECT_EQ(info.channels.at("beta").versionText, "first");
    EXPECT_EQ(info.channels.at("stable").versionNumber, 0);
}

// Issue time and expiry are new optional fields: answers without them decode as before.
TEST(ParseVersions, IssueTimeAndExpiryAreReadWhenPresent)
{
    quillcast::VersionsInfo info;
    ASSERT_EQ(parse(encodeVersions(R"(licenseAgreementId: 1
channels { name: "stable" version_number: 2 version_string: "2.0" }
issued: 1765000000 expires: 4000000000
)"),
                    &info),
              quillcast::ParseVersions_Ok);
    EXPECT_EQ(info.issued, 1765000000);
    EXPECT_EQ(info.expires, 4000000000LL);
    // The same info is reused, so this also shows that an answer without the fields sets issued
    // and expires to 0 instead of keeping 1765000000 and 4000000000.
    ASSERT_EQ(parse(standardVersions(), &info), quillcast::ParseVersions_Ok);
    EXPECT_EQ(info.issued, 0);
    EXPECT_EQ(info.expires, 0);
}

TEST(ParseVersions, RejectsWhatDoesNotDecodeAndLeavesTheOutputAlone)
{
    const QByteArray noChannelText = QByteArray("\x08\x03\x12\x0a\x0a\x06stable\x10\x01", 14);
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"empty", QByteArray()},
        {"missing licenseAgreementId", versionsWithoutLicense()},
        {"channel without version_string", noChannelText},
        {"html page", QByteArray("<html><body>Not here</body></html>")},
        {"truncated", standardVersions().left(20)},
    };
    for (const auto& c : cases) {
        quillcast::VersionsInfo info;
        // Set beforehand so the check below proves that a failed parse writes nothing into the
        // output.
        info.licenseAgreementId = -1;
        EXPECT_EQ(parse(c.bytes, &info), quillcast::ParseVersions_Undecodable) << c.name;
        EXPECT_EQ(info.licenseAgreementId, -1) << c.name;
    }
    quillcast::VersionsInfo info;
    // An empty QByteArray still hands parseVersions a non-null pointer, so the empty case above
    // counts as undecodable; only a null pointer gives ParseVersions_NullInput.
    EXPECT_EQ(quillcast::parseVersions(nullptr, 0, &info), quillcast::ParseVersions_NullInput);
}

// Runs one UpdateChecker against a URL and returns what it emitted; root is a fresh temporary
// directory for each test, and the servers serve files from it.
class VersionQuery : public ::testing::Test {
protected:
    UpdateVersions query(const QString& url)
    {
        // Set before checkForUpdate so the checker asks this URL, and cleared afterwards so no
        // later query inherits it.
        qputenv("QC3_VERSION_URL", url.toUtf8());
        auto* checker = new UpdateChecker(nullptr);
        QSignalSpy answers(checker, &UpdateChecker::update_available);
        checker->checkForUpdate();
        // Every outcome, failures included, must arrive as exactly one update_available within 20
        // s; an empty map stands for no answer.
        EXPECT_TRUE(answers.wait(20000));
        EXPECT_EQ(answers.count(), 1);
        qunsetenv("QC3_VERSION_URL");
        // Without a signal the empty UpdateVersions is returned, so the caller's checks fail
        // instead of reading from an empty spy.
        return answers.isEmpty() ? UpdateVersions() : answers.first().at(0).value<UpdateVersions>();
    }
    QTemporaryDir root;
};

TEST_F(VersionQuery, RealServerAnswerBecomesUpdateVersions)
{
    ASSERT_TRUE(writeBytes(root.filePath("qc3-client-2"), encodeVersions(R"(licenseAgreementId: 3
channels { name: "stable" version_number: 977 version_string: "3.9.77" }
channels { name: "beta" version_number: 980 version_string: "3.9.80 \303\237eta" }
channels { name: "beta" version_number: 1 version_string: "ignored" }
channels { name: "Alpha" version_number: 0 version_string: "" }
)")));
    NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.isRunning()) << nginx.log().toStdString();

    const UpdateVersions versions = query(nginx.url("/qc3-client-2"));
    // Three names remain: the duplicate beta keeps its first value 980, and Alpha stays apart from
    // alpha because names are compared case-sensitively.
    EXPECT_EQ(versions.size(), 3);
    EXPECT_EQ(versions.value("stable"), qMakePair(QString("977"), QString("3.9.77")));
    // The literal is split so that the e is not read as part of the hex escape before it; the
    // non-ASCII bytes must arrive decoded as UTF-8.
    EXPECT_EQ(versions.value("beta"), qMakePair(QString("980"), QString::fromUtf8("3.9.80 \xc3\x9f" "eta")));
    // An empty version_string still yields an entry, with the number as decimal text.
    EXPECT_EQ(versions.value("Alpha"), qMakePair(QString("0"), QString()));
    EXPECT_FALSE(versions.contains("alpha"));
}

TEST_F(VersionQuery, EveryFailureBecomesAnEmptyAnswer)
{
    ASSERT_TRUE(writeBytes(root.filePath("no-license"), versionsWithoutLicense()));
    ASSERT_TRUE(writeBytes(root.filePath("page.html"), "<html>maintenance</html>"));
    ASSERT_TRUE(writeBytes(root.filePath("good"), standardVersions()));
    TestServer server(root.path());
    ASSERT_TRUE(server.isRunning());
    // Lowers the idle time-out so /hang ends after about 1.5 s; the test sets it back to 30000 at
    // its end.
    UpdateChecker::s_TimeoutMs = 1500;

    // /file/NAME serves the files written above, so the no-license and HTML cases fail in
    // decoding, not in transport.
    const char* paths[] = {"/status/404", "/status/500", "/file/no-license", "/file/page.html", "/hang"};
    for (const char* path : paths)
        EXPECT_TRUE(query(server.url(path)).isEmpty()) << path;
    // Port 1 on the local host has no listener, so the connection is refused.
    EXPECT_TRUE(query("http://127.0.0.1:1/qc3-client-2").isEmpty()) << "connection refused";
    // A good answer from the same server still gives three channels, showing that each empty
    // answer above comes from its own failure and not from the server.
    EXPECT_EQ(query(server.url("/file/good")).size(), 3) << "the fault server also serves good answers";
    UpdateChecker::s_TimeoutMs = 30000;
}

// Wraps content as an unknown length-delimited field so the answer stays valid protobuf; the
// length is a varint written seven bits at a time, lowest first, with 0x80 marking that more bytes
// follow: 300 gives 0xAC 0x02, and 64 MiB (2^26) gives 0x80 0x80 0x80 0x20.
QByteArray unknownField(const QByteArray& content)
{
    QByteArray field("\x7a"); // field 15, length-delimited
    for (quint32 length = static_cast<quint32>(content.size()); ; length >>= 7) {
        if (length < 0x80) {
            field.append(static_cast<char>(length));
            break;
        }
        field.append(static_cast<char>(0x80 | (length & 0x7f)));
    }
    return field + content;
}

// Each of these would hold the start or exhaust memory without the query's bounds.
TEST_F(VersionQuery, AnswersBeyondTheBoundsAreNoAnswer)
{
    ASSERT_TRUE(writeBytes(root.filePath("good"), standardVersions()));
    // Valid answers carrying an unknown field that decode when inflated: 64 MiB of zeros (gzip
    // makes about 64 KiB of them) and 8 MiB of letters that compress only fourfold, so that Qt's
    // own check of the inflation ratio does not catch them.
    QByteArray zeros(64 << 20, '\0');
    QByteArray letters(8 << 20, 'a');
    // A fixed seed gives the same letters on every run; (state >> 16) & 15 picks one of sixteen
    // letters, a to p.
    quint32 state = 1;
    for (char& letter : letters) {
        state = state * 1103515245u + 12345u;
        letter = static_cast<char>('a' + ((state >> 16) & 15));
    }
    ASSERT_TRUE(writeBytes(root.filePath("bomb"), standardVersions() + unknownField(zeros)));
    ASSERT_TRUE(writeBytes(root.filePath("large"), standardVersions() + unknownField(letters)));
    for (const char* name : {"bomb", "large"}) {
        QProcess gzip;
        // gzip replaces each file with FILE.gz; -n leaves out the name and time stamp, so the
        // output depends only on the content.
        gzip.start("gzip", {"-9", "-n", root.filePath(name)});
        ASSERT_TRUE(gzip.waitForFinished(60000) && gzip.exitCode() == 0);
    }
    TestServer server(root.path());
    ASSERT_TRUE(server.isRunning());
    // Shortens the overall deadline so the drip case ends after about 3 s; the test sets it back
    // to 60000 at its end.
    UpdateChecker::s_DeadlineMs = 3000;

    struct Case {
        const char* path;
        const char* why;
    } cases[] = {
        {"/drip/200", "a byte every 200 ms never trips the idle time-out; the overall deadline ends it"},
        {"/endless", "reading stops past 1 MiB"},
        {"/gzip/bomb.gz", "the body is not inflated: an uncompressed answer was asked for"},
        {"/gzip/large.gz", "the body is not inflated: an uncompressed answer was asked for"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(query(server.url(c.path)).isEmpty()) << c.path << ": " << c.why;
    // The good answer still decodes after the four refusals, so the empty answers come from the
    // bounds and not from the server.
    EXPECT_EQ(query(server.url("/file/good")).size(), 3);
    UpdateChecker::s_DeadlineMs = 60000;
}

// The answer may lie behind redirects, as on static hosts and mirror networks: each redirect status
// is followed, five in a row too, but not a sixth.
TEST_F(VersionQuery, RedirectsAreFollowedUpToFive)
{
    ASSERT_TRUE(writeBytes(root.filePath("qc3-client-2"), standardVersions()));
    // Builds nginx locations: /r301 to /r308 each redirect once with their own status, /h1
    // redirects to the answer and each /hN to /h(N-1), so /h5 takes five hops and /h6 takes six.
    QString config;
    for (const char* status : {"301", "302", "303", "307", "308"})
        config += QString("location = /r%1 { return %1 /qc3-client-2; }\n").arg(status);
    config += "location = /h1 { return 302 /qc3-client-2; }\n";
    for (int hop = 2; hop <= 6; ++hop)
        config += QString("location = /h%1 { return 302 /h%2; }\n").arg(hop).arg(hop - 1);
    NginxServer nginx(root.path(), config);
    ASSERT_TRUE(nginx.isRunning()) << nginx.log().toStdString();
    for (const char* path : {"/r301", "/r302", "/r303", "/r307", "/r308", "/h5"})
        EXPECT_EQ(query(nginx.url(path)).size(), 3) << path;
    EXPECT_TRUE(query(nginx.url("/h6")).isEmpty());
}

// True only when exactly two keys are embedded and each starts with the bytes of the matching
// development DER file, compared over the file's length.
bool embeddedKeysAreTheDevelopmentPair()
{
    if (crypt_public_key_count != 2)
        return false;
    QFile first(QC3_SOURCE_DIR "/keys/dev-public.der");
    QFile second(QC3_SOURCE_DIR "/keys/dev-next-public.der");
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly))
        return false;
    const QByteArray a = first.readAll();
    const QByteArray b = second.readAll();
    return QByteArray(reinterpret_cast<const char*>(crypt_public_keys[0]), a.size()) == a
           && QByteArray(reinterpret_cast<const char*>(crypt_public_keys[1]), b.size()) == b;
}

// Writes a detached RSA-PSS signature over SHA-1 with an 8-byte salt to FILE.sig, beside the
// answer nginx serves; true only when openssl ended normally with status 0.
bool signWithOpenssl(const QString& privateKey, const QString& file)
{
    QProcess openssl;
    openssl.start("openssl", {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:8",
                              "-sign", privateKey, "-out", file + ".sig", file});
    return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

// Builds an answer with one stable channel; an issued of 0 leaves out both issued and expires,
// which is how the case without them is made.
QByteArray stampedVersions(int stableVersion, qint64 issued, qint64 expires)
{
    QByteArray text = "licenseAgreementId: 3\nchannels { name: \"stable\" version_number: "
                      + QByteArray::number(stableVersion) + " version_string: \"x\" }\n";
    if (issued != 0)
        text += "issued: " + QByteArray::number(issued) + " expires: " + QByteArray::number(expires) + "\n";
    return encodeVersions(text);
}

// An updater built to require signed answers takes one only when a built-in key signed it, it has
// not expired and it is no older than the newest answer accepted before, which update.ini beside
// the program keeps; every refusal says why. The default build reads every answer as before and
// records nothing.
class SignedVersionQuery : public VersionQuery {
protected:
    // update.ini is removed before and after each test so an issue time recorded in one test never
    // reaches another; TearDown also turns required signatures back off.
    void SetUp() override { QFile::remove(UpdateIniData::iniPath()); }
    void TearDown() override
    {
        UpdateChecker::s_RequireSignedVersions = false;
        QFile::remove(UpdateIniData::iniPath());
    }

    struct Outcome {
        bool answered = false;
        UpdateVersions versions;
        QString refusal;
    };
    // Unlike query, waits for either update_available or update_refused, because a signed build
    // refuses with a reason instead of answering.
    Outcome ask(const QString& url)
    {
        qputenv("QC3_VERSION_URL", url.toUtf8());
        auto* checker = new UpdateChecker(nullptr);
        Outcome outcome;
        QEventLoop loop;
        QObject::connect(checker, &UpdateChecker::update_available, &loop, [&](const UpdateVersions& versions) {
            outcome.answered = true;
            outcome.versions = versions;
            loop.quit();
        });
        QObject::connect(checker, &UpdateChecker::update_refused, &loop, [&](const QString& reason) {
            outcome.answered = true;
            outcome.refusal = reason;
            loop.quit();
        });
        // If the checker emits nothing, the loop ends after 20 s with answered still false, which
        // the test then reports.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        checker->checkForUpdate();
        loop.exec();
        qunsetenv("QC3_VERSION_URL");
        return outcome;
    }
};

TEST_F(SignedVersionQuery, OnlySignedCurrentAnswersAreTakenWhenTheBuildRequiresThem)
{
    // The answers below are signed with the development private keys, so the test can run only
    // when the build embeds their public halves.
    if (!embeddedKeysAreTheDevelopmentPair())
        GTEST_SKIP() << "built with other keys than keys/dev-public.der and keys/dev-next-public.der";
    const QString devKey = QC3_SOURCE_DIR "/keys/dev-private.pem";
    const QString nextKey = QC3_SOURCE_DIR "/keys/dev-next-private.pem";
    const QString otherKey = root.filePath("other.pem");
    QProcess genrsa;
    // A fresh 1024-bit key that the build does not embed, for the case of a foreign signer.
    genrsa.start("openssl", {"genrsa", "-out", otherKey, "1024"});
    ASSERT_TRUE(genrsa.waitForFinished(60000) && genrsa.exitCode() == 0);

    // Read once, so every case's times and expected refusal texts share the same clock value.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 day = 24 * 3600;
    enum Edit { AsSigned, Unsigned, ChangedAfterSigning };
    const struct {
        const char* name;
        qint64 issued; // 0: no issue time and expiry
        qint64 expires;
        QString key;
        Edit edit;
        qint64 acceptedBefore; // 0: none recorded
        QString refusal; // of the signed build; empty: taken
    } cases[] = {
        {"signed, current", now - 60, now + day, devKey, AsSigned, 0, QString()},
        {"signed with the second built-in key", now - 60, now + day, nextKey, AsSigned, now - 120, QString()},
        {"as old as the one accepted before", now - 60, now + day, devKey, AsSigned, now - 60, QString()},
        {"no signature", now - 60, now + day, devKey, Unsigned, 0,
         "The version answer is not signed with a key this updater trusts."},
        {"changed after signing", now - 60, now + day, devKey, ChangedAfterSigning, 0,
         "The version answer is not signed with a key this updater trusts."},
        {"signed by a key not built in", now - 60, now + day, otherKey, AsSigned, 0,
         "The version answer is not signed with a key this updater trusts."},
        {"signed without issue time and expiry", 0, 0, devKey, AsSigned, 0,
         "The version answer carries no issue time or expiry."},
        {"expired", now - 2 * day, now - day, devKey, AsSigned, 0,
         "The version answer expired at " + QDateTime::fromSecsSinceEpoch(now - day, Qt::UTC).toString(Qt::ISODate)
             + "."},
        {"older than the one accepted before (a replay)", now - 3600, now + day, devKey, AsSigned, now - 60,
         "The version answer issued at " + QDateTime::fromSecsSinceEpoch(now - 3600, Qt::UTC).toString(Qt::ISODate)
             + " is older than the one accepted before (issued at "
             + QDateTime::fromSecsSinceEpoch(now - 60, Qt::UTC).toString(Qt::ISODate) + ")."},
    };
    // Each case gets its own folder named by its index and served as /<index>/qc3-client-2, so one
    // nginx serves all cases.
    for (int i = 0; i < int(sizeof cases / sizeof cases[0]); ++i) {
        const QString folder = root.filePath(QString::number(i));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString answer = folder + "/qc3-client-2";
        ASSERT_TRUE(writeBytes(answer, stampedVersions(977, cases[i].issued, cases[i].expires)));
        // Every case is signed first; Unsigned then deletes the signature, and ChangedAfterSigning
        // rewrites the answer with 976 so the signature no longer matches the bytes.
        ASSERT_TRUE(signWithOpenssl(cases[i].key, answer));
        if (cases[i].edit == Unsigned) {
            ASSERT_TRUE(QFile::remove(answer + ".sig"));
        }
        if (cases[i].edit == ChangedAfterSigning) {
            ASSERT_TRUE(writeBytes(answer, stampedVersions(976, cases[i].issued, cases[i].expires)));
        }
    }
    NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.isRunning()) << nginx.log().toStdString();

    // The default build must take every case, even unsigned, changed or expired ones, and record
    // nothing; the signed build must refuse exactly the cases that carry a refusal text.
    for (const bool required : {false, true}) {
        UpdateChecker::s_RequireSignedVersions = required;
        for (int i = 0; i < int(sizeof cases / sizeof cases[0]); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(std::string(c.name) + (required ? ", signed build" : ", default build"));
            // The record is reset for each case so an earlier case's acceptance cannot make the
            // next case look older than an accepted answer.
            QFile::remove(UpdateIniData::iniPath());
            if (c.acceptedBefore != 0) {
                ASSERT_TRUE(UpdateIniData::recordAcceptedAnswer(c.acceptedBefore));
            }
            const Outcome outcome = ask(nginx.url("/" + QString::number(i) + "/qc3-client-2"));
            ASSERT_TRUE(outcome.answered);
            // In the default build every case counts as taken.
            const bool taken = !required || c.refusal.isEmpty();
            EXPECT_EQ(outcome.refusal, taken ? QString() : c.refusal);
            // A taken answer changed after signing shows 976, because the default build takes the
            // bytes as served.
            EXPECT_EQ(outcome.versions.value("stable").first,
                      taken ? QString(c.edit == ChangedAfterSigning ? "976" : "977") : QString());
            // Only a signed build records what it took, and never goes back.
            const qint64 recorded = required && taken ? std::max(c.issued, c.acceptedBefore) : c.acceptedBefore;
            EXPECT_EQ(UpdateIniData::acceptedAnswerIssued(), recorded);
        }
    }
}

} // namespace
