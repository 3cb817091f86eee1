#include "httpservers.h"
#include "updatechecker.h"
#include "versionfixtures.h"
#include "versionsinfo.h"

#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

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
    ASSERT_FALSE(bytes.isEmpty());
    quillcast::VersionsInfo info;
    ASSERT_EQ(parse(bytes, &info), quillcast::ParseVersions_Ok);
    EXPECT_EQ(info.licenseAgreementId, 7);
    EXPECT_EQ(info.licenseAgreementIdMin, 5);
    EXPECT_EQ(info.channelNames, (std::vector<std::string>{"beta", "stable", "beta"}));
    EXPECT_EQ(info.channels.at("beta").versionNumber, 980);
    EXPECT_EQ(info.channels.at("beta").versionText, "first");
    EXPECT_EQ(info.channels.at("stable").versionNumber, 0);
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
        info.licenseAgreementId = -1;
        EXPECT_EQ(parse(c.bytes, &info), quillcast::ParseVersions_Undecodable) << c.name;
        EXPECT_EQ(info.licenseAgreementId, -1) << c.name;
    }
    quillcast::VersionsInfo info;
    EXPECT_EQ(quillcast::parseVersions(nullptr, 0, &info), quillcast::ParseVersions_NullInput);
}

class VersionQuery : public ::testing::Test {
protected:
    UpdateVersions query(const QString& url)
    {
        qputenv("QC3_VERSION_URL", url.toUtf8());
        auto* checker = new UpdateChecker(nullptr);
        QSignalSpy answers(checker, &UpdateChecker::update_available);
        checker->checkForUpdate();
        EXPECT_TRUE(answers.wait(20000));
        EXPECT_EQ(answers.count(), 1);
        qunsetenv("QC3_VERSION_URL");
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
    EXPECT_EQ(versions.size(), 3);
    EXPECT_EQ(versions.value("stable"), qMakePair(QString("977"), QString("3.9.77")));
    EXPECT_EQ(versions.value("beta"), qMakePair(QString("980"), QString::fromUtf8("3.9.80 \xc3\x9f" "eta")));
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
    UpdateChecker::s_TimeoutMs = 1500;

    const char* paths[] = {"/status/404", "/status/500", "/file/no-license", "/file/page.html", "/hang"};
    for (const char* path : paths)
        EXPECT_TRUE(query(server.url(path)).isEmpty()) << path;
    EXPECT_TRUE(query("http://127.0.0.1:1/qc3-client-2").isEmpty()) << "connection refused";
    EXPECT_EQ(query(server.url("/file/good")).size(), 3) << "the fault server also serves good answers";
    UpdateChecker::s_TimeoutMs = 30000;
}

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
    quint32 state = 1;
    for (char& letter : letters) {
        state = state * 1103515245u + 12345u;
        letter = static_cast<char>('a' + ((state >> 16) & 15));
    }
    ASSERT_TRUE(writeBytes(root.filePath("bomb"), standardVersions() + unknownField(zeros)));
    ASSERT_TRUE(writeBytes(root.filePath("large"), standardVersions() + unknownField(letters)));
    for (const char* name : {"bomb", "large"}) {
        QProcess gzip;
        gzip.start("gzip", {"-9", "-n", root.filePath(name)});
        ASSERT_TRUE(gzip.waitForFinished(60000) && gzip.exitCode() == 0);
    }
    TestServer server(root.path());
    ASSERT_TRUE(server.isRunning());
    UpdateChecker::s_DeadlineMs = 3000;

    struct Case {
        const char* path;
        const char* why;
    } cases[] = {
        {"/redirect/file/good", "redirects are not followed"},
        {"/drip/200", "a byte every 200 ms never trips the idle time-out; the overall deadline ends it"},
        {"/endless", "reading stops past 1 MiB"},
        {"/gzip/bomb.gz", "the body is not inflated: an uncompressed answer was asked for"},
        {"/gzip/large.gz", "the body is not inflated: an uncompressed answer was asked for"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(query(server.url(c.path)).isEmpty()) << c.path << ": " << c.why;
    EXPECT_EQ(query(server.url("/file/good")).size(), 3);
    UpdateChecker::s_DeadlineMs = 60000;
}

} // namespace
