#ifndef BINPATCH_PREPROCESSEDCONTAINER_H
#define BINPATCH_PREPROCESSEDCONTAINER_H

#include "io/bytesink.h"
#include "io/bytesource.h"
#include "io/resultsize.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace binpatch {

// The disassembled form of a container: the encoded programs of the file's executable parts and
// a diff from their reassembly to the file, as one stream set in one LZMA2 block.

struct ContainerPart {
    std::uint32_t offset;
    std::uint32_t length;
};

// The longest run a container's body is encoded in: a larger file is cut in parts that both
// threads encode. Parts of this length lose little of what a dictionary over the whole file finds.
constexpr std::size_t kContainerRunPart = std::size_t(16) << 20;

// The parts a container writer disassembles: the recognised slices of a multi-architecture
// Mach-O file, or else the whole file when it is a recognised executable; none otherwise.
std::vector<ContainerPart> FindContainerParts(const std::uint8_t* data, std::size_t length);

// Appends the body block (the LZMA2 block of the stream set) for the file. False, with the
// reason logged, when a part cannot be transformed; the caller then packs the plain form.
bool PackPreprocessedBody(const std::uint8_t* data, std::size_t length, const std::vector<ContainerPart>& parts,
                          ByteSink* block);
// The same in two steps: the stream set the body block encodes, then its block.
bool MakePreprocessedSet(const std::uint8_t* data, std::size_t length, const std::vector<ContainerPart>& parts,
                         ByteSink* linear);
bool EncodePreprocessedSet(const ByteSink& linear, ByteSink* block);

// Decodes a body block, reassembles its programs and applies its diff, appending the unpacked
// file to the output, and advances the body past the block. The block is decoded as it is read:
// a body is refused at the first set header or stream head that no valid body can have, and
// when `expectedSize` is known, at a diff that makes a file of another size. Logs the reason of
// a failure.
bool UnpackPreprocessedBody(ByteSource* body, ByteSink* output, std::int64_t expectedSize = kUnknownSize);

// The same for the body's decoded stream set.
bool UnpackPreprocessedSet(const std::uint8_t* data, std::size_t length, ByteSink* output);

} // namespace binpatch

#endif
