#ifndef MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H
#define MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H

#include "asynctaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;

// 1 win32, 2 win64, 3 linux32, 4 linux64, 5 mac (case-insensitive), 0 anything else.
int osCodeFromName(const QString& name);

// The installed path of a file relative to the installation directory, with prefix (if any) put
// in front of its file name.
QString relativeTargetPath(const ReplaceData& data, const QString& prefix);

// What the plan needs of the configuration, copied: the work never reads the configuration from
// the pool.
struct PlanSettings {
    QString tempDir;
    QString installDir;
    bool clientUpdate = false;

    static PlanSettings of(const Configuration& configuration);
};

// Compares the installed files with the product ini and decides, file by file, whether nothing,
// a patch or the whole file is downloaded; also collects deletions and install commands. The
// result travels to the task through planned(), queued like every result of the pool.
class MakeDownloadReplaceListFunc : public ASyncFunc {
    Q_OBJECT
public:
    explicit MakeDownloadReplaceListFunc(const PlanSettings& settings);
    bool run() override;
    const DownloadReplaceLists& lists() const { return m_Lists; }

signals:
    void planned(DownloadReplaceLists lists);

private:
    PlanSettings m_Settings;
    DownloadReplaceLists m_Lists;
};

class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification {
    Q_OBJECT
public:
    MakeDownloadReplaceListTaskSpecification(Configuration* configuration, DownloadReplaceLists* output,
                                             QObject* parent, double weight);
    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;

private:
    Configuration* m_Configuration;
    DownloadReplaceLists* m_Output;
    DownloadReplaceLists m_Planned;
};

#endif
