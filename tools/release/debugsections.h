#ifndef QC3_RELEASE_DEBUGSECTIONS_H
#define QC3_RELEASE_DEBUGSECTIONS_H

#include <QString>

// The bytes an ELF file spends on debug sections (".debug*", ".zdebug*"): a release ships its
// programs without them. 0 for other files and for ELF files it cannot read.
qint64 elfDebugSectionBytes(const QString& path);

#endif
