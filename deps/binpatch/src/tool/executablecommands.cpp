/*
 * Implements the detect and roundtrip commands for executables. RoundtripCommand runs the whole
 * transform path: it detects the type and declared length, encodes the executable and writes the
 * encoded program in linear form. It then reads that form back, assembles it and compares the
 * result byte by byte with the file, up to the declared length.
 */
#include "executablecommands.h"

#include "exe/encodedprogram.h"
#include "exe/executabledetection.h"
#include "exe/executabletype.h"
#include "exe/programtransform.h"
#include "io/bytesink.h"
#include "io/mappedfile.h"

#include <cstdio>
#include <memory>

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

// Maps a transform status to a short reason; any status not listed reads as "failed".
const char* StatusText(int status)
{
    switch (status) {
    case binpatch::Transform_Unsupported:
        return "not a supported executable";
    case binpatch::Transform_DisassemblyFailed:
        return "could not disassemble";
    case binpatch::Transform_TrimFailed:
        return "could not trim labels";
    case binpatch::Transform_EncodeFailed:
        return "could not encode";
    default:
        return "failed";
    }
}

} // namespace

int DetectCommand(const char* path)
{
    binpatch::MappedFile file;
    binpatch::ExecutableType type = binpatch::EXE_UNKNOWN;
    std::uint32_t length = 0;
    // A file that cannot be opened keeps EXE_UNKNOWN and length 0, so it prints that line and
    // exits with failure, like an unrecognised one.
    if (file.Open(path))
        binpatch::DetectExecutableType(file.data(), file.length(), &type, &length);
    std::printf("%s %u\n", binpatch::ExecutableTypeName(type), length);
    if (type != binpatch::EXE_UNKNOWN)
        return kExitSuccess;
    std::fprintf(stderr, "binpatch: detect: %s is not an executable of a supported type\n", path);
    return kExitFailure;
}

int RoundtripCommand(const char* path)
{
    binpatch::MappedFile file;
    if (!file.Open(path)) {
        std::fprintf(stderr, "binpatch: roundtrip failed: cannot read %s\n", path);
        return kExitFailure;
    }
    binpatch::ExecutableType type;
    std::uint32_t length;
    binpatch::DetectExecutableType(file.data(), file.length(), &type, &length);
    std::unique_ptr<binpatch::EncodedProgram> encoded;
    const int status = binpatch::EncodeExecutable(file.data(), file.length(), &encoded);
    if (status != binpatch::Transform_Ok) {
        std::fprintf(stderr, "binpatch: roundtrip failed: %s (status %d)\n", StatusText(status), status);
        return kExitFailure;
    }
    binpatch::ByteSink linear;
    if (!binpatch::WriteEncodedProgram(*encoded, &linear)) {
        std::fprintf(stderr, "binpatch: roundtrip failed: could not write the encoded program\n");
        return kExitFailure;
    }
    // The encoded program is freed before the read-back, so the two programs are never held at
    // once.
    encoded.reset();
    binpatch::EncodedProgram read;
    binpatch::ByteSink assembled;
    if (!binpatch::ReadEncodedProgram(linear.Buffer(), linear.Length(), &read)) {
        std::fprintf(stderr, "binpatch: roundtrip failed: could not read the encoded program back\n");
        return kExitFailure;
    }
    if (!read.AssembleTo(&assembled)) {
        std::fprintf(stderr, "binpatch: roundtrip failed: could not assemble\n");
        return kExitFailure;
    }
    // The program covers the executable as far as its headers declare it; bytes after that
    // (signatures, appended data) are not part of it.
    const std::uint8_t* original = file.data();
    const std::uint32_t common = assembled.Length() < length ? assembled.Length() : length;
    // Declared bytes the assembly lacks count as differing, and so do assembled bytes past the
    // declared length. Since common is the smaller length, at most one of these terms is nonzero.
    std::uint64_t differing = common > length ? 0 : std::uint64_t(length) - common;
    differing += assembled.Length() - common;
    std::int64_t first = -1;
    for (std::uint32_t i = 0; i < common; ++i) {
        if (assembled.Buffer()[i] != original[i]) {
            if (first < 0)
                first = i;
            ++differing;
        }
    }
    // With no mismatch inside common, the first difference is where the shorter side ends.
    // Declared 1000 and assembled 990, all equal, gives 10 differing bytes, the first at offset
    // 990.
    if (first < 0 && differing > 0)
        first = common;
    if (differing == 0) {
        // Besides the type and declared length, the line shows the file's size and the size of the
        // linear encoded form.
        std::printf("exact %s length %u file %u encoded %u\n", binpatch::ExecutableTypeName(type), length,
                    file.length(), linear.Length());
        return kExitSuccess;
    }
    std::printf("differ: %llu bytes differ, first at offset %lld (%s length %u, assembled %u)\n",
                static_cast<unsigned long long>(differing), static_cast<long long>(first),
                binpatch::ExecutableTypeName(type), length, assembled.Length());
    return kExitFailure;
}
