#ifndef BINPATCH_LZMA2RUNS_H
#define BINPATCH_LZMA2RUNS_H

#include "io/bytesink.h"
#include "lzma2/lzma2block.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace binpatch {

// A stretch of the data to be encoded on its own, with the settings that suit it.
struct Lzma2Run {
    std::size_t length;
    Lzma2Profile profile;
    // The length of the region the run was cut from for the threads (0: not cut).
    std::size_t regionLength = 0;
};

// Appends one block of the data whose raw LZMA2 data is the independent encodings of the runs
// (which cover the data in order) one after another. Each starts with a dictionary reset, so
// every LZMA2 decoder reads the block; runs of differing contents get settings and statistics
// of their own, and the runs are encoded on two threads.
bool WriteLzma2BlockOfRuns(const std::uint8_t* data, const std::vector<Lzma2Run>& runs, ByteSink* sink);

// Runs of the default settings longer than `part` are cut into an even number of parts of
// about equal length, none longer than `part`, so that both threads encode
// a large file. Each part starts with an empty dictionary, which costs what it would have found
// further back; the cuts depend on the lengths only, never on the number of threads.
std::vector<Lzma2Run> CutLongRuns(const std::vector<Lzma2Run>& runs, std::size_t part);

} // namespace binpatch

#endif
