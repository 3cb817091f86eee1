#include "publishedupdate.h"

#include "UpdateMessage.pb.h"

#include <QDateTime>
#include <QDirIterator>

#include <functional>

namespace {

const QString kDevKey = QC3_SOURCE_DIR "/keys/dev-private.pem";
const QString kDevNextKey = QC3_SOURCE_DIR "/keys/dev-next-private.pem";

bool runTool(const QString& program, const QStringList& args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, args);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool signWithOpenssl(const QString& privateKey, const QString& file, const QString& signature)
{
    return runTool("openssl", {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:8",
                               "-sign", privateKey, "-out", signature, file});
}

// The two programs: `update` as the default build makes it, and as QC3_REQUIRE_SIGNED_VERSIONS=ON
// makes it.
struct Program {
    const char* name;
    QString path;
};
const Program kPrograms[] = {{"default build", QC3_UPDATE_PROGRAM}, {"signed build", QC3_UPDATE_SIGNED_PROGRAM}};

// Attacks on what the version server and the update file server deliver, against real published
// trees served by nginx, and the administrator's deliberate way back.
class SignedVersions : public PublishedUpdate {
protected:
    struct Ended {
        int status = -1;
        QString errors; // of both steps: the second writes to the standard error of the first
    };
    // Runs the installation's updater, then the second step it may start, to their ends.
    Ended runCapturing(const QStringList& args = {})
    {
        const QString errors = m_Root.filePath("stderr");
        QFile::remove(errors);
        QProcess update;
        update.setProcessEnvironment(environment());
        update.setStandardErrorFile(errors);
        update.start(install() + "/update", args);
        Ended ended;
        EXPECT_TRUE(update.waitForFinished(kRunMs)) << "step one did not end";
        EXPECT_TRUE(waitUntilNoProcessRunsFrom(temp(), kRunMs)) << "step two did not end";
        if (update.exitStatus() == QProcess::NormalExit)
            ended.status = update.exitCode();
        ended.errors = QString::fromLocal8Bit(readFile(errors));
        return ended;
    }
    // A fresh installation of version v that a successful update made, with `program` as its updater.
    void installRecorded(int v, const Program& program, const QList<QPair<QString, QVariant>>& settings = {})
    {
        QDir(install()).removeRecursively();
        QDir(temp()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(temp()));
        QFile::remove(started());
        ASSERT_TRUE(copyTree(client(v), install()));
        writeFile(install() + "/update", readFile(program.path), kProgram);
        QSettings ini(install() + "/update.ini", QSettings::IniFormat);
        ini.setValue("installed/version", v);
        for (const auto& setting : settings)
            ini.setValue(setting.first, setting.second);
    }
    void freshTree()
    {
        QDir(tree()).removeRecursively();
        ASSERT_TRUE(copyTree(s_Template + "/tree", tree()));
    }
    QString answer() const { return tree() + "/qc3-client-2"; }
    com::quillcast::update::Versions readAnswer() const
    {
        com::quillcast::update::Versions message;
        const QByteArray bytes = readFile(answer());
        EXPECT_TRUE(message.ParseFromArray(bytes.constData(), bytes.size()));
        return message;
    }
    void writeAnswer(const com::quillcast::update::Versions& message, const QString& key)
    {
        writeFile(answer(), QByteArray::fromStdString(message.SerializeAsString()));
        if (key.isEmpty())
            QFile::remove(answer() + ".sig");
        else
            ASSERT_TRUE(signWithOpenssl(key, answer(), answer() + ".sig"));
    }
    void refreshAnswer(const QString& key)
    {
        ASSERT_TRUE(
            runTool(QC3_RELEASE_TOOL, {"refresh", "--tree", tree(), "--expires", "30", "--key", key, "--development"}));
    }
    // Signs version v's product inis again, as a maker does after a key rotation.
    void resignProductInis(int v, const QString& key)
    {
        for (const QString& name : {QString("qc3_client_linux_x86.ini"), QString("update_linux_x86.ini")}) {
            const QString plain = m_Root.filePath(name);
            ASSERT_TRUE(runTool(QC3_BINPATCH_TOOL, {"unpack", versionDir(v) + "/" + name + "._lzma2_", plain}));
            ASSERT_TRUE(signWithOpenssl(key, plain, versionDir(v) + "/" + name + ".sig"));
        }
    }
};

// Every refusal ends the run with status 1 and its reason, before anything is fetched from the
// version folders or written to the installation; what is not refused updates. An installation of
// version 2 asks the version server each time.
TEST_F(SignedVersions, VersionAnswersAreTakenOnlyAsEachBuildAllows)
{
    const QString notSigned = "The version answer is not signed with a key this updater trusts.";
    const QString backwards
        = "The update server offers version 1, older than the installed version 2; the installation is left as it is.";
    struct Case {
        const char* name;
        // Changes the served tree; may name settings of the installation's update.ini.
        std::function<void(QList<QPair<QString, QVariant>>*)> prepare;
        QString refusalDefault; // empty: updates
        QString refusalSigned;
    };
    const qint64 day = 24 * 3600;
    const Case cases[] = {
        {"the published answer", [](QList<QPair<QString, QVariant>>*) {}, "", ""},
        {"the answer and both product inis signed with the second built-in key",
         [this](QList<QPair<QString, QVariant>>*) {
             refreshAnswer(kDevNextKey);
             resignProductInis(2, kDevNextKey);
         },
         "", ""},
        {"the answer that named version 1, replayed",
         [this](QList<QPair<QString, QVariant>>*) {
             ASSERT_TRUE(QFile::remove(answer()) && QFile::remove(answer() + ".sig"));
             ASSERT_TRUE(QFile::copy(s_Template + "/answer1", answer()));
             ASSERT_TRUE(QFile::copy(s_Template + "/answer1.sig", answer() + ".sig"));
         },
         backwards, backwards},
        {"the answer without its signature",
         [this](QList<QPair<QString, QVariant>>*) { ASSERT_TRUE(QFile::remove(answer() + ".sig")); }, "", notSigned},
        {"the answer edited after signing",
         [this](QList<QPair<QString, QVariant>>*) {
             QByteArray bytes = readFile(answer());
             ASSERT_TRUE(bytes.contains("2.0"));
             writeFile(answer(), bytes.replace("2.0", "2.1"));
         },
         "", notSigned},
        {"an older signed answer of the same version, after a newer one was accepted",
         [this](QList<QPair<QString, QVariant>>* settings) {
             const QByteArray older = readFile(answer());
             const QByteArray olderSignature = readFile(answer() + ".sig");
             refreshAnswer(kDevKey);
             settings->append({"answer/issued", QVariant::fromValue<qint64>(readAnswer().issued())});
             writeFile(answer(), older);
             writeFile(answer() + ".sig", olderSignature);
         },
         "", "is older than the one accepted before"},
        {"an expired signed answer",
         [this, day](QList<QPair<QString, QVariant>>*) {
             com::quillcast::update::Versions message = readAnswer();
             const qint64 now = QDateTime::currentSecsSinceEpoch();
             message.set_issued(now - 2 * day);
             message.set_expires(now - day);
             writeAnswer(message, kDevKey);
         },
         "", "The version answer expired at "},
        {"an answer issued ten years ahead of the clock (never recorded)",
         [this, day](QList<QPair<QString, QVariant>>*) {
             com::quillcast::update::Versions message = readAnswer();
             const qint64 ahead = QDateTime::currentSecsSinceEpoch() + 3650 * day;
             message.set_issued(ahead);
             message.set_expires(ahead + 30 * day);
             writeAnswer(message, kDevKey);
         },
         "", "more than a day ahead of this computer's clock"},
        {"an acceptance recorded ten years ahead by an earlier build",
         [day](QList<QPair<QString, QVariant>>* settings) {
             settings->append(
                 {"answer/issued", QVariant::fromValue<qint64>(QDateTime::currentSecsSinceEpoch() + 3650 * day)});
         },
         "", ""},
        {"an answer as servers wrote it before: no times, no signature",
         [this](QList<QPair<QString, QVariant>>*) {
             com::quillcast::update::Versions message = readAnswer();
             message.clear_issued();
             message.clear_expires();
             writeAnswer(message, QString());
         },
         "", notSigned},
    };
    serve();
    for (const Case& c : cases) {
        for (const Program& program : kPrograms) {
            SCOPED_TRACE(std::string(c.name) + ", " + program.name);
            freshTree();
            QList<QPair<QString, QVariant>> settings;
            c.prepare(&settings);
            installRecorded(2, program, settings);
            const QMap<QString, QString> before = snapshot(install());
            const int mark = m_Nginx->accessLog().size();
            const Ended ended = runCapturing();
            const QString refusal = program.path == QC3_UPDATE_PROGRAM ? c.refusalDefault : c.refusalSigned;
            const qint64 accepted
                = QSettings(install() + "/update.ini", QSettings::IniFormat).value("answer/issued").toLongLong();
            if (program.path == QC3_UPDATE_SIGNED_PROGRAM) {
                EXPECT_LE(accepted, QDateTime::currentSecsSinceEpoch() + day) << "no time ahead of the clock stays";
            }
            if (refusal.isEmpty()) {
                EXPECT_EQ(ended.status, 0) << ended.errors.toStdString();
                // The client's files hold the updater the tree publishes: it replaces the installed one.
                expectInstalled(2);
                continue;
            }
            EXPECT_EQ(ended.status, 1);
            EXPECT_TRUE(ended.errors.contains(refusal)) << ended.errors.toStdString();
            // update.ini may have learnt of a newer signed answer; the files are untouched.
            QMap<QString, QString> after = snapshot(install());
            after.remove("update.ini");
            QMap<QString, QString> files = before;
            files.remove("update.ini");
            EXPECT_EQ(after, files);
            EXPECT_EQ(QSettings(install() + "/update.ini", QSettings::IniFormat).value("installed/version").toInt(), 2);
            EXPECT_TRUE(withPath(requestsSince(mark), kBase).isEmpty()) << "nothing of a version was fetched";
        }
    }
}

// Product inis signed before inis named their version, kept by whoever serves the tree: served as
// any version they would install that version. An installation that records its version refuses
// them in both builds; one that records none takes them as before, records nothing from them, and
// the next genuine answer updates it (it is never stuck on a number the unsigned answer gave).
TEST_F(SignedVersions, InisSignedBeforeTheVersionKeyRollNoRecordedInstallationBack)
{
    serve();
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        freshTree();
        // Version 1 as released before the key, in the folder of version 3, which the answer names.
        ASSERT_TRUE(copyTree(versionDir(1), versionDir(3)));
        for (const QString& name : {QString("qc3_client_linux_x86.ini"), QString("update_linux_x86.ini")}) {
            const QString plain = m_Root.filePath(name);
            const QString packed = versionDir(3) + "/" + name + "._lzma2_";
            QFile::remove(plain);
            ASSERT_TRUE(runTool(QC3_BINPATCH_TOOL, {"unpack", packed, plain}));
            QByteArray text = readFile(plain);
            ASSERT_TRUE(text.contains("\nversion=1\n")) << text.left(300).toStdString();
            writeFile(plain, text.replace("\nversion=1\n", "\n"));
            ASSERT_TRUE(QFile::remove(packed));
            ASSERT_TRUE(runTool(QC3_BINPATCH_TOOL, {"pack", plain, packed}));
            ASSERT_TRUE(signWithOpenssl(kDevKey, plain, versionDir(3) + "/" + name + ".sig"));
        }
        com::quillcast::update::Versions message = readAnswer();
        for (auto& channel : *message.mutable_channels()) {
            channel.set_version_number(3);
            channel.set_version_string("3.0");
        }
        writeAnswer(message, kDevKey);

        installRecorded(2, program);
        const QMap<QString, QString> before = snapshot(install());
        Ended ended = runCapturing();
        EXPECT_EQ(ended.status, 1);
        EXPECT_TRUE(ended.errors.contains("Product ini names no version; the installation records version 2"))
            << ended.errors.toStdString();
        QMap<QString, QString> after = snapshot(install());
        EXPECT_EQ(after.take("update.ini").isEmpty(), false);
        QMap<QString, QString> files = before;
        files.remove("update.ini");
        EXPECT_EQ(after, files);
        EXPECT_EQ(QSettings(install() + "/update.ini", QSettings::IniFormat).value("installed/version").toInt(), 2);

        installRecorded(2, program);
        QSettings(install() + "/update.ini", QSettings::IniFormat).remove("installed");
        ended = runCapturing();
        EXPECT_EQ(ended.status, 0) << ended.errors.toStdString();
        EXPECT_FALSE(QSettings(install() + "/update.ini", QSettings::IniFormat).contains("installed/version"))
            << "nothing is recorded from an ini that names no version";
        freshTree();
        ended = runCapturing();
        EXPECT_EQ(ended.status, 0) << ended.errors.toStdString();
        expectInstalled(2);
    }
}

// Another version's validly signed product ini under the target's folder is refused and deleted:
// the update fails and leaves the installation as it was, and once the server holds the right
// ini again the next run installs the target. Without the check the swapped ini would install
// the other version and report success.
TEST_F(SignedVersions, AnotherVersionsSignedProductIniIsRefused)
{
    serve();
    for (const QString& name : {QString("qc3_client_linux_x86.ini"), QString("update_linux_x86.ini")}) {
        SCOPED_TRACE(name.toStdString());
        freshTree();
        for (const QString& suffix : {QString("._lzma2_"), QString(".sig")}) {
            ASSERT_TRUE(QFile::remove(versionDir(2) + "/" + name + suffix));
            ASSERT_TRUE(QFile::copy(versionDir(1) + "/" + name + suffix, versionDir(2) + "/" + name + suffix));
        }
        installRecorded(1, kPrograms[0]);
        const QMap<QString, QString> before = snapshot(install());
        const Ended ended = runCapturing({"--nouser", "update_linux_x86", "2"});
        EXPECT_TRUE(ended.errors.contains("Product ini is for version 1, not 2")) << ended.errors.toStdString();
        QMap<QString, QString> after = snapshot(install());
        EXPECT_EQ(QSettings(install() + "/update.ini", QSettings::IniFormat).value("current/version").toInt(), 2)
            << "the session stays recorded";
        after.remove("update.ini");
        QMap<QString, QString> expectedAfter = before;
        expectedAfter.remove("update.ini");
        EXPECT_EQ(after, expectedAfter);
        EXPECT_FALSE(QFileInfo::exists(started()));
        QDirIterator left(temp(), {name + "*"}, QDir::Files, QDirIterator::Subdirectories);
        EXPECT_FALSE(left.hasNext()) << "refused ini files are deleted: " << left.next().toStdString();

        freshTree();
        EXPECT_EQ(runCapturing({"--nouser", "update_linux_x86", "2"}).status, 0);
        expectInstalled(2);
    }
}

// An administrator may take an installation back by naming the version: it is installed, and the
// log says it was a deliberate downgrade. Both builds allow it; the version answer plays no part.
TEST_F(SignedVersions, ANamedOlderVersionIsInstalledAndLogged)
{
    serve();
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        freshTree();
        installRecorded(2, program);
        ASSERT_TRUE(QDir().mkpath(temp() + "/qc3_update_log"));
        const int mark = m_Nginx->accessLog().size();
        const Ended ended = runCapturing({"--nouser", "update_linux_x86", "1"});
        EXPECT_EQ(ended.status, 0) << ended.errors.toStdString();
        EXPECT_TRUE(withPath(requestsSince(mark), "GET /qc3-client-2").isEmpty()) << "the version was named";
        // Version 1 deletes nothing that version 2 added; every file of version 1 is exact.
        const QMap<QString, QString> actual = snapshot(install());
        const QMap<QString, QString> one = expected(1);
        for (auto file = one.cbegin(); file != one.cend(); ++file)
            EXPECT_EQ(actual.value(file.key()), file.value()) << file.key().toStdString();
        EXPECT_EQ(QSettings(install() + "/update.ini", QSettings::IniFormat).value("installed/version").toInt(), 1);
        QByteArray logs;
        QDirIterator it(temp() + "/quillcast_update_log", QDir::Files);
        while (it.hasNext())
            logs += readFile(it.next());
        EXPECT_TRUE(logs.contains("below the installed version 2 as the command line asks: a deliberate downgrade"))
            << logs.right(3000).toStdString();
    }
}

} // namespace
