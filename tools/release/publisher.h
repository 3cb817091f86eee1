// Publishes one version into an update server tree, from the source folders to the placed, announced folder.
#ifndef QC3_RELEASE_PUBLISHER_H
#define QC3_RELEASE_PUBLISHER_H

#include "binpatchcommand.h"
#include "commandline.h"
#include "productini.h"
#include "publishplan.h"
#include "rsakey.h"
#include "sourcetree.h"
#include "treefiles.h"

#include <QTemporaryDir>

// Writes one version into the update server tree: TREE/updater-images/client/N/ with the two
// signed product inis, the packed files and the patches in their section folders, and the
// version answer TREE/qc3-client-2. The folder is assembled beside its destination and renamed
// into place at the end; an existing folder is never changed.
class Publisher {
public:
    explicit Publisher(const PublishOptions& options);
    int run();

private:
    bool prepare();
    bool prepareTree();
    void warnAboutDebugSections(const SourceTree& tree);
    bool scanEarlier(const QList<EarlierVersion>& earlier, QList<SourceTree>* trees);
    bool readPublishedIni(const QString& folder, const QString& name, ProductIni* ini);
    QString scratchPath(const QString& name) const;

    PublishOptions m_Options;
    RsaKey m_Key;
    BinpatchCommand m_Binpatch;
    SourceTree m_Client;
    SourceTree m_Updater;
    QList<SourceTree> m_ClientFrom;
    QList<SourceTree> m_UpdaterFrom;
    QTemporaryDir m_Scratch;
    PrivateFolder m_Staging;
    Section m_ClientSection;
    Section m_UpdaterSection;
};

#endif
