#ifndef DOWNLOADFILETASKSPECIFICATION_H
#define DOWNLOADFILETASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class CheckSignatureTaskSpecification;
class Configuration;
class DownloadTaskSpecification;
class QNetworkAccessManager;

// One file of the install plan: its download from the section's folder, then its SHA-512 check. A
// file that fails the check fails the task and is deleted, so nothing unverified is installed and
// the next run fetches it again.
class DownloadFileTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    DownloadFileTaskSpecification(const DownloadData& data, QNetworkAccessManager* manager, Configuration* config,
                                  QObject* parent, double weight);

    void execute() override;
    void reset() override;

    QString localPath() const;

public slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* task);

private:
    DownloadData m_Data;
    QNetworkAccessManager* m_Manager;
    Configuration* m_Config;
    DownloadTaskSpecification* m_Download = nullptr;
};

#endif
