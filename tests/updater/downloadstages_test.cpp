/*
 * Tests the updater's download stages against a version 7 update tree in a temporary folder:
 * fetching, unpacking and signature-checking the product ini, one file download, and a list of
 * file downloads. The Stages fixture builds the tree and a configuration in SetUp. Each test then
 * picks nginx or the fault server with useNginx or useRoute; both set the static
 * Configuration::s_UpdateUrl, so one of them must run before a task executes. Tasks are watched
 * through a TaskRecorder and awaited with waitForEnd. StageLifecycle runs the same cancel, reset
 * and sibling-failure tests over the three stage kinds in kStageKinds.
 */
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "container/container.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "downloadtaskspecification.h"
#include "downloadtestsupport.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "httpservers.h"
#include "inidownloadtaskspecification.h"
#include "rsahelper.h"
#include "scriptedtask.h"

#include <QCryptographicHash>
#include <QDir>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Both paths are fixed at build time through QC3_SOURCE_DIR. The private key signs the test inis,
// and the public key is compared with the key built into the updater.
const QString kDevPrivateKey = QStringLiteral(QC3_SOURCE_DIR "/keys/dev-private.pem");
const QString kDevPublicKey = QStringLiteral(QC3_SOURCE_DIR "/keys/dev-public.der");
// Must match the "7" folder made in SetUp and m_Config.m_VersionNr; the version-refusal rows
// expect the text "not 7".
constexpr int kVersion = 7;

// Tests that need a signature to verify skip instead of failing when the updater was built with
// another key.
bool embeddedKeyIsTheDevelopmentKey()
{
    const QByteArray der = readFile(kDevPublicKey);
    // An unreadable or empty key file gives false. Otherwise the first der.size() bytes of the
    // built-in key must equal the file.
    return !der.isEmpty() && memcmp(crypt_public_keys[0], der.constData(), static_cast<size_t>(der.size())) == 0;
}

// Gives lowercase hex SHA-512, the digest form that DownloadData carries for each planned file.
QString sha512Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

// Reads the runtime class through Qt's meta-object, so plan entries name the concrete subclass
// rather than the pointer's static type.
QString className(const TaskSpecification* task)
{
    return QString::fromLatin1(task->metaObject()->className());
}

// An update tree of version 7 on disk (the product ini packed and signed for both steps, files in
// section folders), served by nginx for the good paths and by the fault server for the bad ones.
class Stages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Initialises the crypt library before anything is signed or checked.
        crypt_init();
        ASSERT_TRUE(m_Root.isValid() && m_Temp.isValid());
        const QString version = m_Root.path() + "/7";
        ASSERT_TRUE(QDir().mkpath(version + "/client/sub") && QDir().mkpath(version + "/sounds"));
        // The first name is the step-two (client update) ini and the second is the step-one ini.
        // Each is packed as ._lzma2_ and signed into the version folder from a plain copy in temp,
        // and the copy is then deleted so that temp starts without any ini.
        for (const QString& ini : {QString("qc3_client_linux_x86.ini"), QString("update_linux_x86.ini")}) {
            const QString plain = m_Temp.path() + "/plain-" + ini;
            ASSERT_TRUE(writeFile(plain, m_Ini));
            ASSERT_TRUE(binpatch::PackContainer(plain.toUtf8().constData(),
                                                (version + "/" + ini + "._lzma2_").toUtf8().constData(), false));
            ASSERT_TRUE(signFile(kDevPrivateKey, plain, version + "/" + ini + ".sig"));
            QFile::remove(plain);
        }
        // The sizes add up to 51000 bytes, the planned total the file-list test expects. The
        // differing last arguments make each file's bytes distinct.
        m_Files = {{"client", "a.bin", patternBytes(20000, 1)},
                   {"client", "sub/b.bin", patternBytes(30000, 2)},
                   {"sounds", "c.wav", patternBytes(1000, 3)}};
        for (const auto& file : m_Files) {
            ASSERT_TRUE(writeFile(version + "/" + file.section + "/" + file.name, file.content));
            // The expected digest and size come from the very bytes written to the server tree, so
            // an unchanged download matches its plan.
            m_Downloads.append(
                {file.section, file.name, sha512Hex(file.content), quint64(file.content.size()), QString(), false});
        }
        // Downloads land in m_Temp. Six streams are more than the three files, so by default every
        // file can start at once.
        m_Config.m_TempDir = m_Temp.path();
        m_Config.m_VersionNr = kVersion;
        m_Config.m_ClientUpdate = true;
        m_Config.m_Streams = 6;
    }

    // Starts at most one nginx per test, serving m_Root, and points the global update URL at its
    // root.
    void useNginx()
    {
        if (!m_Nginx)
            m_Nginx = std::make_unique<NginxServer>(m_Root.path());
        ASSERT_TRUE(m_Nginx->isRunning());
        Configuration::s_UpdateUrl = m_Nginx->url("/");
    }

    // The fault server serves the same tree, and the route prefix selects its behaviour; for
    // example "stall/1000" keeps a transfer open, which the cancel and reset tests rely on.
    void useRoute(const QString& route)
    {
        if (!m_Faults)
            m_Faults = std::make_unique<TestServer>(m_Root.path());
        ASSERT_TRUE(m_Faults->isRunning());
        Configuration::s_UpdateUrl = m_Faults->url("/" + route + "/");
    }

    QString temp(const QString& name) const { return m_Temp.path() + "/" + name; }

    struct File {
        QString section;
        QString name;
        QByteArray content;
    };

    // The same bytes are packed on the server and written locally as a "present" ini, so a present
    // ini matches the server's signature.
    const QByteArray m_Ini = "[client]\na.bin=00::1\n";
    QTemporaryDir m_Root;
    QTemporaryDir m_Temp;
    QList<File> m_Files;
    QList<DownloadData> m_Downloads;
    Configuration m_Config;
    QNetworkAccessManager m_Manager;
    std::unique_ptr<NginxServer> m_Nginx;
    std::unique_ptr<TestServer> m_Faults;
};

TEST_F(Stages, TheProductIniIsFetchedAsFarAsItIsMissingThenChecked)
{
    if (!embeddedKeyIsTheDevelopmentKey())
        GTEST_SKIP() << "built with another key than keys/dev-public.der";
    useNginx();
    const QString ini = "qc3_client_linux_x86.ini";
    const struct {
        const char* name;
        bool clientUpdate;
        QStringList present;
        // The check's weight is whatever the downloads leave of 1. After two downloads of 0.3333
        // it is 0.3334, after one it is 0.6667, and with none it is 1.
        QStringList plan; // class, remote path or weight
    } rows[] = {
        {"step two, nothing there",
         true,
         {},
         {"DownloadTaskSpecification " + ini + "._lzma2_ 0.3333", "FileUnpackTaskSpecification_lzma2 1",
          "DownloadTaskSpecification " + ini + ".sig 0.3333", "CheckSignatureTaskSpecification 0.3334"}},
        {"step two, ini there",
         true,
         {ini},
         {"DownloadTaskSpecification " + ini + ".sig 0.3333", "CheckSignatureTaskSpecification 0.6667"}},
        {"step two, ini and signature there", true, {ini, ini + ".sig"}, {"CheckSignatureTaskSpecification 1"}},
        {"step one, nothing there",
         false,
         {},
         {"DownloadTaskSpecification update_linux_x86.ini._lzma2_ 0.3333", "FileUnpackTaskSpecification_lzma2 1",
          "DownloadTaskSpecification update_linux_x86.ini.sig 0.3333", "CheckSignatureTaskSpecification 0.3334"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty temp folder holding only its listed files.
        QDir(m_Temp.path()).removeRecursively();
        QDir().mkpath(m_Temp.path());
        for (const QString& name : row.present) {
            if (name.endsWith(".sig")) {
                // A present signature is copied from the server tree so that it matches m_Ini.
                ASSERT_TRUE(QFile::copy(m_Root.path() + "/7/" + name, temp(name)));
            } else {
                ASSERT_TRUE(writeFile(temp(name), m_Ini));
            }
        }
        // true selects the step-two ini qc3_client_linux_x86.ini and false the step-one ini
        // update_linux_x86.ini, as the fourth row's plan shows.
        m_Config.m_ClientUpdate = row.clientUpdate;
        IniDownloadTaskSpecification task(&m_Manager, &m_Config, nullptr, 0.1);
        TaskRecorder recorder(&task);
        task.execute();
        QStringList plan;
        // The plan is read right after execute, so the subtasks must already be built by the time
        // execute returns.
        for (const TaskSpecification* sub : task.subTasks()) {
            const auto* download = qobject_cast<const DownloadTaskSpecification*>(sub);
            plan << className(sub) + (download ? " " + download->remotePath() : QString()) + " " +
                        QString::number(sub->weight());
        }
        EXPECT_EQ(plan, row.plan);
        ASSERT_TRUE(waitForEnd(task));
        EXPECT_EQ(task.state(), Finished) << recorder.messages.join(" | ").toStdString();
        EXPECT_EQ(recorder.messages.first(), "Download / check product ini");
        const QString name = IniDownloadTaskSpecification::productIniName(row.clientUpdate);
        EXPECT_EQ(readFile(temp(name)), m_Ini);
        EXPECT_TRUE(QFile::exists(temp(name + ".sig")));
    }
}

// An ini left beside a signature it does not match fails once, with exactly one cancel, and both
// files are deleted. The same task, reset, then downloads and checks fresh copies.
TEST_F(Stages, AProductIniThatFailsItsCheckAbortsOnceAndIsFetchedAfreshNextTime)
{
    if (!embeddedKeyIsTheDevelopmentKey())
        GTEST_SKIP() << "built with another key than keys/dev-public.der";
    useNginx();
    const QString ini = temp("qc3_client_linux_x86.ini");
    // Left by an earlier run: an ini that does not match the signature beside it.
    ASSERT_TRUE(writeFile(ini, "[client]\na.bin=ff::1\n"));
    ASSERT_TRUE(QFile::copy(m_Root.path() + "/7/qc3_client_linux_x86.ini.sig", ini + ".sig"));

    IniDownloadTaskSpecification task(&m_Manager, &m_Config, nullptr, 0.1);
    TaskRecorder recorder(&task);
    task.execute();
    ASSERT_TRUE(waitForEnd(task));
    // Lets queued events run so that the counts below include every message the failure posts.
    drainEvents();
    EXPECT_EQ(task.state(), Failed);
    EXPECT_EQ(recorder.canceled, 1);
    EXPECT_EQ(recorder.count("Signature check failed for the product ini qc3_client_linux_x86.ini"), 1);
    EXPECT_EQ(recorder.messages.last(), "Could not verify the product ini file. Aborting");
    EXPECT_FALSE(QFile::exists(ini));
    EXPECT_FALSE(QFile::exists(ini + ".sig"));

    task.reset();
    task.execute();
    ASSERT_TRUE(waitForEnd(task));
    EXPECT_EQ(task.state(), Finished);
    EXPECT_EQ(readFile(ini), m_Ini);
}

// A validly signed ini is used only for the version it records: another version's ini under this
// version's folder is refused and deleted, so that the next run fetches the right one. Inis that
// record no version (published before the key existed) are used as before.
TEST_F(Stages, ASignedProductIniOfAnotherVersionIsRefusedAndFetchedAfreshNextTime)
{
    // Every row's ini is signed with the development key, so only the version check can refuse it.
    if (!embeddedKeyIsTheDevelopmentKey())
        GTEST_SKIP() << "built with another key than keys/dev-public.der";
    useNginx();
    const QString ini = temp("qc3_client_linux_x86.ini");
    const struct {
        const char* name;
        QByteArray content;
        QString refusal; // empty: accepted
    } rows[] = {
        {"the target version", "version=7\n[client]\na.bin=00::1\n", QString()},
        {"no version recorded", m_Ini, QString()},
        {"a version key inside a section", "[client]\na.bin=00::1\nversion=6\n", QString()},
        {"an older version", "version=6\n[client]\na.bin=00::1\n", "Product ini is for version 6, not 7"},
        {"a newer version", "[General]\nversion=8\n[client]\na.bin=00::1\n", "Product ini is for version 8, not 7"},
        {"no number", "version=seven\n[client]\na.bin=00::1\n", "Product ini is for version seven, not 7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Left by an earlier run, or fetched: either way only the check decides.
        ASSERT_TRUE(writeFile(ini, row.content));
        ASSERT_TRUE(signFile(kDevPrivateKey, ini, ini + ".sig"));
        IniDownloadTaskSpecification task(&m_Manager, &m_Config, nullptr, 0.1);
        TaskRecorder recorder(&task);
        task.execute();
        ASSERT_TRUE(waitForEnd(task));
        drainEvents();
        // Exactly one end signal, either finished or canceled, for each run.
        EXPECT_EQ(recorder.finished + recorder.canceled, 1);
        if (row.refusal.isEmpty()) {
            EXPECT_EQ(task.state(), Finished) << recorder.messages.join(" | ").toStdString();
            EXPECT_EQ(readFile(ini), row.content);
            continue;
        }
        EXPECT_EQ(task.state(), Failed);
        EXPECT_EQ(recorder.count(row.refusal), 1) << recorder.messages.join(" | ").toStdString();
        EXPECT_FALSE(QFile::exists(ini));
        EXPECT_FALSE(QFile::exists(ini + ".sig"));

        // The same task, reset, runs again and takes the server's ini.
        task.reset();
        task.execute();
        ASSERT_TRUE(waitForEnd(task));
        EXPECT_EQ(task.state(), Finished) << recorder.messages.join(" | ").toStdString();
        EXPECT_EQ(readFile(ini), m_Ini);
    }
}

// Needs no key skip: the missing signature fails its download before any check runs.
TEST_F(Stages, AProductIniWithoutSignatureOnTheServerFails)
{
    useNginx();
    QFile::remove(m_Root.path() + "/7/qc3_client_linux_x86.ini.sig");
    IniDownloadTaskSpecification task(&m_Manager, &m_Config, nullptr, 0.1);
    TaskRecorder recorder(&task);
    task.execute();
    ASSERT_TRUE(waitForEnd(task));
    EXPECT_EQ(task.state(), Failed);
    // Five attempts, each reporting the 404, before the download gives up.
    EXPECT_EQ(recorder.count("qc3_client_linux_x86.ini.sig returned 404"), 5);
    EXPECT_EQ(recorder.messages.last(),
              "Unable to download qc3_client_linux_x86.ini.sig: qc3_client_linux_x86.ini.sig returned 404");
    // The composed stage reports its failed download's final message as its own failure cause.
    EXPECT_EQ(task.failureCause(), recorder.messages.last()) << "the composed stage names its failed download";
    EXPECT_EQ(recorder.canceled, 1);
}

// Far below the absolute bound, which holds the ini of a million files, a container that unpacks
// to sixteen times its own size or more is a bomb and is refused unwritten; an ini as real ones
// are (names and hexadecimal digests, about 2:1) unpacks whole.
TEST_F(Stages, AProductIniIsBoundedByItsPackedSize)
{
    struct Case {
        const char* name;
        QByteArray plain;
        bool accepted;
    };
    QByteArray real;
    // Adds lines until the text reaches 3 << 20 = 3145728 bytes. The hex digests keep it hard to
    // compress, unlike 4 MiB of one letter, which packs to very little.
    for (int i = 0; real.size() < (3 << 20); ++i)
        real += "[client]\ndata/file" + QByteArray::number(i) + ".txt._lzma2_="
                + QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha512).toHex() + "::1234\n";
    const Case cases[] = {
        {"4 MiB of one letter", QByteArray(4 << 20, 'x'), false},
        {"3 MiB of lines with digests", real, true},
    };
    useNginx();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString plain = m_Temp.path() + "/plain";
        ASSERT_TRUE(writeFile(plain, c.plain));
        const QString packed = m_Root.path() + "/7/qc3_client_linux_x86.ini._lzma2_";
        // Replaces the packed ini served to the previous case, and the line after the pack removes
        // the local ini, so each case downloads and unpacks anew.
        QFile::remove(packed);
        ASSERT_TRUE(binpatch::PackContainer(plain.toUtf8().constData(), packed.toUtf8().constData(), false));
        QFile::remove(plain);
        QFile::remove(temp("qc3_client_linux_x86.ini"));
        IniDownloadTaskSpecification task(&m_Manager, &m_Config, nullptr, 0.1);
        TaskRecorder recorder(&task);
        task.execute();
        ASSERT_TRUE(waitForEnd(task));
        // Unsigned, the ini fails its check afterwards in either case; what matters is whether it was unpacked.
        EXPECT_EQ(recorder.count("Could not unpack '" + temp("qc3_client_linux_x86.ini._lzma2_") + "' to '"
                                 + temp("qc3_client_linux_x86.ini") + "'"),
                  c.accepted ? 0 : 1);
    }
}

// The packed product ini is unpacked before anything vouches for it: a few kilobytes that would
// unpack to more than the bound are refused before a byte is written.
TEST_F(Stages, AProductIniThatUnpacksBeyondTheBoundIsRefusedUnwritten)
{
    // s_MaxIniSize is static and shared by every task, so it is saved here and restored after the
    // run.
    const quint64 saved = IniDownloadTaskSpecification::s_MaxIniSize;
    IniDownloadTaskSpecification::s_MaxIniSize = 1 << 20;
    const QString plain = m_Temp.path() + "/huge";
    // One byte over the lowered bound of 1 << 20 = 1048576 bytes.
    ASSERT_TRUE(writeFile(plain, QByteArray((1 << 20) + 1, 'x')));
    ASSERT_TRUE(binpatch::PackContainer(plain.toUtf8().constData(),
                                        (m_Root.path() + "/7/qc3_client_linux_x86.ini._lzma2_").toUtf8().constData(),
                                        false));
    QFile::remove(plain);
    useNginx();
    IniDownloadTaskSpecification task(&m_Manager, &m_Config, nullptr, 0.1);
    TaskRecorder recorder(&task);
    task.execute();
    ASSERT_TRUE(waitForEnd(task));
    IniDownloadTaskSpecification::s_MaxIniSize = saved;
    EXPECT_EQ(task.state(), Failed);
    EXPECT_FALSE(QFile::exists(temp("qc3_client_linux_x86.ini")));
    EXPECT_EQ(recorder.count("Could not unpack '" + temp("qc3_client_linux_x86.ini._lzma2_") + "' to '" +
                             temp("qc3_client_linux_x86.ini") + "'"),
              1)
        << recorder.messages.join('\n').toStdString();
}

TEST_F(Stages, TheFileListFetchesAndChecksEveryFileInItsFolder)
{
    useNginx();
    // Two streams for three files, so at least one file waits for a free stream.
    m_Config.m_Streams = 2;
    DownloadFileListTaskSpecification task(&m_Downloads, &m_Manager, &m_Config, nullptr, 0.4);
    TaskRecorder recorder(&task);
    task.execute();
    ASSERT_EQ(task.workItemCount(), 3);
    // Each file's share of the stage is its share of the bytes.
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(task.itemWeight(i), m_Files[i].content.size() / 51000.0);
    EXPECT_TRUE(QFileInfo(temp("sub")).isDir()) << "folders are made before the first download";
    EXPECT_EQ(poll(task).total, 51000u) << "the planned total is known before any download";
    ASSERT_TRUE(waitForEnd(task));
    EXPECT_EQ(task.state(), Finished) << recorder.messages.join(" | ").toStdString();
    // When the list finishes, its progress equals the weight it was given, 0.4.
    EXPECT_DOUBLE_EQ(task.progress(), 0.4);
    for (const auto& file : m_Files)
        EXPECT_EQ(readFile(temp(file.name)), file.content) << file.name.toStdString();
    // Files are stored by name under temp without their section folder, so "sub" is the only
    // folder made.
    EXPECT_EQ(QDir(m_Temp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"sub"});
    EXPECT_EQ(recorder.messages.first(), "Downloading files");
    EXPECT_EQ(recorder.count("Downloading client/sub/b.bin finished"), 1);
}

TEST_F(Stages, AnEmptyListHasNothingToDo)
{
    const QList<DownloadData> none;
    // Needs no server: an empty list finishes inside execute with its full weight and one message.
    DownloadFileListTaskSpecification task(&none, &m_Manager, &m_Config, nullptr, 0.4);
    TaskRecorder recorder(&task);
    task.execute();
    EXPECT_EQ(task.state(), Finished);
    EXPECT_EQ(recorder.messages, QStringList{"No downloads needed"});
    EXPECT_DOUBLE_EQ(task.progress(), 0.4);
}

TEST_F(Stages, FoldersAreMadeOnceAndAFolderThatCannotBeMadeFailsTheList)
{
    const QList<DownloadData> entries = {
        {"s", "a/b/x.bin", "", 1, "", false}, {"s", "a/b/y.bin", "", 1, "", false}, {"s", "top.bin", "", 1, "", false}};
    DownloadFileListTaskSpecification task(&entries, &m_Manager, &m_Config, nullptr, 0.4);
    // Called directly to check the folders before any download runs.
    ASSERT_TRUE(task.createDirectories());
    EXPECT_TRUE(QFileInfo(temp("a/b")).isDir());
    EXPECT_EQ(QDir(m_Temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"a"});

    ASSERT_TRUE(QDir(temp("a")).removeRecursively());
    // A plain file named "a" blocks the folder, so execute fails before starting any download, and
    // the message uses the canonical temp path.
    ASSERT_TRUE(writeFile(temp("a"), "a file where the folder should go"));
    TaskRecorder recorder(&task);
    task.execute();
    EXPECT_EQ(task.state(), Failed);
    EXPECT_EQ(recorder.messages, QStringList{"Could not create dir " + QDir(m_Temp.path()).canonicalPath() + "/a/b"});
    EXPECT_EQ(recorder.canceled, 1);
}

TEST_F(Stages, AFileThatDoesNotMatchThePlanFailsTheListAndIsDeleted)
{
    useNginx();
    m_Downloads[1].sha512 = sha512Hex("something else");
    // One stream makes the downloads run in order: a.bin is kept, b.bin fails its digest and is
    // deleted, and c.wav never starts.
    m_Config.m_Streams = 1;
    DownloadFileListTaskSpecification task(&m_Downloads, &m_Manager, &m_Config, nullptr, 0.4);
    TaskRecorder recorder(&task);
    task.execute();
    ASSERT_TRUE(waitForEnd(task));
    EXPECT_EQ(task.state(), Failed);
    EXPECT_EQ(recorder.count("Signature check failed for " + temp("sub/b.bin")), 1);
    EXPECT_FALSE(QFile::exists(temp("sub/b.bin")));
    EXPECT_TRUE(QFile::exists(temp("a.bin")));
    EXPECT_FALSE(QFile::exists(temp("c.wav"))) << "nothing starts after a failure";
    EXPECT_EQ(recorder.canceled, 1);
}

TEST_F(Stages, TheListRunsAsManyDownloadsAtOnceAsThereAreStreams)
{
    // Stalled transfers stay running, so the count below shows how many were started at once: the
    // smaller of the stream count and the three files.
    useRoute("stall/1000");
    for (const int streams : {2, 6}) {
        SCOPED_TRACE(streams);
        m_Config.m_Streams = streams;
        DownloadFileListTaskSpecification task(&m_Downloads, &m_Manager, &m_Config, nullptr, 0.4);
        task.execute();
        // Lets the downloads start before they are counted.
        drainEvents();
        int running = 0;
        for (const DownloadTaskSpecification* download : task.findChildren<DownloadTaskSpecification*>())
            running += download->state() == Running ? 1 : 0;
        EXPECT_EQ(running, std::min(streams, 3));
        // Canceling takes effect at once, without waiting for events.
        task.cancel();
        EXPECT_EQ(task.state(), Canceled);
    }
}

// Every stage task, built over the same update tree: what it leaves while it runs and when it ends well.
struct StageKind {
    const char* name;
    std::function<TaskSpecification*(Stages*, QObject*)> make;
    QStringList partial;
    QStringList complete;
};

// Lets gtest print a parameter by its name.
void PrintTo(const StageKind& kind, std::ostream* os)
{
    *os << kind.name;
}

// The accessors expose the fixture's protected members to the lambdas in kStageKinds. Those
// lambdas receive a Stages* and cast it down, which holds because every instance here is a
// StageLifecycle.
class StageLifecycle : public Stages, public ::testing::WithParamInterface<StageKind> {
public:
    TaskSpecification* makeTask(QObject* parent) { return GetParam().make(this, parent); }
    void expectNone(const QStringList& names)
    {
        for (const QString& name : names)
            EXPECT_FALSE(QFile::exists(temp(name))) << name.toStdString();
    }
    QNetworkAccessManager* manager() { return &m_Manager; }
    Configuration* config() { return &m_Config; }
    const QList<DownloadData>* downloads() { return &m_Downloads; }
};

TEST_P(StageLifecycle, CancelWhileRunningLeavesNoPartialFile)
{
    useRoute("stall/1000");
    std::unique_ptr<TaskSpecification> task(makeTask(nullptr));
    TaskRecorder recorder(task.get());
    task->execute();
    // Cancels only after data has arrived, so a partial file has had the chance to exist.
    ASSERT_TRUE(waitForData(*task));
    task->cancel();
    ASSERT_TRUE(waitForEnd(*task));
    EXPECT_EQ(task->state(), Canceled);
    EXPECT_EQ(recorder.canceled, 1);
    expectNone(GetParam().partial);
}

TEST_P(StageLifecycle, ResetThenASecondRunCompletes)
{
    // The product_ini kind checks a signature on its second run, so the matching key is needed.
    if (!embeddedKeyIsTheDevelopmentKey())
        GTEST_SKIP() << "built with another key than keys/dev-public.der";
    useRoute("stall/1000");
    std::unique_ptr<TaskSpecification> task(makeTask(nullptr));
    TaskRecorder recorder(task.get());
    task->execute();
    ASSERT_TRUE(waitForData(*task));
    task->reset();
    EXPECT_EQ(task->state(), NotStarted);
    EXPECT_DOUBLE_EQ(task->progress(), 0.0);
    expectNone(GetParam().partial);

    // The second run must pass on the same task object after a reset, this time through the route
    // that serves files whole.
    useRoute("file");
    task->execute();
    ASSERT_TRUE(waitForEnd(*task));
    EXPECT_EQ(task->state(), Finished) << recorder.messages.join(" | ").toStdString();
    EXPECT_EQ(recorder.finished, 1);
    EXPECT_EQ(recorder.canceled, 0);
    for (const QString& name : GetParam().complete)
        EXPECT_TRUE(QFile::exists(temp(name))) << name.toStdString();
}

TEST_P(StageLifecycle, ASiblingsFailureAbortsTheDownloads)
{
    useRoute("stall/1000");
    // The task and its sibling have the list as their QObject parent, so destroying the list frees
    // them.
    ListTask list(2, 1.0);
    TaskSpecification* task = makeTask(&list);
    auto* sibling = new ScriptedTask("sibling", nullptr, &list);
    list.addSubTask(task);
    list.addSubTask(sibling);
    TaskRecorder recorder(task);
    list.execute();
    ASSERT_TRUE(waitForData(*task));
    // The sibling's failure must abort the running download, leave no partial file and make the
    // list fail as well.
    sibling->failNow();
    ASSERT_TRUE(waitForEnd(*task));
    EXPECT_EQ(task->state(), Failed);
    EXPECT_GE(recorder.messages.filter("Abort downloading ").size(), 1);
    EXPECT_EQ(recorder.canceled, 1);
    expectNone(GetParam().partial);
    ASSERT_TRUE(waitForEnd(list));
    EXPECT_EQ(list.state(), Failed);
}

// The stage weights, 0.1 for the ini, 0.5 for one file and 0.4 for the list, are the ones the
// standalone tests use. The file kind downloads a.bin, the first planned entry.
const StageKind kStageKinds[] = {
    {"product_ini",
     [](Stages* s, QObject* parent) -> TaskSpecification* {
         auto* t = static_cast<StageLifecycle*>(s);
         return new IniDownloadTaskSpecification(t->manager(), t->config(), parent, 0.1);
     },
     {"qc3_client_linux_x86.ini._lzma2_", "qc3_client_linux_x86.ini"},
     {"qc3_client_linux_x86.ini", "qc3_client_linux_x86.ini.sig"}},
    {"file",
     [](Stages* s, QObject* parent) -> TaskSpecification* {
         auto* t = static_cast<StageLifecycle*>(s);
         return new DownloadFileTaskSpecification(t->downloads()->at(0), t->manager(), t->config(), parent, 0.5);
     },
     {"a.bin"},
     {"a.bin"}},
    {"file_list",
     [](Stages* s, QObject* parent) -> TaskSpecification* {
         auto* t = static_cast<StageLifecycle*>(s);
         return new DownloadFileListTaskSpecification(t->downloads(), t->manager(), t->config(), parent, 0.4);
     },
     {"a.bin", "sub/b.bin", "c.wav"},
     {"a.bin", "sub/b.bin", "c.wav"}},
};

// The test name suffix is each kind's name, which is why those names use underscores.
INSTANTIATE_TEST_SUITE_P(Stages, StageLifecycle, ::testing::ValuesIn(kStageKinds),
                         [](const ::testing::TestParamInfo<StageKind>& info) { return std::string(info.param.name); });

} // namespace
