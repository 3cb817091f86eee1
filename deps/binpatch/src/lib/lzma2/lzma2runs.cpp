/*
 * Encodes consecutive runs of one buffer as separate LZMA2 blocks, on two threads when there are
 * two or more runs. It then joins them into one block: one property byte, the total size, each
 * block's raw chunks in order and one end marker. CutLongRuns can first split long Default runs
 * into an even number of near-equal parts.
 */
#include "lzma2/lzma2runs.h"

#include "io/bytesource.h"
#include "io/secondthread.h"
#include "log.h"

#include <algorithm>
#include <atomic>

namespace binpatch {

namespace {

// One run and its encoded block; data points at the run's first byte in the shared buffer.
struct EncodedRun {
    const std::uint8_t* data;
    Lzma2Run run;
    ByteSink block;
    bool ok = false;
};

// Encodes the runs not yet taken, one after another; false when one could not be encoded.
bool EncodeRuns(std::vector<EncodedRun>* runs, std::atomic<std::size_t>* next)
{
    bool ok = true;
    // The atomic increment gives each index to exactly one thread, and a failed run does not stop
    // the loop.
    for (std::size_t i = (*next)++; i < runs->size(); i = (*next)++) {
        EncodedRun& r = (*runs)[i];
        r.ok = WriteLzma2Block(r.data, r.run.length, &r.block, r.run.profile, r.run.regionLength);
        ok = ok && r.ok;
    }
    return ok;
}

// The raw LZMA2 data of an encoded block: behind the property byte and the size, before the
// end marker.
bool RawData(const ByteSink& block, std::uint8_t* property, ByteSource* raw)
{
    ByteSource source(block.Buffer(), block.Length());
    std::uint32_t size;
    if (!source.Read(property, 1) || !source.ReadVarUint32(&size) || source.Remaining() == 0
        || source.Buffer()[source.Remaining() - 1] != 0x00)
        return false;
    // The trailing 0x00 is dropped so that the joined block ends with a single end marker.
    raw->Init(source.Buffer(), source.Remaining() - 1);
    return true;
}

bool WriteRuns(const std::uint8_t* data, const std::vector<Lzma2Run>& runs, ByteSink* sink)
{
    std::vector<EncodedRun> encoded;
    std::uint64_t total = 0;
    for (const Lzma2Run& run : runs) {
        // Runs lie back to back in data, so each one starts where the lengths before it end.
        encoded.push_back({data + total, run, ByteSink(), false});
        total += run.length;
    }
    if (total > ByteSink::kMaxSize)
        return false;
    // Both threads take the next run until none is left.
    std::atomic<std::size_t> next(0);
    auto encode = [&] { return EncodeRuns(&encoded, &next); };
    TwoStatuses statuses;
    // With one run, a second thread would find nothing to take.
    if (encoded.size() < 2)
        statuses.here = RunGuarded(encode);
    else
        statuses = RunBeside(encode, encode);
    if (LogIfBroke(statuses, "encoding LZMA2 runs"))
        return false;

    std::uint8_t property = 0;
    std::vector<ByteSource> raws;
    std::uint64_t rawLength = 0;
    for (const EncodedRun& r : encoded) {
        std::uint8_t runProperty;
        ByteSource raw;
        if (!r.ok || !RawData(r.block, &runProperty, &raw))
            return false;
        // Takes the largest property byte, so the decoder's dictionary covers what any part was
        // encoded with.
        property = std::max(property, runProperty);
        rawLength += raw.Remaining();
        raws.push_back(raw);
    }
    const std::uint8_t end = 0x00;
    // Checks for overflow before Reserve, so the space for all chunks and the end marker is taken
    // at once.
    if (!sink->Append(&property, 1) || !sink->WriteVarUint32(static_cast<std::uint32_t>(total))
        || rawLength + 1 > ByteSink::kMaxSize - sink->Length() || !sink->Reserve(sink->Length() + rawLength + 1))
        return false;
    for (const ByteSource& raw : raws) {
        if (!sink->Append(raw.Buffer(), raw.Remaining()))
            return false;
    }
    return sink->Append(&end, 1);
}

} // namespace

std::vector<Lzma2Run> CutLongRuns(const std::vector<Lzma2Run>& runs, std::size_t part)
{
    std::vector<Lzma2Run> cut;
    for (const Lzma2Run& run : runs) {
        // Runs of other profiles, a part of 0, and runs no longer than part are kept whole.
        if (run.profile != Lzma2Profile::Default || part == 0 || run.length <= part) {
            cut.push_back(run);
            continue;
        }
        // An even count keeps both threads busy to the end.
        const std::size_t pairs = (run.length + 2 * part - 1) / (2 * part);
        const std::size_t count = 2 * pairs;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t begin = run.length / count * i + std::min(i, run.length % count);
            const std::size_t end = run.length / count * (i + 1) + std::min(i + 1, run.length % count);
            cut.push_back({end - begin, run.profile});
        }
    }
    return cut;
}

bool WriteLzma2BlockOfRuns(const std::uint8_t* data, const std::vector<Lzma2Run>& runs, ByteSink* sink)
{
    auto write = [&] { return WriteRuns(data, runs, sink); };
    return RunHere(write, "encoding LZMA2 runs");
}

} // namespace binpatch
