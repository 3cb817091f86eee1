#ifndef DOWNLOADTESTSUPPORT_H
#define DOWNLOADTESTSUPPORT_H

#include "scriptedtask.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStringList>

// Records what a task reports; the connections go when the recorder goes.
class TaskRecorder {
public:
    explicit TaskRecorder(TaskSpecification* task)
    {
        QObject::connect(task, &TaskSpecification::message, &m_Context, [this](const QString& m) { messages << m; });
        QObject::connect(task, &TaskSpecification::error, &m_Context, [this](const QString& e) { errors << e; });
        QObject::connect(task, &TaskSpecification::finished, &m_Context, [this] { ++finished; });
        QObject::connect(task, &TaskSpecification::canceled, &m_Context, [this] { ++canceled; });
    }

    int count(const QString& text) const { return messages.count(text); }

    QStringList messages;
    QStringList errors;
    int finished = 0;
    int canceled = 0;

private:
    QObject m_Context;
};

// Waits until the task reports progress above zero, that is until data has arrived.
inline bool waitForData(TaskSpecification& task)
{
    QSignalSpy progress(&task, &TaskSpecification::updateProgress);
    while (task.progress() <= 0.0) {
        if (!progress.wait(20000))
            return false;
    }
    return true;
}

struct Figures {
    quint64 done = 0;
    quint64 total = 0;
    quint64 speed = 0;
    bool downloading = false;
};

// One poll, as the update engine makes once a second.
inline Figures poll(TaskSpecification& task)
{
    Figures f;
    task.getDownloadProgress(f.done, f.total, f.speed, f.downloading);
    return f;
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Bytes that differ from position to position, so that a shifted or short copy shows.
inline QByteArray patternBytes(int size, int seed = 0)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 8)) & 0xff);
    return bytes;
}

inline bool runOpenssl(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start("openssl", arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// RSA-PSS over SHA-1, as the release tool signs a product ini.
inline bool signFile(const QString& privateKey, const QString& file, const QString& signature, int saltLength = 8)
{
    return runOpenssl({"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                       QString("rsa_pss_saltlen:%1").arg(saltLength), "-sign", privateKey, "-out", signature, file});
}

#endif
