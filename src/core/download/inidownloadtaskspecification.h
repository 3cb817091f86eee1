#ifndef INIDOWNLOADTASKSPECIFICATION_H
#define INIDOWNLOADTASKSPECIFICATION_H

#include "composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

// The first stage of an update: fetches the packed product ini of the target version and its
// signature into the temporary directory, unpacks it and checks its RSA signature, then that the
// version the ini records (key "version" outside any section; inis published before it existed
// have none) is the target. What an earlier run left there is not fetched again but still
// checked; a failed check aborts the update and removes the product ini files, so that the next
// run fetches them afresh.
class IniDownloadTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    IniDownloadTaskSpecification(QNetworkAccessManager* manager, Configuration* config, QObject* parent,
                                 double weight);

    void execute() override;
    void reset() override;
    void subtasksDone() override;

    void makeSubtasksAndStart();

    // "qc3_client_linux_x86.ini" in step two, "update_linux_x86.ini" in step one.
    static QString productIniName(bool clientUpdate);
    // The most a product ini may unpack to; ProductIniReader::s_MaxFileSize unless a test lowers it.
    static quint64 s_MaxIniSize;

public slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* task);

private:
    // Empty when the signed ini belongs to the target version; else why it does not.
    QString versionMismatch(const QString& iniPath) const;
    void removeProductIniFiles();

    QNetworkAccessManager* m_Manager;
    Configuration* m_Config;
    // A validly signed ini of another version: the stage fails although every sub-task ended well.
    bool m_VersionRefused = false;
};

#endif
