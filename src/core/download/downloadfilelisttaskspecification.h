#ifndef DOWNLOADFILELISTTASKSPECIFICATION_H
#define DOWNLOADFILELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;
class QNetworkAccessManager;

// The download stage: creates the folders the plan's files need in the temporary directory and
// downloads and checks every file, up to the configured number of streams at a time.
class DownloadFileListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT
public:
    // The list is the plan's, read when the task executes.
    DownloadFileListTaskSpecification(const QList<DownloadData>* downloads, QNetworkAccessManager* manager,
                                      Configuration* config, QObject* parent, double weight);

    void execute() override;
    void reset() override;
    // Reports the planned total from the start, before any download has learned its size.
    void getDownloadProgress(quint64& done, quint64& total, quint64& speed, bool& downloading) override;

    bool createDirectories();
    // The share of the stage that a file's download has.
    double itemWeight(int index) const;

protected:
    TaskSpecification* createWorkItem(int index) override;

private:
    const QList<DownloadData>* m_Downloads;
    QNetworkAccessManager* m_Manager;
    Configuration* m_Config;
    quint64 m_TotalSize = 0;
};

#endif
