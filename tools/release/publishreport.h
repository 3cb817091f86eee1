// The closing report of a publish: per file its size, its container's and its patches' sizes, and what each
// installation downloads.
#ifndef QC3_RELEASE_PUBLISHREPORT_H
#define QC3_RELEASE_PUBLISHREPORT_H

#include "publishplan.h"

struct PublishReport {
    const PublishOptions* options = nullptr;
    const Section* client = nullptr;
    const Section* updater = nullptr;
    QString versionFolder;
    bool alreadyPublished = false;
    qint64 iniDownloadSize = 0; // the signed inis
    qint64 commandFilesSize = 0; // the install programs
    int reusedContainers = 0;
    QStringList wholeFiles; // left without their patch

    // What an installation of version `number` (0: a new installation) downloads.
    qint64 downloadFor(int number) const;
    void print() const;
};

#endif
