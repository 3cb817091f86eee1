#include "container/preprocessedcontainer.h"

#include "diff/diff.h"
#include "diff/diffstream.h"
#include "exe/encodedprogram.h"
#include "exe/executabledetection.h"
#include "exe/executabletype.h"
#include "exe/labelledprogram.h"
#include "exe/programtransform.h"
#include "log.h"
#include "lzma2/blockstreamreader.h"
#include "lzma2/lzma2block.h"
#include "lzma2/lzma2runs.h"
#include "lzma2/streamset.h"

#include <algorithm>
#include <memory>
#include <new>

namespace binpatch {

namespace {

constexpr std::size_t kFatMinimumLength = 4096;
constexpr std::uint32_t kFatMaxArchitectures = 8;
constexpr std::size_t kFatRecordSize = 20;

std::uint32_t ReadBig32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

bool IsFatMacho(const std::uint8_t* data, std::size_t length)
{
    return length >= kFatMinimumLength && data[0] == 0xCA && data[1] == 0xFE && data[2] == 0xBA && data[3] == 0xBE;
}

// The slices of a multi-architecture file that are executables of their own. Any malformed
// record abandons the search.
std::vector<ContainerPart> FindFatSlices(const std::uint8_t* data, std::size_t length)
{
    std::vector<ContainerPart> parts;
    const std::uint32_t count = ReadBig32(data + 4);
    if (count > kFatMaxArchitectures)
        return {};
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* record = data + 8 + kFatRecordSize * i;
        const std::uint64_t offset = ReadBig32(record + 8);
        const std::uint64_t size = ReadBig32(record + 12);
        if (offset + size > length)
            return {};
        for (const ContainerPart& part : parts) {
            if (offset < std::uint64_t(part.offset) + part.length && std::uint64_t(part.offset) < offset + size)
                return {};
        }
        ExecutableType type;
        std::uint32_t detected;
        if (DetectExecutableType(data + offset, static_cast<std::size_t>(size), &type, &detected) == Status_Ok
            && detected <= size)
            parts.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size)});
    }
    return parts;
}

// The linear form of a set with exactly `count` streams, as the body of the disassembled form
// needs: one stream per program and the diff last.
bool WriteLinearSet(ByteSink* streams, std::size_t count, ByteSink* out)
{
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
        total += streams[i].Length();
    if (!out->WriteVarUint32(kStreamSetMagic) || !out->WriteVarUint32(static_cast<std::uint32_t>(count)))
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (!out->WriteVarUint32(streams[i].Length()))
            return false;
    }
    if (!out->Reserve(static_cast<std::size_t>(out->Length()) + total))
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (!out->Append(&streams[i]))
            return false;
    }
    return true;
}

bool PackPart(const std::uint8_t* data, const ContainerPart& part, ByteSink* stream, ByteSink* reassembly)
{
    ExecutableType type;
    std::uint32_t detected;
    DetectExecutableType(data + part.offset, part.length, &type, &detected);
    CASTLOG_DEBUG << "detected " << ExecutableTypeName(type);
    std::unique_ptr<LabelledProgram> labelled;
    if (ParseDetectedExecutable(data + part.offset, part.length, &labelled) != Status_Ok) {
        CASTLOG_ERROR << "could not parse file";
        return false;
    }
    if (!labelled->TrimLabels()) {
        CASTLOG_ERROR << "could not trim labels";
        return false;
    }
    std::unique_ptr<EncodedProgram> program = labelled->EncodeAndRelease();
    labelled.reset();
    if (!program) {
        CASTLOG_ERROR << "could not encode program";
        return false;
    }
    ByteSinkSet set;
    if (!program->WriteTo(&set)) {
        CASTLOG_ERROR << "could not write encode program";
        return false;
    }
    if (!set.CopyTo(stream)) {
        CASTLOG_ERROR << "could not combine streams";
        return false;
    }
    if (!program->AssembleTo(reassembly)) {
        CASTLOG_ERROR << "could not assemble program";
        return false;
    }
    return true;
}

// Logs why a step of the body failed: the body's own reason, unless its data could not be decoded.
bool Refuse(const BlockStreamReader& reader, const char* reason)
{
    if (reader.Broken())
        CASTLOG_ERROR << "could not decompress file";
    else
        CASTLOG_ERROR << reason;
    return false;
}

// What leads each stream of an encoded program's set, and so bounds its length: a table of n
// values takes n to 5n bytes, the copied bytes exactly their count, and stream 8 nothing.
enum class ProgramStream { BaseAndTable, Table, Bytes, Empty };
constexpr ProgramStream kProgramStreams[] = {
    ProgramStream::BaseAndTable, ProgramStream::Table, ProgramStream::Bytes,
    ProgramStream::Table,        ProgramStream::Table, ProgramStream::Table,
    ProgramStream::Table,        ProgramStream::Table, ProgramStream::Empty,
};
constexpr std::uint32_t kProgramStreamCount = sizeof(kProgramStreams) / sizeof(kProgramStreams[0]);

// The count that leads a stream is checked against the program's limits before the rest of the
// stream is decoded.
bool CopyProgramStream(BlockStreamReader* reader, ProgramStream kind, std::uint64_t maxCount, ByteSink* linear,
                       bool* tooLarge)
{
    std::uint32_t value;
    switch (kind) {
    case ProgramStream::Empty:
        return reader->StreamLeft() == 0;
    case ProgramStream::Bytes:
        if (!reader->ReadVarUint32(&value, linear) || reader->StreamLeft() != value)
            return false;
        *tooLarge = value > maxCount;
        if (*tooLarge)
            return false;
        break;
    case ProgramStream::BaseAndTable:
        if (!reader->ReadVarUint32(&value, linear))
            return false;
        [[fallthrough]];
    case ProgramStream::Table:
        if (!reader->ReadVarUint32(&value, linear))
            return false;
        *tooLarge = value > maxCount;
        if (*tooLarge || reader->StreamLeft() < value || reader->StreamLeft() > 5ull * value)
            return false;
        break;
    }
    return reader->CopyRest(linear);
}

// With the unpacked size known, the reassembled parts are bounded by it: the parts are disjoint
// slices of the file, and each assembles to about its own length. The margin covers programs
// whose walk gives some bytes twice.
std::uint64_t MaxReassembly(std::int64_t expectedSize)
{
    if (expectedSize < 0)
        return ProgramLimits::kNone;
    return 4 * static_cast<std::uint64_t>(expectedSize) + (1u << 20);
}

// Reads the encoded program that fills the next `length` bytes and appends its assembly. The
// program's streams are held until it is assembled, which reads its plain bytes from them.
bool UnpackProgram(BlockStreamReader* reader, std::uint32_t length, std::uint64_t maxReassembly, ByteSink* reassembly)
{
    if (reassembly->Length() > maxReassembly)
        return Refuse(*reader, "could not assemble program");
    ProgramLimits limits;
    // A program's labels are its references' targets, and every reference gives bytes.
    limits.output = limits.labels = maxReassembly - reassembly->Length();
    reader->BeginStream(length);
    StreamSetHeader header;
    if (!ReadStreamSetHeader(reader, &header))
        return Refuse(*reader, "could not init program_source set");
    if (header.count < kProgramStreamCount)
        return Refuse(*reader, "could not read encoded program");
    EncodedProgram program;
    ByteSink linear;
    {
        if (!linear.WriteVarUint32(kStreamSetMagic) || !linear.WriteVarUint32(kProgramStreamCount))
            return Refuse(*reader, "could not read encoded program");
        for (std::uint32_t i = 0; i < kProgramStreamCount; ++i) {
            if (!linear.WriteVarUint32(header.lengths[i]))
                return Refuse(*reader, "could not read encoded program");
        }
        for (std::uint32_t i = 0; i < kProgramStreamCount; ++i) {
            reader->BeginStream(header.lengths[i]);
            bool tooLarge = false;
            if (!CopyProgramStream(reader, kProgramStreams[i], limits.MaxCount(i), &linear, &tooLarge))
                return Refuse(*reader, tooLarge ? "encoded program larger than the unpacked size allows"
                                                : "could not read encoded program");
        }
        // Reading a program ignores a tenth stream.
        for (std::uint32_t i = kProgramStreamCount; i < header.count; ++i) {
            reader->BeginStream(header.lengths[i]);
            if (!reader->SkipRest())
                return Refuse(*reader, "could not read encoded program");
        }
        if (!ReadEncodedProgram(linear.Buffer(), linear.Length(), &program, limits))
            return Refuse(*reader, "could not read encoded program");
    }
    if (!program.AssembleTo(reassembly))
        return Refuse(*reader, "could not assemble program");
    if (reassembly->Length() > maxReassembly)
        return Refuse(*reader, "encoded program larger than the unpacked size allows");
    return true;
}

// The diff that fills the next `length` bytes, applied to the reassembly. A diff that declares
// another size than the caller expects is refused before the rest of it is decoded.
bool UnpackDiff(BlockStreamReader* reader, std::uint32_t length, const ByteSink& reassembly, ByteSink* output,
                std::int64_t expectedSize)
{
    reader->BeginStream(length);
    ByteSink diff;
    // Stays the expected size unless the diff declares another.
    std::uint32_t newSize = expectedSize >= 0 ? static_cast<std::uint32_t>(expectedSize) : 0;
    const std::uint64_t maxNewSize = expectedSize >= 0 ? static_cast<std::uint64_t>(expectedSize) : 0xFFFFFFFFu;
    if (!CopyDiffStream(reader, maxNewSize, &diff, &newSize)) {
        if (expectedSize >= 0 && newSize != expectedSize && !reader->Broken()) {
            CASTLOG_ERROR << "unexpected unpacked size " << newSize;
            return false;
        }
        return Refuse(*reader, "could not apply diff");
    }
    if (expectedSize >= 0 && static_cast<std::uint64_t>(expectedSize) != newSize) {
        CASTLOG_ERROR << "unexpected unpacked size " << newSize;
        return false;
    }
    ByteSource diffSource(diff.Buffer(), diff.Length());
    // Bytes after the diff are refused: no writer puts any there.
    if (!ApplyDiff(ByteSource(reassembly.Buffer(), reassembly.Length()), &diffSource, output, false, expectedSize)
        || !diffSource.Empty()) {
        CASTLOG_ERROR << "could not apply diff";
        return false;
    }
    return true;
}

bool UnpackBody(BlockStreamReader* reader, ByteSink* output, std::int64_t expectedSize)
{
    StreamSetHeader parts;
    if (!ReadStreamSetHeader(reader, &parts))
        return Refuse(*reader, "could not init dif_and_dis set");
    if (parts.count < 2)
        return Refuse(*reader, "dis_and_diff too small");
    ByteSink reassembly;
    const std::uint64_t maxReassembly = MaxReassembly(expectedSize);
    for (std::uint32_t i = 0; i + 1 < parts.count; ++i) {
        if (!UnpackProgram(reader, parts.lengths[i], maxReassembly, &reassembly))
            return false;
    }
    return UnpackDiff(reader, parts.lengths[parts.count - 1], reassembly, output, expectedSize);
}

} // namespace

std::vector<ContainerPart> FindContainerParts(const std::uint8_t* data, std::size_t length)
{
    if (!data || length == 0 || length > 0xFFFFFFFFu)
        return {};
    std::vector<ContainerPart> parts;
    try {
        if (IsFatMacho(data, length))
            parts = FindFatSlices(data, length);
        if (parts.empty()) {
            ExecutableType type;
            std::uint32_t detected;
            if (DetectExecutableType(data, length, &type, &detected) == Status_Ok)
                parts.push_back({0, static_cast<std::uint32_t>(length)});
        }
    } catch (const std::bad_alloc&) {
        return {};
    }
    std::stable_sort(parts.begin(), parts.end(),
                     [](const ContainerPart& a, const ContainerPart& b) { return a.offset < b.offset; });
    return parts;
}

bool PackPreprocessedBody(const std::uint8_t* data, std::size_t length, const std::vector<ContainerPart>& parts,
                          ByteSink* block)
{
    ByteSink linear;
    return MakePreprocessedSet(data, length, parts, &linear) && EncodePreprocessedSet(linear, block);
}

bool MakePreprocessedSet(const std::uint8_t* data, std::size_t length, const std::vector<ContainerPart>& parts,
                         ByteSink* linear)
{
    if (parts.empty() || parts.size() >= kMaxStreams)
        return false;
    ByteSink streams[kMaxStreams];
    ByteSink reassembly;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!PackPart(data, parts[i], &streams[i], &reassembly))
            return false;
    }
    const ByteSource old(reassembly.Buffer(), reassembly.Length());
    if (!GenerateDiff(old, ByteSource(data, length), &streams[parts.size()], false, DiffMethod_Plain)) {
        CASTLOG_ERROR << "could not generate diff";
        return false;
    }
    reassembly.Release();
    if (!WriteLinearSet(streams, parts.size() + 1, linear)) {
        CASTLOG_ERROR << "could not combine dis and dif";
        return false;
    }
    return true;
}

namespace {

// The diff bytes of the set's last stream (new minus reassembled, zeros wherever the programs
// reassembled exactly) are a run of their own, encoded beside the programs with the settings and
// the small dictionary of such data. Empty when the set has no such region worth a run.
std::vector<Lzma2Run> PreprocessedSetRuns(const ByteSink& linear)
{
    constexpr std::size_t kMinRun = 4096;
    ByteSourceSet set;
    if (!set.Init(linear.Buffer(), linear.Length()) || set.Count() == 0)
        return {};
    const ByteSource& diff = *set.stream(set.Count() - 1);
    const std::size_t diffStart = static_cast<std::size_t>(diff.Buffer() - linear.Buffer());
    std::size_t regions[4];
    if (!PlainDiffRegions(diff.Buffer(), diff.Remaining(), regions) || regions[2] - regions[1] < kMinRun)
        return {};
    const std::size_t begin = diffStart + regions[1];
    const std::size_t end = diffStart + regions[2];
    std::vector<Lzma2Run> runs = {{begin, Lzma2Profile::Default}, {end - begin, Lzma2Profile::SparseDiff}};
    if (linear.Length() - end >= kMinRun)
        runs.push_back({linear.Length() - end, Lzma2Profile::Default});
    else
        runs.back().length += linear.Length() - end;
    return runs;
}

} // namespace

bool EncodePreprocessedSet(const ByteSink& linear, ByteSink* block)
{
    std::vector<Lzma2Run> runs = PreprocessedSetRuns(linear);
    if (runs.empty())
        runs.push_back({linear.Length(), Lzma2Profile::Default});
    if (!WriteLzma2BlockOfRuns(linear.Buffer(), CutLongRuns(runs, kContainerRunPart), block)) {
        CASTLOG_ERROR << "could not compress file";
        return false;
    }
    return true;
}

bool UnpackPreprocessedBody(ByteSource* body, ByteSink* output, std::int64_t expectedSize)
{
    Lzma2BlockReader block;
    if (!block.Open(*body)) {
        CASTLOG_ERROR << "could not decompress file";
        return false;
    }
    BlockStreamReader reader(&block);
    if (!UnpackBody(&reader, output, expectedSize))
        return false;
    if (!block.Finish()) {
        CASTLOG_ERROR << "could not decompress file";
        return false;
    }
    return body->Skip(block.BlockLength());
}

bool UnpackPreprocessedSet(const std::uint8_t* data, std::size_t length, ByteSink* output)
{
    ByteSourceSet set;
    if (!set.Init(data, length)) {
        CASTLOG_ERROR << "could not init dif_and_dis set";
        return false;
    }
    if (set.Count() < 2) {
        CASTLOG_ERROR << "dis_and_diff too small";
        return false;
    }
    ByteSink reassembly;
    for (std::uint32_t i = 0; i + 1 < set.Count(); ++i) {
        ByteSourceSet programStreams;
        if (!programStreams.Init(*set.stream(i))) {
            CASTLOG_ERROR << "could not init program_source set";
            return false;
        }
        EncodedProgram program;
        if (!program.ReadFrom(&programStreams)) {
            CASTLOG_ERROR << "could not read encoded program";
            return false;
        }
        if (!program.AssembleTo(&reassembly)) {
            CASTLOG_ERROR << "could not assemble program";
            return false;
        }
    }
    const ByteSource old(reassembly.Buffer(), reassembly.Length());
    if (!ApplyDiff(old, set.stream(set.Count() - 1), output, false)) {
        CASTLOG_ERROR << "could not apply diff";
        return false;
    }
    return true;
}

} // namespace binpatch
