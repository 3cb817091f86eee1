#ifndef QC3_RELEASE_REFRESH_H
#define QC3_RELEASE_REFRESH_H

#include "commandline.h"

// Signs the tree's version answer again with a new issue time and expiry, leaving its channels
// as they are. Returns the exit status.
int refreshVersionsAnswer(const RefreshOptions& options);

#endif
