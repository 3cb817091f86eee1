/*
 * Implements the apply and info commands for ensemble patches. InfoCommand maps the patch, reads
 * its header, opens the LZMA2 block of the body and decodes that body as a stream set, walking the
 * streams in order. Stream 0 is parsed as element descriptions; each later stream is skipped, so
 * the decoder moves on to the next. ApplyCommand only turns the engine's status into an exit code
 * and a message.
 */
#include "ensemblecommands.h"

#include "ensemble/ensemblepatch.h"
#include "exe/executabletype.h"
#include "io/bytesource.h"
#include "io/mappedfile.h"
#include "lzma2/blockstreamreader.h"
#include "lzma2/lzma2block.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Indexed by stream number; streams past these four are reported as unused.
constexpr const char* kStreamNames[binpatch::kEnsembleStreams] = {"descriptions", "parameter correction",
                                                                   "elements correction", "ensemble correction"};

int InfoFailure(const char* reason)
{
    std::fprintf(stderr, "binpatch: info failed: %s\n", reason);
    return 1;
}

// Prints the element descriptions as they are decoded; false when they are malformed.
bool PrintDescriptions(binpatch::BlockStreamReader* body)
{
    std::uint32_t count;
    if (!body->ReadVarUint32(&count))
        return false;
    // Each element takes at least three bytes of the stream, and no file of 32-bit size holds
    // more elements than this: a larger count is refused before its types are decoded.
    constexpr std::uint32_t kMaxElements = 0xFFFFFFFFu / binpatch::kMinElementLength;
    // A count of 100 with 200 bytes left is refused here, since 100 elements need at least 300
    // bytes.
    if (count > body->StreamLeft() / 3 || count > kMaxElements)
        return false;
    std::printf("elements: %" PRIu32 "\n", count);
    // All types come before all places; only those of the elements printed are kept.
    constexpr std::uint32_t kShown = 64;
    std::uint32_t types[kShown];
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t type;
        if (!body->ReadVarUint32(&type))
            return false;
        if (i < kShown)
            types[i] = type;
    }
    // With a count of 100, elements 0 to 63 are printed, index 64 prints one ellipsis line, and
    // the rest are read only to keep the stream in step.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t offset, length;
        if (!body->ReadVarUint32(&offset) || !body->ReadVarUint32(&length))
            return false;
        if (i < kShown)
            std::printf("  element %" PRIu32 ": %s (%" PRIu32 ") offset %" PRIu32 " length %" PRIu32 "\n", i,
                        binpatch::ExecutableTypeName(static_cast<int>(types[i])), types[i], offset, length);
        else if (i == kShown)
            std::printf("  ...\n");
    }
    // Bytes left over after the last place make the descriptions malformed.
    return body->StreamLeft() == 0;
}

} // namespace

int ApplyCommand(const char* oldPath, const char* patchPath, const char* newPath)
{
    const int status = binpatch::ApplyEnsemblePatch(oldPath, patchPath, newPath);
    // Any status other than Patch_Ok, whatever its value, exits with 1.
    if (status == binpatch::Patch_Ok)
        return 0;
    std::fprintf(stderr, "binpatch: apply failed: status %d: %s\n", status, binpatch::PatchStatusText(status));
    return 1;
}

int InfoCommand(const char* patchPath)
{
    binpatch::MappedFile file;
    if (!file.Open(patchPath))
        return InfoFailure("cannot read the patch");
    binpatch::ByteSource patch(file.data(), file.length());
    binpatch::EnsembleHeader header;
    const int status = binpatch::ReadEnsembleHeader(&patch, &header);
    if (status != binpatch::Patch_Ok)
        return InfoFailure(binpatch::PatchStatusText(status));
    std::printf("ensemble patch, version %" PRIu32 "\n", binpatch::kEnsembleVersion);
    std::printf("source checksum: %08" PRIX32 "\ntarget checksum: %08" PRIX32 "\nfinal input size: %" PRIu32 "\n",
                header.sourceChecksum, header.targetChecksum, header.finalInputSize);
    binpatch::Lzma2BlockReader block;
    if (!block.Open(patch))
        return InfoFailure("the body is no LZMA2 block");
    std::printf("body: %zu bytes, %" PRIu32 " decoded\n", block.BlockLength(), block.Remaining());
    binpatch::BlockStreamReader body(&block);
    binpatch::StreamSetHeader streams;
    // More than four streams are accepted; fewer cannot hold the ensemble's parts.
    if (!binpatch::ReadStreamSetHeader(&body, &streams) || streams.count < binpatch::kEnsembleStreams)
        return InfoFailure("the body is not a set of four streams");
    for (std::uint32_t i = 0; i < streams.count; ++i) {
        // Each stream's length is set before it is read, and the next stream is begun only once
        // this one has been parsed or skipped.
        body.BeginStream(streams.lengths[i]);
        if (i < binpatch::kEnsembleStreams) {
            std::printf("stream %" PRIu32 " (%s): %" PRIu32 " bytes\n", i, kStreamNames[i], streams.lengths[i]);
        } else if (streams.lengths[i] != 0) {
            std::printf("stream %" PRIu32 " (unused): %" PRIu32 " bytes\n", i, streams.lengths[i]);
        }
        if (i == 0) {
            if (!PrintDescriptions(&body))
                return InfoFailure(body.Broken() ? "the body cannot be decoded" : "malformed element descriptions");
        } else if (!body.SkipRest()) {
            return InfoFailure("the body cannot be decoded");
        }
    }
    return 0;
}
