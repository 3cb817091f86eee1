// Does the work of a publish, several jobs at a time: packs or reuses each file's container and makes and
// checks each patch.
#ifndef QC3_RELEASE_PUBLISHJOBS_H
#define QC3_RELEASE_PUBLISHJOBS_H

#include "publishplan.h"

class BinpatchCommand;
class PrivateFolder;

struct PublishJobSettings {
    BinpatchCommand* binpatch = nullptr;
    QString scratch; // private: patches and round trips are made there
    int parallel = 1;
    bool acceptWholeFiles = false; // a patch that cannot be made is no error
};

// Fills in the containers (below `staging`) and the patches (in the scratch space) of every file of the
// sections; false with the first failure's reason.
bool runPublishJobs(const PublishJobSettings& settings, const QList<Section*>& sections, const PrivateFolder& staging,
                    QString* error);

#endif
