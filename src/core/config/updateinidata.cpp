#include "updateinidata.h"

#include "configuration.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <limits>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kGroup = QStringLiteral("current");
const QString kInstalledVersionKey = QStringLiteral("installed/version");
const QString kAcceptedAnswerKey = QStringLiteral("answer/issued");

// A record of ours: a positive number, or 0 for a missing or damaged one.
qint64 positiveNumber(const QString& path, const QString& key)
{
    bool ok = false;
    const qint64 value = QSettings(path, QSettings::IniFormat).value(key).toLongLong(&ok);
    return ok && value > 0 ? value : 0;
}

bool writeValue(const QString& path, const QString& key, const QVariant& value)
{
    QSettings ini(path, QSettings::IniFormat);
    ini.setValue(key, value);
    ini.sync();
    qDebug() << "Recorded" << key << value << "in" << path << ini.status();
    return ini.status() == QSettings::NoError;
}

bool writeRecord(const QString& path, int version, const QString& dir, const QString& qc3dir, const QString& type,
                 const char* logText)
{
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(kGroup);
    ini.setValue(QStringLiteral("version"), version);
    ini.setValue(QStringLiteral("dir"), dir);
    ini.setValue(QStringLiteral("qc3dir"), qc3dir);
    ini.setValue(QStringLiteral("type"), type);
    ini.endGroup();
    ini.sync();
    qDebug() << logText << ini.status();
    return ini.status() == QSettings::NoError;
}

// After the temporary directory was cleared, another local user could create a directory of the
// recorded name; downloads and the second step's updater would then run from it. Only a directory
// this program made counts: the name it gives, directly in the temporary directory, a real
// directory owned by this user that nobody else may write to.
bool isOwnSessionDirectory(const QString& dir)
{
    const QFileInfo info(QDir::cleanPath(dir));
    static const QRegularExpression name(QStringLiteral("^quillcast_temp_[0-9]+$"));
    if (!name.match(info.fileName()).hasMatch() ||
        info.absolutePath() != QDir::cleanPath(QDir(QDir::tempPath()).absolutePath()))
        return false;
    struct stat st;
    if (::lstat(QFile::encodeName(info.absoluteFilePath()).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

QString UpdateIniData::iniPath()
{
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("update.ini"));
}

bool UpdateIniData::get(int* version, QString* type, QString* dir, QString* qc3dir)
{
    const QString path = iniPath();
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(kGroup);
    bool versionOk = false;
    const int iniVersion = ini.value(QStringLiteral("version")).toInt(&versionOk);
    const QString iniDir = ini.value(QStringLiteral("dir")).toString();
    const QString iniQc3dir = ini.value(QStringLiteral("qc3dir")).toString();
    const QString iniType = ini.value(QStringLiteral("type")).toString();
    qDebug() << "get" << path << iniVersion << iniDir << iniQc3dir << iniType;

    if (!versionOk || iniVersion < 1 || iniType.isEmpty() || iniDir.isEmpty())
        return false;
    if (!isOwnSessionDirectory(iniDir)) {
        qDebug() << "Session directory" << iniDir << "is missing or not this user's own, starting anew";
        return false;
    }
    if (version)
        *version = iniVersion;
    if (type)
        *type = iniType;
    if (dir)
        *dir = iniDir;
    if (qc3dir)
        *qc3dir = iniQc3dir;
    return true;
}

bool UpdateIniData::modify(int version, const QString& dir, const QString& qc3dir, const QString& type)
{
    const QString path = iniPath();
    qDebug() << "modify" << path << version << dir << qc3dir << type;
    return writeRecord(path, version, dir, qc3dir, type, "UpdateiniData::modify write result");
}

bool UpdateIniData::modifyTempIni(const QString& directory)
{
    const QString path = directory + QStringLiteral("/update.ini");
    qDebug() << "modifyTempIni" << path;
    int version = 0;
    QString dir;
    QString qc3dir;
    if (!get(&version, nullptr, &dir, &qc3dir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }
    {
        // Without them the second step would fall back to the stable channel and a direct connection.
        const QSettings installed(iniPath(), QSettings::IniFormat);
        QSettings session(path, QSettings::IniFormat);
        for (const QString& key : installed.allKeys()) {
            // The records of what was installed and accepted keep guarding a step two that asks
            // the version server itself.
            if (key.startsWith(QLatin1String("Channel/")) || key.startsWith(QLatin1String("update/"))
                || key == kInstalledVersionKey || key == kAcceptedAnswerKey)
                session.setValue(key, installed.value(key));
        }
    }
    return writeRecord(path, version, dir, qc3dir, Configuration::defaultClientType(true),
                       "UpdateiniData::modifyTempIni write result");
}

void UpdateIniData::removeRecord(const QString& path, const QString& dir)
{
    if (!QFileInfo::exists(path))
        return;
    bool empty = false;
    {
        QSettings ini(path, QSettings::IniFormat);
        const QString recorded = ini.value(kGroup + QStringLiteral("/dir")).toString();
        if (!dir.isEmpty() && QDir::cleanPath(recorded) != QDir::cleanPath(dir))
            return;
        ini.remove(kGroup);
        ini.sync();
        empty = ini.allKeys().isEmpty();
    }
    if (empty)
        QFile::remove(path);
}

int UpdateIniData::installedVersion(const QString& path)
{
    const qint64 version = positiveNumber(path, kInstalledVersionKey);
    return version <= std::numeric_limits<int>::max() ? static_cast<int>(version) : 0;
}

bool UpdateIniData::recordInstalledVersion(int version, const QString& path)
{
    return writeValue(path, kInstalledVersionKey, version);
}

qint64 UpdateIniData::acceptedAnswerIssued(const QString& path)
{
    return positiveNumber(path, kAcceptedAnswerKey);
}

bool UpdateIniData::recordAcceptedAnswer(qint64 issued, const QString& path)
{
    return writeValue(path, kAcceptedAnswerKey, issued);
}
