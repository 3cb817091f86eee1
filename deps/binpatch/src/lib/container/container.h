#ifndef BINPATCH_CONTAINER_H
#define BINPATCH_CONTAINER_H

#include "io/resultsize.h"

#include <cstdint>

namespace binpatch {

constexpr std::uint32_t kContainerMagic = 132781929;

enum PreprocessingDirective {
    Preprocessing_Compressed = 1,
    Preprocessing_DisassembledAndDiffed = 2,
};

// Writes the target file only when the whole container decoded and its checksum matched; on any
// failure an existing target is left as it was. When `expectedSize` is known, a container that
// declares a file of another size is refused as soon as that size is read.
bool UnpackContainer(const char* containerPath, const char* targetPath, std::int64_t expectedSize = kUnknownSize);

// For data whose size is not known but bounded (a product ini before its signature is checked): a
// plain container that declares more than maxSize bytes is refused before anything is decoded, and
// so is a preprocessed one, which only executables are packed as.
bool UnpackContainerAtMost(const char* containerPath, const char* targetPath, std::uint64_t maxSize);

bool PackContainer(const char* sourcePath, const char* containerPath, bool preprocess);

} // namespace binpatch

#endif
