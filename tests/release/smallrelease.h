#ifndef QC3_RELEASE_TESTS_SMALLRELEASE_H
#define QC3_RELEASE_TESTS_SMALLRELEASE_H

#include "releasetestsupport.h"
#include "versionsinfo.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

// Small text-only versions of a client and its updater: quick to publish, so every case makes its
// own tree.
class SmallRelease : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Work.isValid());
        for (int v = 1; v <= 2; ++v) {
            writeFile(path("client%1/data/readme.txt", v), "version " + QByteArray::number(v) + "\n");
            writeFile(path("client%1/update", v), "updater\n");
        }
        writeFile(path("updater/update"), "updater\n");
    }

    QString path(const QString& relative, int v = 0) const
    {
        return m_Work.path() + QLatin1Char('/') + (relative.contains(QLatin1String("%1")) ? relative.arg(v) : relative);
    }
    QString tree() const { return path("tree"); }

    RunResult publish(int version, const QStringList& extra = {}, const QString& client = QString())
    {
        return runRelease(QStringList{"publish", "--tree", tree(), "--version", QString::number(version),
                                      "--version-text", QString::number(version) + ".0", "--client",
                                      client.isEmpty() ? path("client%1", version) : client, "--updater",
                                      path("updater"), "--key",
                                      QStringLiteral(RELEASE_SOURCE_DIR "/keys/dev-private.pem"), "--development",
                                      "--binpatch", BINPATCH_TOOL}
                          + extra);
    }

    int announced(const QString& channel)
    {
        const QByteArray bytes = readFile(tree() + "/qc3-client-2");
        quillcast::VersionsInfo info;
        if (quillcast::parseVersions(bytes.constData(), bytes.size(), &info) != quillcast::ParseVersions_Ok)
            return -1;
        const auto found = info.channels.find(channel.toStdString());
        return found == info.channels.end() ? 0 : found->second.versionNumber;
    }

    QTemporaryDir m_Work;
};

#endif
