#include "diff/diffstream.h"

#include "diff/diff.h"

#include <algorithm>

namespace binpatch {

namespace {

// A control triple takes at most three five-byte values, and a writer emits at most two triples
// per byte of output and one more.
std::uint64_t MaxControlLength(std::uint32_t newSize)
{
    return 15 * (2 * std::uint64_t(newSize) + 2);
}

// LZMA2 stores data it cannot compress with three bytes of header per 64 KiB; a block adds its
// own header. Regions of a compressed diff are what a plain one holds.
std::uint64_t MaxCompressedLength(std::uint32_t newSize)
{
    const std::uint64_t plain = 16 + MaxControlLength(newSize) + newSize;
    return 2 * plain + 256;
}

// Unless the caller vouches for the new size, the output is reserved for at most this much at
// first and grows as it is written, as in ApplyDiff.
constexpr std::uint32_t kMaxUnvouchedReserve = 64u << 20;

// Reads the method and the new size that begin every diff, keeping their bytes.
bool ReadDiffHead(BlockStreamReader* reader, std::uint64_t maxNewSize, ByteSink* head, std::uint8_t* method,
                  std::uint32_t* newSize)
{
    return reader->ReadByte(method, head) && *method <= DiffMethod_OneBlock && reader->ReadVarUint32(newSize, head)
           && *newSize <= maxNewSize;
}

// The three region lengths of a plain diff, which must fill the stream exactly with regions no
// larger than the new size needs.
bool ReadPlainLengths(BlockStreamReader* reader, std::uint64_t streamLength, std::uint32_t newSize,
                      std::uint32_t lengths[3], ByteSink* head)
{
    for (int i = 0; i < 3; ++i) {
        if (!reader->ReadVarUint32(&lengths[i], head))
            return false;
    }
    const std::uint64_t headLength = streamLength - reader->StreamLeft();
    return headLength + lengths[0] + lengths[1] + lengths[2] == streamLength && lengths[0] <= MaxControlLength(newSize)
           && std::uint64_t(lengths[1]) + lengths[2] <= newSize;
}

// One step of a control: x diff bytes added to the old bytes from `oldIndex`, written at `at`
// (counted from the result's start), then y extra bytes.
struct Step {
    std::uint64_t at = 0;
    std::uint64_t oldIndex = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};

// Walks a control with the checks of ApplyDiff: no step reads outside the old bytes or its
// region, or writes past the new size.
class ControlWalk {
public:
    ControlWalk(const ByteSink& control, std::uint64_t oldLength, std::uint32_t newSize, const std::uint32_t lengths[3])
        : m_Control(control.Buffer(), control.Length()), m_OldLength(oldLength), m_NewSize(newSize),
          m_DiffLeft(lengths[1]), m_ExtraLeft(lengths[2])
    {
    }

    bool Done() const { return m_Produced >= m_NewSize; }

    bool Next(Step* step)
    {
        std::int32_t x, y, z;
        if (!m_Control.ReadVarInt32(&x) || !m_Control.ReadVarInt32(&y) || !m_Control.ReadVarInt32(&z))
            return false;
        if (x < 0 || y < 0 || m_OldIndex < 0 || m_OldIndex + x > static_cast<std::int64_t>(m_OldLength))
            return false;
        if (std::uint32_t(x) > m_DiffLeft || std::uint32_t(y) > m_ExtraLeft
            || m_Produced + std::uint64_t(x) + std::uint64_t(y) > m_NewSize)
            return false;
        step->at = m_Produced;
        step->oldIndex = static_cast<std::uint64_t>(m_OldIndex);
        step->x = static_cast<std::uint32_t>(x);
        step->y = static_cast<std::uint32_t>(y);
        m_DiffLeft -= step->x;
        m_ExtraLeft -= step->y;
        m_Produced += std::uint64_t(step->x) + step->y;
        // |x + z| < 2^32 per step and at most 2^32 steps: the 64-bit index cannot overflow.
        m_OldIndex += static_cast<std::int64_t>(x) + z;
        return true;
    }

private:
    ByteSource m_Control;
    std::uint64_t m_OldLength;
    std::uint32_t m_NewSize;
    std::uint32_t m_DiffLeft;
    std::uint32_t m_ExtraLeft;
    std::uint64_t m_Produced = 0;
    std::int64_t m_OldIndex = 0;
};

// Adds to n diff bytes at `out` the old bytes from `index` of the two parts joined.
void AddJoinedOld(std::uint8_t* out, std::uint64_t index, std::uint32_t n, const ByteSource& first,
                  const ByteSource& second)
{
    while (n > 0) {
        const bool inFirst = index < first.Remaining();
        const std::uint64_t within = inFirst ? index : index - first.Remaining();
        const ByteSource& part = inFirst ? first : second;
        const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, part.Remaining() - within));
        AddDiffBytes(out, part.Buffer() + within, piece);
        out += piece;
        index += piece;
        n -= piece;
    }
}

// Room for the result up to `end` bytes from the sink's start: doubling, never past `limit`.
bool MakeRoomUpTo(ByteSink* output, std::uint64_t end, std::uint64_t limit)
{
    if (end <= output->Capacity())
        return true;
    const std::uint64_t doubled = std::uint64_t(output->Capacity()) * 2;
    return output->Reserve(static_cast<std::size_t>(std::min(limit, std::max(doubled, end))));
}

// A diff of another method is decoded whole and applied to the old parts joined.
bool ApplyWholeDiff(BlockStreamReader* reader, std::uint64_t streamLength, std::uint32_t newSize, ByteSink* diff,
                    const ByteSource& oldFirst, const ByteSource& oldSecond, ByteSink* output)
{
    if (streamLength > MaxCompressedLength(newSize) || !reader->CopyRest(diff))
        return false;
    ByteSink joined;
    if (!joined.Reserve(oldFirst.Remaining() + oldSecond.Remaining())
        || !joined.Append(oldFirst.Buffer(), oldFirst.Remaining())
        || !joined.Append(oldSecond.Buffer(), oldSecond.Remaining()))
        return false;
    ByteSource diffSource(diff->Buffer(), diff->Length());
    return ApplyDiff(ByteSource(joined.Buffer(), joined.Length()), &diffSource, output, false) && diffSource.Empty();
}

} // namespace

bool ApplyDiffStream(BlockStreamReader* reader, std::uint64_t maxNewSize, const ByteSource& oldFirst,
                     const ByteSource& oldSecond, ByteSink* output)
{
    const std::uint64_t streamLength = reader->StreamLeft();
    ByteSink head;
    std::uint8_t method;
    std::uint32_t newSize;
    if (!ReadDiffHead(reader, maxNewSize, &head, &method, &newSize))
        return false;
    if (method != DiffMethod_Plain)
        return ApplyWholeDiff(reader, streamLength, newSize, &head, oldFirst, oldSecond, output);
    std::uint32_t lengths[3];
    // Every byte of the result comes from the diff or the extra region, so together they are the
    // new size exactly.
    if (!ReadPlainLengths(reader, streamLength, newSize, lengths, &head)
        || std::uint64_t(lengths[1]) + lengths[2] != newSize)
        return false;
    ByteSink control;
    if (!reader->Copy(lengths[0], &control))
        return false;
    const std::uint64_t start = output->Length();
    const std::uint64_t limit = start + newSize;
    if (limit > ByteSink::kMaxSize
        || !MakeRoomUpTo(output, std::min<std::uint64_t>(limit, start + kMaxUnvouchedReserve), limit))
        return false;
    const std::uint64_t oldLength = std::uint64_t(oldFirst.Remaining()) + oldSecond.Remaining();
    // The diff bytes come first in the stream: each is decoded into its place and the old byte
    // added; the gaps left for the extra bytes are filled from the region behind them.
    Step step;
    for (ControlWalk walk(control, oldLength, newSize, lengths); !walk.Done();) {
        if (!walk.Next(&step) || !MakeRoomUpTo(output, start + step.at + step.x + step.y, limit))
            return false;
        std::uint8_t* out = output->Buffer() + start + step.at;
        if (!reader->Read(out, step.x))
            return false;
        AddJoinedOld(out, step.oldIndex, step.x, oldFirst, oldSecond);
    }
    for (ControlWalk walk(control, oldLength, newSize, lengths); !walk.Done();) {
        if (!walk.Next(&step) || !reader->Read(output->Buffer() + start + step.at + step.x, step.y))
            return false;
    }
    output->Extend(newSize);
    return reader->StreamLeft() == 0;
}

bool CopyDiffStream(BlockStreamReader* reader, std::uint64_t maxNewSize, ByteSink* diff, std::uint32_t* newSize)
{
    const std::uint64_t streamLength = reader->StreamLeft();
    std::uint8_t method;
    if (!ReadDiffHead(reader, maxNewSize, diff, &method, newSize))
        return false;
    if (method == DiffMethod_Plain) {
        std::uint32_t lengths[3];
        if (!ReadPlainLengths(reader, streamLength, *newSize, lengths, diff))
            return false;
    } else if (streamLength > MaxCompressedLength(*newSize)) {
        return false;
    }
    return reader->CopyRest(diff);
}

} // namespace binpatch
