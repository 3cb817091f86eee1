/*
 * Helpers for the updater tests: they encode protobuf text format into message bytes by running
 * protoc, provide the fixed answer the test servers serve, and write bytes to files.
 */
#ifndef VERSIONFIXTURES_H
#define VERSIONFIXTURES_H

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>

// Encodes a message given in protobuf text format with the real protoc; empty when protoc refuses.
inline QByteArray encodeWithProtoc(const QString& type, const QByteArray& text)
{
    const QFileInfo proto(QStringLiteral(QC3_UPDATE_MESSAGE_PROTO));
    QProcess protoc;
    // The include path is the proto file's own folder, so protoc finds the schema by its file
    // name.
    protoc.start(QStringLiteral(QC3_PROTOC), {"--encode=com.quillcast.update." + type,
                                               "-I" + proto.absolutePath(), proto.fileName()});
    // The text is written only after the process has started; closing the write channel ends
    // protoc's input so it can finish.
    protoc.waitForStarted();
    protoc.write(text);
    protoc.closeWriteChannel();
    protoc.waitForFinished();
    if (protoc.exitStatus() != QProcess::NormalExit || protoc.exitCode() != 0)
        return {};
    return protoc.readAllStandardOutput();
}

inline QByteArray encodeVersions(const QByteArray& text)
{
    return encodeWithProtoc(QStringLiteral("Versions"), text);
}

// The answer the version server of these tests gives.
inline QByteArray standardVersions()
{
    return encodeVersions(R"(licenseAgreementId: 3
channels { name: "stable" version_number: 977 version_string: "3.9.77" }
channels { name: "beta" version_number: 980 version_string: "3.9.80 beta" }
channels { name: "alpha" version_number: 991 version_string: "3.9.91 alpha" }
)");
}

// True only when the file opened and every byte was written; opening WriteOnly truncates an
// existing file.
inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

#endif
