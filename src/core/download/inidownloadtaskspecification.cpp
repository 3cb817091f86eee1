#include "inidownloadtaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "productinireader.h"
#include "updateinidata.h"

#include <QDebug>
#include <QFile>

namespace {

const char* const kPackedSuffix = "._lzma2_";
const char* const kSignatureSuffix = ".sig";
// Outside any section (QSettings' [General]), where every older reader of the format looks for nothing.
const QString kVersionKey = QStringLiteral("version");

} // namespace

quint64 IniDownloadTaskSpecification::s_MaxIniSize = ProductIniReader::s_MaxFileSize;

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager* manager, Configuration* config,
                                                           QObject* parent, double weight)
    : ComposedTaskSpecification(1, weight, parent), m_Manager(manager), m_Config(config)
{
}

QString IniDownloadTaskSpecification::productIniName(bool clientUpdate)
{
    return (clientUpdate ? QStringLiteral("qc3_") : QString()) + Configuration::defaultClientType(clientUpdate) +
           QStringLiteral(".ini");
}

void IniDownloadTaskSpecification::execute()
{
    emit message("Download / check product ini");
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    m_VersionRefused = false;
    const QString iniName = productIniName(m_Config->m_ClientUpdate);
    const QString packedName = iniName + kPackedSuffix;
    const QString signatureName = iniName + kSignatureSuffix;
    const QString iniPath = m_Config->m_TempDir + "/" + iniName;
    qDebug() << "makeSubtasksAndStart" << iniName << packedName;

    double checkWeight = 1.0;
    if (!QFile::exists(iniPath)) {
        qDebug() << "Requesting" << packedName;
        const QString packedPath = m_Config->m_TempDir + "/" + packedName;
        addSubTask(new DownloadTaskSpecification(m_Manager, packedName, m_Config->m_VersionNr, packedPath, -1, this,
                                                 0.3333));
        auto* unpack = new FileUnpackTaskSpecification_lzma2(nullptr, packedPath, iniPath, this, 1.0);
        // Unpacked before its signature is checked: bounded, so unverified data cannot fill the disk.
        unpack->setMaxSize(s_MaxIniSize);
        unpack->setMaxExpansion(ProductIniReader::s_MaxExpansion);
        addSubTask(unpack);
        checkWeight = 0.6667;
    }
    if (!QFile::exists(iniPath + kSignatureSuffix)) {
        qDebug() << "Requesting" << signatureName;
        addSubTask(new DownloadTaskSpecification(m_Manager, signatureName, m_Config->m_VersionNr,
                                                 m_Config->m_TempDir + "/" + signatureName, -1, this, 0.3333));
        checkWeight -= 0.3333;
    }
    auto* check = new CheckSignatureTaskSpecification(iniPath, QString(), true, this, checkWeight);
    check->setDisplayName(QString("the product ini %1").arg(productIniName(m_Config->m_ClientUpdate)));
    connect(check, &CheckSignatureTaskSpecification::checkDone, this, &IniDownloadTaskSpecification::onSigCheckDone);
    addSubTask(check);

    startSubTasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification* task)
{
    if (pass) {
        // Signed is not enough: another version's signed ini served under this version's folder
        // would install that version and report success.
        const QString mismatch = versionMismatch(task->filePath());
        if (mismatch.isEmpty())
            return;
        qDebug() << mismatch;
        emit message(mismatch);
        m_VersionRefused = true;
        removeProductIniFiles();
        // The check ends Finished right after this; subtasksDone() turns the end into Failed.
        return;
    }
    qDebug() << "Failed to verify product ini, aborting";
    emit message("Could not verify the product ini file. Aborting");
    removeProductIniFiles();
    // The check ends Failed right after this, and with it this task, once.
}

QString IniDownloadTaskSpecification::versionMismatch(const QString& iniPath) const
{
    ProductIniReader ini;
    ProductIniReader::Entry entry;
    if (!ini.open(iniPath, kVersionKey) || !ini.rootEntry(kVersionKey, &entry)) {
        // Inis signed before they named their version would install any version under any
        // number; an installation that recorded its version has had keyed inis since.
        const int installed = UpdateIniData::installedVersion();
        if (installed > 0)
            return QStringLiteral("Product ini names no version; the installation records version %1").arg(installed);
        m_Config->m_SignedIniVersion = 0;
        return QString();
    }
    const QString recorded = ini.valueString(entry);
    const QString target = QString::number(m_Config->m_VersionNr);
    if (recorded == target) {
        m_Config->m_SignedIniVersion = m_Config->m_VersionNr;
        return QString();
    }
    return QStringLiteral("Product ini is for version %1, not %2").arg(recorded, target);
}

// Left in place, files that fail their check would be checked again, and fail again, by every
// later run of this version.
void IniDownloadTaskSpecification::removeProductIniFiles()
{
    const QString iniPath = m_Config->m_TempDir + "/" + productIniName(m_Config->m_ClientUpdate);
    QFile::remove(iniPath);
    QFile::remove(iniPath + kSignatureSuffix);
    QFile::remove(iniPath + kPackedSuffix);
}

void IniDownloadTaskSpecification::subtasksDone()
{
    if (m_VersionRefused && subTasksResult() == Finished) {
        setFailed();
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}

void IniDownloadTaskSpecification::reset()
{
    // Sub-tasks left running until their deletion would go on writing into the temporary directory.
    ComposedTaskSpecification::reset();
    clearSubTasks();
    m_VersionRefused = false;
}
