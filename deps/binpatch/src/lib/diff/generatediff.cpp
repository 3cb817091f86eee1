/*
 * Builds a bsdiff-style diff that rebuilds the new bytes from the old ones. GenerateDiff checks
 * the method and input sizes and checksums the new data. FindRegions then sorts the old bytes'
 * suffixes, and Scan walks the new data and fills three regions through AddTriple: a control of
 * (x, y, z) triples, diff bytes and extra bytes. AppendBody writes those regions either plain or
 * as LZMA2 blocks, after the optional magic and checksum and the method byte and new size.
 * PlainDiffRegions reads the same plain layout back to find where each region starts.
 */
#include "diff/diff.h"

#include "diff/suffixmatcher.h"
#include "io/checksum.h"
#include "io/outofmemory.h"
#include "log.h"
#include "lzma2/lzma2block.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace binpatch {

namespace {

constexpr char kDiffMagic[8] = {'Q', 'C', 'D', 'I', 'F', 'F', '1', '0'};
// Inputs must stay below 2^31 bytes, so that each length and offset fits the 32-bit values that
// the suffix array and the control triples hold.
constexpr std::int64_t kMaxInput = std::int64_t(1) << 31;

// Each control triple accounts for x bytes in the diff region and y bytes in the extra region.
struct DiffRegions {
    ByteSink control;
    ByteSink diff;
    ByteSink extra;
};

// Writes x diff bytes, each one a new byte minus the old byte modulo 256, which AddDiffBytes
// undoes (new 0x05 and old 0x07 give 0xFE, and 0xFE + 0x07 wraps to 0x05). It then copies the y
// new bytes that follow them as extra data and appends the triple, where z moves the old position
// after x.
bool AddTriple(DiffRegions* regions, const std::uint8_t* old, std::int64_t oldPosition, const std::uint8_t* newData,
               std::int64_t newPosition, std::int64_t x, std::int64_t y, std::int64_t z)
{
    // Reserving first makes the raw writes through Tail stay within the buffer.
    if (!regions->diff.Reserve(std::uint64_t(regions->diff.Length()) + x))
        return false;
    std::uint8_t* out = regions->diff.Tail();
    for (std::int64_t i = 0; i < x; ++i)
        out[i] = static_cast<std::uint8_t>(newData[newPosition + i] - old[oldPosition + i]);
    regions->diff.Extend(static_cast<std::uint32_t>(x));
    return regions->extra.Append(newData + newPosition + x, static_cast<std::size_t>(y))
           && regions->control.WriteVarInt32(static_cast<std::int32_t>(x))
           && regions->control.WriteVarInt32(static_cast<std::int32_t>(y))
           && regions->control.WriteVarInt32(static_cast<std::int32_t>(z));
}

// A scan skips to this many bytes before the end of a run of one byte value: near its end the
// run's matches start to differ from one another.
constexpr std::int64_t kRunMargin = 64;

// The end of the run of equal bytes that starts at `from`.
std::int64_t RunEnd(const std::uint8_t* data, std::int64_t length, std::int64_t from)
{
    // `from` must be below `length`; for "aaab" from 0 the result is 3.
    std::int64_t end = from + 1;
    while (end < length && data[end] == data[from])
        ++end;
    return end;
}

// Tells whether the new byte at `at` equals the old byte `offset` further on, with positions
// outside the old data counting as mismatches.
bool AlignedMatch(const std::uint8_t* old, std::int64_t oldLength, const std::uint8_t* newData, std::int64_t at,
                  std::int64_t offset)
{
    const std::int64_t oldAt = at + offset;
    return oldAt >= 0 && oldAt < oldLength && old[oldAt] == newData[at];
}

// The published bsdiff scan: extend each exact match found by suffix search forwards and
// backwards into approximate matches, and store the bytes between them as extra data.
bool Scan(const std::uint8_t* old, std::int64_t oldLength, const std::uint8_t* newData, std::int64_t newLength,
          const SuffixMatcher* matcher, DiffRegions* regions)
{
    // `position` is where the current exact match starts in the old data. lastScan and
    // lastPosition mark where the pending approximate match starts in the new and old data, and
    // lastOffset is that match's alignment.
    std::int64_t scan = 0, length = 0, position = 0;
    std::int64_t lastScan = 0, lastPosition = 0, lastOffset = 0;
    std::int64_t runEnd = 0;
    while (scan < newLength) {
        std::int64_t oldScore = 0;
        // The scan skips past the match it last found; scoreScan marks how far oldScore has
        // counted bytes that agree under the previous alignment.
        std::int64_t scoreScan = scan += length;
        for (; scan < newLength; ++scan) {
            // Without a matcher (empty old data) no break can happen, so a single triple holds all
            // new bytes as extra data.
            length = matcher ? matcher->Longest(newData + scan, newLength - scan, &position) : 0;
            for (; scoreScan < scan + length; ++scoreScan) {
                if (AlignedMatch(old, oldLength, newData, scoreScan, lastOffset))
                    ++oldScore;
            }
            // The scan stops when the match is no longer than the current alignment already covers
            // (that case is skipped below), or when it beats that alignment by more than 8 bytes.
            if ((length == oldScore && length != 0) || length > oldScore + 8)
                break;
            // Inside a run of one byte value every further position finds the same match one byte
            // shorter, and the current alignment loses or keeps a byte just as the match does:
            // nothing changes until the run's end comes near, so the scan goes there in one step.
            if (scan >= runEnd)
                runEnd = RunEnd(newData, newLength, scan);
            // In a run of 1000 equal bytes starting at scan 100, runEnd is 1100 and the scan goes
            // to 1036. The loop below takes back the scores of the skipped positions that were
            // already counted.
            const std::int64_t next = std::max(scan + 1, runEnd - kRunMargin);
            for (std::int64_t i = scan; i < next && i < scoreScan; ++i) {
                if (AlignedMatch(old, oldLength, newData, i, lastOffset))
                    --oldScore;
            }
            scoreScan = std::max(scoreScan, next);
            // One less than next, because the for loop increments scan.
            scan = next - 1;
        }
        // A match that only continues the current alignment adds no triple; the outer loop carries
        // on past it.
        if (length == oldScore && scan != newLength)
            continue;

        // forward is the length of the extension from the last match that maximises twice its
        // matching bytes minus its length, so it keeps to stretches where more than half the bytes
        // match.
        std::int64_t forward = 0;
        for (std::int64_t i = 0, score = 0, best = 0; lastScan + i < scan && lastPosition + i < oldLength;) {
            if (old[lastPosition + i] == newData[lastScan + i])
                ++score;
            ++i;
            if (score * 2 - i > best * 2 - forward) {
                best = score;
                forward = i;
            }
        }
        std::int64_t backward = 0;
        // A backward extension exists only when a new match was found; at the end of the data
        // there is nothing to extend back from.
        if (scan < newLength) {
            for (std::int64_t i = 1, score = 0, best = 0; scan >= lastScan + i && position >= i; ++i) {
                if (old[position - i] == newData[scan - i])
                    ++score;
                if (score * 2 - i > best * 2 - backward) {
                    best = score;
                    backward = i;
                }
            }
        }
        // When the two extensions overlap, the split gives each byte of the overlap to the side
        // under which it matches better. Afterwards forward ends exactly where backward starts, so
        // the extra length is zero.
        if (lastScan + forward > scan - backward) {
            const std::int64_t overlap = (lastScan + forward) - (scan - backward);
            std::int64_t score = 0, best = 0, split = 0;
            for (std::int64_t i = 0; i < overlap; ++i) {
                if (newData[lastScan + forward - overlap + i] == old[lastPosition + forward - overlap + i])
                    ++score;
                if (newData[scan - backward + i] == old[position - backward + i])
                    --score;
                if (score > best) {
                    best = score;
                    split = i + 1;
                }
            }
            forward += split - overlap;
            backward -= split;
        }
        const std::int64_t extraLength = (scan - backward) - (lastScan + forward);
        // z moves the old position from the end of the forward extension to the start of the
        // backward one, which is what ControlWalk adds to x.
        const std::int64_t seek = (position - backward) - (lastPosition + forward);
        if (!AddTriple(regions, old, lastPosition, newData, lastScan, forward, extraLength, seek))
            return false;
        lastScan = scan - backward;
        lastPosition = position - backward;
        lastOffset = position - scan;
    }
    return true;
}

bool FindRegions(const ByteSource& old, const ByteSource& newData, DiffRegions* regions, std::uint64_t* searchWork)
{
    const std::int64_t oldLength = static_cast<std::int64_t>(old.Remaining());
    const std::int64_t newLength = static_cast<std::int64_t>(newData.Remaining());
    // Diff and extra bytes together are exactly as many as the new data has.
    if (!regions->diff.Reserve(static_cast<std::size_t>(newLength)))
        return false;
    // With no old data there is nothing to search.
    if (oldLength == 0)
        return Scan(old.Buffer(), 0, newData.Buffer(), newLength, nullptr, regions);
    // An exact reassembly (the disassembled form of most executables) needs no search.
    if (oldLength == newLength && std::memcmp(old.Buffer(), newData.Buffer(), static_cast<std::size_t>(newLength)) == 0)
        return AddTriple(regions, old.Buffer(), 0, newData.Buffer(), 0, newLength, 0, 0);
    // One suffix index per old byte, allocated without throwing so that a failure can be logged
    // and reported.
    std::unique_ptr<std::int32_t[]> suffixes(new (std::nothrow) std::int32_t[static_cast<std::size_t>(oldLength)]);
    // The sort's own failure is only ever a lack of memory for its buckets.
    if (!suffixes || divsufsort(old.Buffer(), suffixes.get(), static_cast<saidx_t>(oldLength)) != 0) {
        LogOutOfMemory("the suffix array", static_cast<std::size_t>(oldLength) * sizeof(std::int32_t));
        return false;
    }
    const SuffixMatcher matcher(old.Buffer(), oldLength, suffixes.get());
    const bool scanned = Scan(old.Buffer(), oldLength, newData.Buffer(), newLength, &matcher, regions);
    // searchWork is left at the 0 set by GenerateDiff when the search is skipped or fails.
    if (searchWork)
        *searchWork = matcher.Compared();
    return scanned;
}

// The layout is the three region lengths followed by the regions themselves, which
// ReadPlainLengths and PlainDiffRegions expect.
bool AppendPlainBody(DiffRegions* regions, ByteSink* output)
{
    return output->WriteVarUint32(regions->control.Length()) && output->WriteVarUint32(regions->diff.Length())
        && output->WriteVarUint32(regions->extra.Length()) && output->Append(&regions->control)
        && output->Append(&regions->diff) && output->Append(&regions->extra);
}

bool AppendBody(int method, DiffRegions* regions, ByteSink* output)
{
    switch (method) {
    case DiffMethod_Plain:
        return AppendPlainBody(regions, output);
    case DiffMethod_ThreeBlocks: {
        // The extra region holds new bytes as they are, which the default settings suit best.
        const std::pair<ByteSink*, Lzma2Profile> blocks[] = {{&regions->control, Lzma2Profile::Default},
                                                              {&regions->diff, Lzma2Profile::SparseDiff},
                                                              {&regions->extra, Lzma2Profile::Default}};
        for (const auto& block : blocks) {
            if (!WriteLzma2Block(block.first->Buffer(), block.first->Length(), output, block.second))
                return false;
            // Each region's memory is released as soon as its block is written.
            block.first->Release();
        }
        return true;
    }
    case DiffMethod_OneBlock: {
        // One block compresses the whole plain body, including its lengths, with the settings for
        // sparse diffs.
        ByteSink body;
        return AppendPlainBody(regions, &body)
            && WriteLzma2Block(body.Buffer(), body.Length(), output, Lzma2Profile::SparseDiff);
    }
    default:
        return false;
    }
}

} // namespace

bool PlainDiffRegions(const std::uint8_t* diff, std::size_t length, std::size_t offsets[4])
{
    ByteSource source(diff, length);
    std::uint8_t method;
    std::uint32_t newSize, lengths[3];
    if (!source.Read(&method, 1) || method != DiffMethod_Plain || !source.ReadVarUint32(&newSize))
        return false;
    for (std::uint32_t& regionLength : lengths) {
        if (!source.ReadVarUint32(&regionLength))
            return false;
    }
    // offsets[0] is the length of the head just read. For a 5-byte head and lengths 10, 20 and 30
    // the offsets are 5, 15, 35 and 65, which is accepted only if the diff holds at least 65
    // bytes.
    offsets[0] = length - source.Remaining();
    for (int i = 0; i < 3; ++i)
        offsets[i + 1] = offsets[i] + lengths[i];
    return offsets[3] <= length;
}

bool GenerateDiff(const ByteSource& old, const ByteSource& newData, ByteSink* output, bool writeHeader, int method,
                  std::uint64_t* searchWork)
{
    if (searchWork)
        *searchWork = 0;
    if (method < DiffMethod_Plain || method > DiffMethod_OneBlock) {
        CASTLOG_ERROR << "Invalid compression method";
        return false;
    }
    if (static_cast<std::int64_t>(old.Remaining()) >= kMaxInput) {
        CASTLOG_ERROR << " old stream too large";
        return false;
    }
    if (static_cast<std::int64_t>(newData.Remaining()) >= kMaxInput) {
        CASTLOG_ERROR << " new stream too large";
        return false;
    }
    const std::uint32_t checksum = Checksum32(newData.Buffer(), newData.Remaining());
    DiffRegions regions;
    if (!FindRegions(old, newData, &regions, searchWork))
        return false;
    const std::uint8_t methodByte = static_cast<std::uint8_t>(method);
    // The order is magic and checksum (only with a header), then the method byte, the new size and
    // the body.
    if (writeHeader && (!output->Append(kDiffMagic, sizeof(kDiffMagic)) || !output->WriteVarUint32(checksum)))
        return false;
    return output->Append(&methodByte, 1) && output->WriteVarUint32(static_cast<std::uint32_t>(newData.Remaining()))
        && AppendBody(method, &regions, output);
}

} // namespace binpatch
