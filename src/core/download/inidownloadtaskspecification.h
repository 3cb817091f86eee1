#ifndef INIDOWNLOADTASKSPECIFICATION_H
#define INIDOWNLOADTASKSPECIFICATION_H

#include "composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

// The first stage of an update: fetches the packed product ini of the target version and its
// signature into the temporary directory, unpacks it and checks its RSA signature. What an earlier
// run left there is not fetched again but still checked; a failed check aborts the update and
// removes the product ini files, so that the next run fetches them afresh.
class IniDownloadTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    IniDownloadTaskSpecification(QNetworkAccessManager* manager, Configuration* config, QObject* parent,
                                 double weight);

    void execute() override;
    void reset() override;

    void makeSubtasksAndStart();

    // "qc3_client_linux_x86.ini" in step two, "update_linux_x86.ini" in step one.
    static QString productIniName(bool clientUpdate);
    // The most a product ini may unpack to (16 MiB: a few hundred thousand files' lines).
    static quint64 s_MaxIniSize;

public slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* task);

private:
    QNetworkAccessManager* m_Manager;
    Configuration* m_Config;
};

#endif
