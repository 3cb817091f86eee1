#ifndef BINPATCH_ENSEMBLEPATCH_H
#define BINPATCH_ENSEMBLEPATCH_H

#include "exe/encodedprogram.h"
#include "io/bytesink.h"
#include "io/bytesource.h"
#include "io/mappedfile.h"
#include "lzma2/streamset.h"

#include <cstdint>
#include <memory>

namespace binpatch {

// An ensemble patch turns an old file into a new one: the executables inside the old file (its
// elements) are transformed into encoded programs, and the patch carries diffs against those and
// finally against the old file followed by the reassembled new elements.

constexpr std::uint32_t kEnsembleMagic = 7696195;
constexpr std::uint32_t kEnsembleVersion = 20110216;
// Streams of the body's set: descriptions, parameter correction, elements correction, ensemble
// correction.
constexpr std::uint32_t kEnsembleStreams = 4;

// The smallest executable any disassembler accepts, so the shortest element a patch can use.
// Elements are disjoint, so an old file of n bytes holds at most n / kMinElementLength of them.
constexpr std::uint32_t kMinElementLength = 32;

// The status numbers are part of the engine's interface; the updater maps some of them to texts.
enum PatchStatus {
    Patch_Ok = 1,
    // A correction diff could not be applied, an element's parameters were not empty, or an
    // element could not be encoded.
    Patch_CorrectionFailed = 2,
    Patch_CannotReadPatch = 3,
    // Also when the new file could not be written completely.
    Patch_CannotReadOld = 4,
    Patch_BadMagic = 5,
    Patch_BadVersion = 6,
    // The header is incomplete, or the body's set or its transformation descriptions are malformed.
    Patch_BadHeader = 7,
    Patch_ChecksumMismatch = 8,
    Patch_BadElement = 12,
    Patch_StreamError = 20,
    Patch_StreamNotConsumed = 21,
    Patch_ProgramUnreadable = 23,
    Patch_NotExecutable = 24,
    Patch_DisassemblyFailed = 25,
    Patch_AssemblyFailed = 26,
    Patch_TrimFailed = 28,
};

// What a status means, in a few words.
const char* PatchStatusText(int status);

struct EnsembleHeader {
    std::uint32_t sourceChecksum = 0;
    std::uint32_t targetChecksum = 0;
    // The reassembled elements' size; used only to reserve memory.
    std::uint32_t finalInputSize = 0;
};

// Reads magic, version and the three header fields: status 5, 6 or 7 when one is missing or wrong.
int ReadEnsembleHeader(ByteSource* patch, EnsembleHeader* header);

// Rebuilds the new file from the old one and writes it, beside its destination and renamed into
// place, only once its checksum matched. The patch's header is read before the old file is opened.
int ApplyEnsemblePatch(const char* oldPath, const char* patchPath, const char* newPath);

// The same on bytes: the old source's remaining bytes are the old file. Appends the new file to
// the output; on failure the output holds nothing to be used. When the old bytes are a mapped
// file, its pages are released between the disassembly and the final diff, which reads only the
// parts it copies.
int ApplyEnsemblePatchStreams(ByteSource* old, ByteSource* patch, ByteSink* output,
                              const MappedFile* oldFile = nullptr);

// Which of the patches with and without elements GenerateEnsemblePatch writes.
enum EnsembleElements {
    Elements_Smaller,
    Elements_None,
    // Elements whenever a pair can be transformed, whatever the size.
    Elements_Always,
};

// Writes a patch that turns the old bytes into the new ones. The executables of both files (the
// whole file, or the slices of a multi-architecture Mach-O file) are paired by type and order,
// and each new one is carried as the diff of its encoded program, labels numbered after its old
// counterpart's, against the old one's; the patch without elements is written instead when it is
// the smaller one, or there is no pair. False (logged) when memory runs out or an input is 2 GiB
// or larger.
bool GenerateEnsemblePatch(const ByteSource& old, const ByteSource& newData, ByteSink* patch,
                           EnsembleElements elements = Elements_Smaller);

// One element's transformation. Methods return a status.
class TransformationPatcher {
public:
    virtual ~TransformationPatcher() = default;
    virtual int ReadParameters(ByteSource* description) = 0;
    virtual int PredictParameters(ByteSinkSet* predicted) = 0;
    // Gives the program the element's streams are written from.
    virtual int TransformElement(ByteSourceSet* parameters, std::unique_ptr<EncodedProgram>* program) = 0;
    // Appends the element's new bytes; the program read for it stays within the limits.
    virtual int ReformElement(ByteSourceSet* input, ByteSink* output, const ProgramLimits& limits) = 0;
};

// The transformation of every executable type: the element is disassembled and encoded (detection,
// not the type recorded in the patch, picks the disassembler), and reassembled from the corrected
// encoded program.
class PatcherX86_32 final : public TransformationPatcher {
public:
    PatcherX86_32(const std::uint8_t* old, std::uint32_t oldLength) : m_Old(old), m_OldLength(oldLength) { }

    int ReadParameters(ByteSource* description) override;
    int PredictParameters(ByteSinkSet* predicted) override;
    int TransformElement(ByteSourceSet* parameters, std::unique_ptr<EncodedProgram>* program) override;
    int ReformElement(ByteSourceSet* input, ByteSink* output, const ProgramLimits& limits) override;

    std::uint32_t offset() const { return m_Offset; }
    std::uint32_t length() const { return m_Length; }

private:
    const std::uint8_t* m_Old;
    std::uint32_t m_OldLength;
    std::uint32_t m_Offset = 0;
    std::uint32_t m_Length = 0;
};

} // namespace binpatch

#endif
