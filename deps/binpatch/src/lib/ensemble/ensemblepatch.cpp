#include "ensemble/ensemblepatch.h"

#include "diff/diff.h"
#include "diff/diffstream.h"
#include "exe/encodedprogram.h"
#include "exe/executabletype.h"
#include "exe/programtransform.h"
#include "io/checksum.h"
#include "io/mappedfile.h"
#include "io/wholefile.h"
#include "lzma2/blockstreamreader.h"
#include "lzma2/lzma2block.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace binpatch {

namespace {

constexpr std::uint32_t kFirstType = EXE_WIN_32_X86;
constexpr std::uint32_t kLastType = EXE_MACHO_X64;

// A corrected parameter set of n elements holds at most its header (magic, count and ten
// lengths, five bytes each at most) and one empty nested set per element (a count and at most
// ten zero lengths); a correction that declares more can only fail.
std::uint64_t MaxParameterSetSize(std::size_t elements)
{
    return 60 + 55 * std::uint64_t(elements);
}

// A program's linear form within limits: at most five bytes per table value and per copied
// byte, and the set's own header.
std::uint64_t MaxProgramLength(const ProgramLimits& limits)
{
    std::uint64_t total = 128;
    for (std::size_t i = 0; i < 8; ++i)
        total += 10 + 5 * limits.MaxCount(i);
    return total;
}

// Assembly writes at most six bytes per byte of an encoded program (an absolute reference: op
// and index, two bytes, give four bytes and an eight-byte relocation entry). The final input
// size in the header is trusted for the reservation only that far.
std::uint64_t MaxReassembledSize(std::uint32_t correctedElementsLength)
{
    return 6 * std::uint64_t(correctedElementsLength) + 4096;
}

// The state of one application: the elements' patchers and the body, read stream by stream.
class EnsembleApplier {
public:
    EnsembleApplier(const ByteSource& base, const MappedFile* baseFile, Lzma2BlockReader* block)
        : m_Base(base), m_BaseFile(baseFile), m_Body(block)
    {
    }

    int Run(const EnsembleHeader& header, ByteSink* output);

private:
    int ReadBodyHeader();
    int ApplyCorrection(std::uint32_t index, std::uint64_t maxNewSize, const ByteSource& input,
                        const ByteSource& inputTail, ByteSink* output);
    ProgramLimits ElementLimits(const PatcherX86_32& patcher, std::uint64_t output) const;
    int ReadDescriptions();
    int CorrectParameters(ByteSink* corrected);
    int TransformUp(ByteSourceSet* parameters, ByteSink* transformed);
    int CorrectElements(std::uint32_t finalInputSize, ByteSink* transformed, ByteSink* corrected);
    int TransformDown(ByteSourceSet* elements, std::uint32_t finalInputSize, std::uint64_t reserve,
                      ByteSink* reassembly);
    int FinishBody(const ByteSink& reassembly, ByteSink* output);

    const ByteSource m_Base;
    const MappedFile* m_BaseFile;
    BlockStreamReader m_Body;
    StreamSetHeader m_Streams;
    // Patchers hold only the element's place, so they are kept by value; there are at most as
    // many as the old file has bytes.
    std::vector<PatcherX86_32> m_Patchers;
};

int EnsembleApplier::ReadBodyHeader()
{
    if (!ReadStreamSetHeader(&m_Body, &m_Streams))
        return m_Body.Broken() ? Patch_StreamError : Patch_BadHeader;
    // A set without all four streams is as malformed as one that does not parse; the absent
    // streams are never looked at.
    return m_Streams.count < kEnsembleStreams ? Patch_BadHeader : Patch_Ok;
}

// Applies the correction diff in stream `index`, which must be the next one of the body, to the
// input followed by its tail as the diff is decoded, unless its head shows bytes it cannot use
// or a result above `maxNewSize`. The diff must fill its stream: no writer leaves bytes behind it.
int EnsembleApplier::ApplyCorrection(std::uint32_t index, std::uint64_t maxNewSize, const ByteSource& input,
                                     const ByteSource& inputTail, ByteSink* output)
{
    m_Body.BeginStream(m_Streams.lengths[index]);
    if (ApplyDiffStream(&m_Body, maxNewSize, input, inputTail, output))
        return Patch_Ok;
    return m_Body.Broken() ? Patch_StreamError : Patch_CorrectionFailed;
}

// A new element's program assembles to at most `output` bytes; its labels are the old element's,
// renumbered, and its own, each the target of a reference of at least two bytes.
ProgramLimits EnsembleApplier::ElementLimits(const PatcherX86_32& patcher, std::uint64_t output) const
{
    ProgramLimits limits;
    limits.output = output;
    limits.labels = output + patcher.length();
    return limits;
}

// The descriptions are read as they are decoded: a stream that cannot be what it declares fails
// at its first wrong value.
int EnsembleApplier::ReadDescriptions()
{
    m_Body.BeginStream(m_Streams.lengths[0]);
    auto malformed = [this](int status) { return m_Body.Broken() ? Patch_StreamError : status; };
    std::uint32_t count;
    if (!m_Body.ReadVarUint32(&count))
        return malformed(Patch_BadHeader);
    // Elements are disjoint and no shorter than the smallest executable: the old file holds only
    // so many, and a count beyond them is refused before the types are decoded.
    if (count > m_Base.Remaining() / kMinElementLength)
        return Patch_BadElement;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t type;
        if (!m_Body.ReadVarUint32(&type))
            return malformed(Patch_BadHeader);
        if (type < kFirstType || type > kLastType)
            return Patch_BadHeader;
    }
    std::uint64_t previousEnd = 0;
    try {
        for (std::uint32_t i = 0; i < count; ++i) {
            ByteSink parameters;
            std::uint32_t value;
            if (m_Body.ReadVarUint32(&value, &parameters))
                m_Body.ReadVarUint32(&value, &parameters);
            if (m_Body.Broken())
                return Patch_StreamError;
            ByteSource description(parameters.Buffer(), parameters.Length());
            PatcherX86_32 patcher(m_Base.Buffer(), static_cast<std::uint32_t>(m_Base.Remaining()));
            const int status = patcher.ReadParameters(&description);
            if (status != Patch_Ok)
                return status;
            if (patcher.length() < kMinElementLength)
                return Patch_BadElement;
            // Elements are disjoint and in ascending order, as in the file, so that a small patch
            // cannot make the old file be disassembled many times over.
            if (i > 0 && (patcher.offset() < previousEnd || patcher.offset() == m_Patchers.back().offset()))
                return Patch_BadElement;
            previousEnd = std::uint64_t(patcher.offset()) + patcher.length();
            m_Patchers.push_back(patcher);
        }
    } catch (const std::bad_alloc&) {
        return Patch_StreamError;
    }
    return m_Body.StreamLeft() == 0 ? Patch_Ok : Patch_BadHeader;
}

int EnsembleApplier::CorrectParameters(ByteSink* corrected)
{
    ByteSinkSet predicted;
    for (PatcherX86_32& patcher : m_Patchers) {
        ByteSinkSet parameters;
        const int status = patcher.PredictParameters(&parameters);
        if (status != Patch_Ok)
            return status;
        if (!predicted.WriteSet(&parameters))
            return Patch_StreamError;
    }
    ByteSink predictedLinear;
    if (!predicted.CopyTo(&predictedLinear))
        return Patch_StreamError;
    return ApplyCorrection(1, MaxParameterSetSize(m_Patchers.size()),
                           ByteSource(predictedLinear.Buffer(), predictedLinear.Length()), ByteSource(), corrected);
}

int EnsembleApplier::TransformUp(ByteSourceSet* parameters, ByteSink* transformed)
{
    std::vector<std::unique_ptr<EncodedProgram>> programs;
    try {
        programs.reserve(m_Patchers.size());
        for (PatcherX86_32& patcher : m_Patchers) {
            ByteSourceSet own;
            if (!parameters->ReadSet(&own))
                return Patch_StreamError;
            std::unique_ptr<EncodedProgram> program;
            const int status = patcher.TransformElement(&own, &program);
            if (status != Patch_Ok)
                return status;
            if (!own.Empty())
                return Patch_StreamNotConsumed;
            programs.push_back(std::move(program));
        }
    } catch (const std::bad_alloc&) {
        return Patch_StreamError;
    }
    if (!parameters->Empty())
        return Patch_StreamNotConsumed;
    // The old bytes are in the programs now; until the final diff they are not read, and
    // their pages would count beside the programs' linear form.
    if (m_BaseFile)
        m_BaseFile->ReleasePages();
    return WriteEncodedProgramSet(programs, transformed) ? Patch_Ok : Patch_StreamError;
}

// The corrected elements are the new programs, which assemble to the final input size together.
int EnsembleApplier::CorrectElements(std::uint32_t finalInputSize, ByteSink* transformed, ByteSink* corrected)
{
    std::uint64_t maxSize = 128;
    for (const PatcherX86_32& patcher : m_Patchers)
        maxSize += 64 + MaxProgramLength(ElementLimits(patcher, finalInputSize));
    const int status = ApplyCorrection(2, maxSize, ByteSource(transformed->Buffer(), transformed->Length()),
                                       ByteSource(), corrected);
    transformed->Release();
    return status;
}

// The programs together assemble to no more than the final input size the header gives. The
// reassembly holds the new elements only: the final diff reads the old file where it lies.
int EnsembleApplier::TransformDown(ByteSourceSet* elements, std::uint32_t finalInputSize, std::uint64_t reserve,
                                   ByteSink* reassembly)
{
    if (reserve > ByteSink::kMaxSize || !reassembly->Reserve(static_cast<std::size_t>(reserve)))
        return Patch_StreamError;
    const std::uint64_t maxLength = finalInputSize;
    for (PatcherX86_32& patcher : m_Patchers) {
        ByteSourceSet own;
        if (!elements->ReadSet(&own))
            return Patch_StreamError;
        const int status
            = patcher.ReformElement(&own, reassembly, ElementLimits(patcher, maxLength - reassembly->Length()));
        if (status != Patch_Ok)
            return status;
        if (reassembly->Length() > maxLength)
            return Patch_AssemblyFailed;
        if (!own.Empty())
            return Patch_StreamNotConsumed;
    }
    return elements->Empty() ? Patch_Ok : Patch_StreamNotConsumed;
}

// Applies the ensemble correction to the old file followed by the reassembled elements as it is
// decoded, then decodes whatever the body holds behind it, so that a body whose data is corrupt
// anywhere is refused.
int EnsembleApplier::FinishBody(const ByteSink& reassembly, ByteSink* output)
{
    const int status
        = ApplyCorrection(3, 0xFFFFFFFFu, m_Base, ByteSource(reassembly.Buffer(), reassembly.Length()), output);
    if (status != Patch_Ok)
        return status;
    for (std::uint32_t i = kEnsembleStreams; i < m_Streams.count; ++i) {
        m_Body.BeginStream(m_Streams.lengths[i]);
        if (!m_Body.SkipRest())
            return Patch_StreamError;
    }
    return Patch_Ok;
}

int EnsembleApplier::Run(const EnsembleHeader& header, ByteSink* output)
{
    int status = ReadBodyHeader();
    if (status == Patch_Ok)
        status = ReadDescriptions();
    if (status != Patch_Ok)
        return status;

    ByteSink correctedParameters;
    status = CorrectParameters(&correctedParameters);
    if (status != Patch_Ok)
        return status;
    ByteSourceSet parameters;
    if (!parameters.Init(correctedParameters.Buffer(), correctedParameters.Length()))
        return Patch_StreamError;
    ByteSink transformed;
    status = TransformUp(&parameters, &transformed);
    if (status != Patch_Ok)
        return status;
    correctedParameters.Release();

    ByteSink correctedElements;
    status = CorrectElements(header.finalInputSize, &transformed, &correctedElements);
    if (status != Patch_Ok)
        return status;
    ByteSourceSet elements;
    if (!elements.Init(correctedElements.Buffer(), correctedElements.Length()))
        return Patch_StreamError;
    const std::uint64_t reserve
        = std::min<std::uint64_t>(header.finalInputSize, MaxReassembledSize(correctedElements.Length()));
    ByteSink reassembly;
    status = TransformDown(&elements, header.finalInputSize, reserve, &reassembly);
    if (status != Patch_Ok)
        return status;
    correctedElements.Release();

    status = FinishBody(reassembly, output);
    if (status != Patch_Ok)
        return status;
    return Checksum32(output->Buffer(), output->Length()) == header.targetChecksum ? Patch_Ok : Patch_ChecksumMismatch;
}

} // namespace

const char* PatchStatusText(int status)
{
    switch (status) {
    case Patch_Ok:
        return "success";
    case Patch_CorrectionFailed:
        return "a correction could not be applied or an element could not be encoded";
    case Patch_CannotReadPatch:
        return "the patch file cannot be read";
    case Patch_CannotReadOld:
        return "the old file cannot be read, or the new file cannot be written";
    case Patch_BadMagic:
        return "not an ensemble patch";
    case Patch_BadVersion:
        return "wrong patch version";
    case Patch_BadHeader:
        return "corrupt patch header or element descriptions";
    case Patch_ChecksumMismatch:
        return "checksum mismatch: the patch was made for another old file, or the result is wrong";
    case Patch_BadElement:
        return "an element lies outside the old file";
    case Patch_StreamError:
        return "stream error: the patch body cannot be decoded, or out of memory";
    case Patch_StreamNotConsumed:
        return "a stream of the patch was not fully consumed";
    case Patch_ProgramUnreadable:
        return "an encoded program in the patch cannot be read";
    case Patch_NotExecutable:
        return "an element of the old file is not a recognised executable";
    case Patch_DisassemblyFailed:
        return "an element of the old file could not be disassembled";
    case Patch_AssemblyFailed:
        return "an encoded program could not be assembled";
    case Patch_TrimFailed:
        return "trimming an element's labels failed";
    default:
        return "unknown status";
    }
}

int ReadEnsembleHeader(ByteSource* patch, EnsembleHeader* header)
{
    std::uint32_t magic, version;
    if (!patch->ReadVarUint32(&magic) || magic != kEnsembleMagic)
        return Patch_BadMagic;
    if (!patch->ReadVarUint32(&version) || version != kEnsembleVersion)
        return Patch_BadVersion;
    if (!patch->ReadVarUint32(&header->sourceChecksum) || !patch->ReadVarUint32(&header->targetChecksum)
        || !patch->ReadVarUint32(&header->finalInputSize))
        return Patch_BadHeader;
    return Patch_Ok;
}

int ApplyEnsemblePatchStreams(ByteSource* old, ByteSource* patch, ByteSink* output, const MappedFile* oldFile)
{
    EnsembleHeader header;
    const int status = ReadEnsembleHeader(patch, &header);
    if (status != Patch_Ok)
        return status;
    const ByteSource base = *old;
    if (Checksum32(base.Buffer(), base.Remaining()) != header.sourceChecksum)
        return Patch_ChecksumMismatch;
    Lzma2BlockReader block;
    if (!block.Open(*patch))
        return Patch_StreamError;
    EnsembleApplier applier(base, oldFile, &block);
    return applier.Run(header, output);
}

int ApplyEnsemblePatch(const char* oldPath, const char* patchPath, const char* newPath)
{
    MappedFile patchFile;
    if (!patchFile.Open(patchPath))
        return Patch_CannotReadPatch;
    ByteSource patch(patchFile.data(), patchFile.length());
    {
        ByteSource headerOnly = patch;
        EnsembleHeader header;
        const int status = ReadEnsembleHeader(&headerOnly, &header);
        if (status != Patch_Ok)
            return status;
    }
    MappedFile oldFile;
    if (!oldFile.Open(oldPath))
        return Patch_CannotReadOld;
    ByteSource old(oldFile.data(), oldFile.length());
    ByteSink output;
    const int status = ApplyEnsemblePatchStreams(&old, &patch, &output, &oldFile);
    if (status != Patch_Ok)
        return status;
    oldFile.Close();
    patchFile.Close();
    // Also an empty result must really have been written.
    return WriteWholeFile(newPath, output.Buffer(), output.Length()) ? Patch_Ok : Patch_CannotReadOld;
}

int PatcherX86_32::ReadParameters(ByteSource* description)
{
    std::uint32_t offset, length;
    if (!description->ReadVarUint32(&offset) || !description->ReadVarUint32(&length))
        return Patch_BadElement;
    if (offset > m_OldLength || length > m_OldLength - offset)
        return Patch_BadElement;
    m_Offset = offset;
    m_Length = length;
    return Patch_Ok;
}

int PatcherX86_32::PredictParameters(ByteSinkSet*)
{
    return Patch_Ok;
}

int PatcherX86_32::TransformElement(ByteSourceSet* parameters, std::unique_ptr<EncodedProgram>* program)
{
    if (!parameters->Empty())
        return Patch_CorrectionFailed;
    return EncodeExecutable(m_Old + m_Offset, m_Length, program);
}

int PatcherX86_32::ReformElement(ByteSourceSet* input, ByteSink* output, const ProgramLimits& limits)
{
    EncodedProgram program;
    if (!program.ReadFrom(input, limits))
        return Patch_ProgramUnreadable;
    return program.AssembleTo(output) ? Patch_Ok : Patch_AssemblyFailed;
}

} // namespace binpatch
