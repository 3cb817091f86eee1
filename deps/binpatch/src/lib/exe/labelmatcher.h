#ifndef BINPATCH_LABELMATCHER_H
#define BINPATCH_LABELMATCHER_H

#include "exe/encodedprogram.h"

#include <memory>

namespace binpatch {

// Gives the labels of a new program the indexes of their counterparts in the program of the old
// executable it descends from, so that the index streams of the two programs become nearly the
// same and their diff collapses. Both programs are read as encoded with the default indexes
// (ascending address). Returns the new program with its labels renumbered, which assembles to
// exactly the same bytes, or null when memory runs out.
//
// Counterparts are found by aligning the two programs' bytes with every reference masked, then
// by two kinds of evidence: references at aligned places vote for their labels being the same,
// and a label whose target lies in aligned bytes votes for the old label at the aligned target.
// Labels that agree most are matched first, each old label at most once; the rest get fresh
// indexes after the old ones.
std::unique_ptr<EncodedProgram> MatchLabels(const EncodedProgram& old, const EncodedProgram& fresh);

} // namespace binpatch

#endif
