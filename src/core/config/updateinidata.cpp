#include "updateinidata.h"

#include "configuration.h"
#include "installationlock.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <functional>
#include <limits>

#include <fcntl.h>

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

// A copy of update.ini beside it, bounded: the file is small, and a huge one is not ours.
bool copyForChange(const QString& path, const QString& copy)
{
    constexpr qint64 kMaxIniBytes = 1024 * 1024;
    QByteArray bytes;
    struct stat st = {};
    st.st_mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
    const int in = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in >= 0) {
        QFile file;
        const bool read = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxIniBytes
                          && file.open(in, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
        if (read)
            bytes = file.read(kMaxIniBytes + 1);
        else
            ::close(in);
        if (!read || bytes.size() > kMaxIniBytes)
            return false;
    } else if (errno != ENOENT) {
        return false;
    }
    const int out = ::open(QFile::encodeName(copy).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           S_IRUSR | S_IWUSR);
    if (out < 0)
        return false;
    // The copy keeps the file's modes, never the umask's.
    bool ok = ::fchmod(out, st.st_mode & 0777) == 0;
    for (qint64 done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(out, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        ok = n > 0;
        done += ok ? n : 0;
    }
    return ::close(out) == 0 && ok;
}

// Every change of update.ini. The installation's update.ini carries the installation's lock, and
// QSettings replaces a file by rename; the change is made on a copy that is locked before it takes
// the name, so that the name is never unlocked.
bool changeIni(const QString& path, const std::function<void(QSettings&)>& change, const char* logText)
{
    InstallationLock* lock = InstallationLock::held();
    if (!lock || !lock->guards(path)) {
        QSettings ini(path, QSettings::IniFormat);
        change(ini);
        ini.sync();
        qDebug() << logText << path << ini.status();
        return ini.status() == QSettings::NoError;
    }
    static int s_Copies = 0;
    const QString copy
        = QStringLiteral("%1.%2-%3.new").arg(path).arg(QCoreApplication::applicationPid()).arg(++s_Copies);
    bool ok = copyForChange(path, copy);
    if (ok) {
        QSettings ini(copy, QSettings::IniFormat);
        change(ini);
        ini.sync();
        ok = ini.status() == QSettings::NoError;
    }
    QString reason;
    if (ok && !lock->replaceIni(copy, &reason)) {
        qDebug() << "Cannot put the new" << path << "in place:" << reason;
        ok = false;
    }
    if (!ok)
        QFile::remove(copy);
    qDebug() << logText << path << ok;
    return ok;
}

bool writeValue(const QString& path, const QString& key, const QVariant& value)
{
    qDebug() << "Recording" << key << value << "in" << path;
    return changeIni(
        path, [&](QSettings& ini) { ini.setValue(key, value); }, "Recorded");
}

bool writeRecord(const QString& path, int version, const QString& dir, const QString& qc3dir, const QString& type,
                 const char* logText)
{
    return changeIni(
        path,
        [&](QSettings& ini) {
            ini.beginGroup(kGroup);
            ini.setValue(QStringLiteral("version"), version);
            ini.setValue(QStringLiteral("dir"), dir);
            ini.setValue(QStringLiteral("qc3dir"), qc3dir);
            ini.setValue(QStringLiteral("type"), type);
            ini.endGroup();
        },
        logText);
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
        const QSettings ini(path, QSettings::IniFormat);
        const QString recorded = ini.value(kGroup + QStringLiteral("/dir")).toString();
        if (!dir.isEmpty() && QDir::cleanPath(recorded) != QDir::cleanPath(dir))
            return;
        QStringList keys = ini.allKeys();
        keys.erase(std::remove_if(keys.begin(), keys.end(),
                                  [](const QString& key) { return key.startsWith(kGroup + QLatin1Char('/')); }),
                   keys.end());
        empty = keys.isEmpty();
    }
    // The locked update.ini stays, empty: without it the installation would be unlocked.
    const InstallationLock* lock = InstallationLock::held();
    if (empty && !(lock && lock->guards(path))) {
        QFile::remove(path);
        return;
    }
    changeIni(
        path, [](QSettings& ini) { ini.remove(kGroup); }, "Removed the session record");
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
