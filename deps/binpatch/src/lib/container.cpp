#include "container.h"

#include "bytesink.h"
#include "bytesource.h"
#include "checksum.h"
#include "log.h"
#include "lzma2block.h"
#include "mappedfile.h"
#include "streamset.h"
#include "wholefile.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>

namespace binpatch {

namespace {

// The stream lengths of a set, from the header of its linear form.
struct SetHeader {
    std::uint32_t count = 0;
    std::uint32_t lengths[kMaxStreams];
};

// Decodes the header of the set whose linear form is the next `length` bytes of the block, and
// leaves the streams' contents in the block. Fails, as parsing the whole set would, unless the
// magic matches, the count is at most ten and the lengths add up to exactly the rest.
bool DecodeSetHeader(Lzma2BlockReader* block, std::uint32_t length, SetHeader* header)
{
    const std::uint32_t start = block->Remaining();
    std::uint32_t magic;
    if (length > start || !block->ReadVarUint32(&magic) || magic != kStreamSetMagic)
        return false;
    if (!block->ReadVarUint32(&header->count) || header->count > kMaxStreams)
        return false;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < header->count; ++i) {
        if (!block->ReadVarUint32(&header->lengths[i]))
            return false;
        total += header->lengths[i];
    }
    return total + (start - block->Remaining()) == length;
}

// Checks the disassembled form as far as this engine reads it; assembling encoded programs is
// not available, so such a container cannot be unpacked. The body is decoded as it is read, so
// a body that is no set of programs and a diff is refused before the rest of it is decoded.
bool UnpackDisassembled(const ByteSource& body)
{
    Lzma2BlockReader reader;
    if (!reader.Open(body)) {
        CASTLOG_ERROR << "could not decompress file";
        return false;
    }
    SetHeader parts;
    if (!DecodeSetHeader(&reader, reader.Remaining(), &parts)) {
        CASTLOG_ERROR << "could not init dif_and_dis set";
        return false;
    }
    if (parts.count < 2) {
        CASTLOG_ERROR << "dis_and_diff too small";
        return false;
    }
    SetHeader program;
    if (!DecodeSetHeader(&reader, parts.lengths[0], &program)) {
        CASTLOG_ERROR << "could not init program_source set";
        return false;
    }
    CASTLOG_ERROR << "could not read encoded program";
    return false;
}

// Decodes the plain form piece by piece into a replacement of the target, so that the file is
// never held in memory twice; the target is replaced only after the checksum matched.
bool UnpackCompressed(const ByteSource& body, std::uint32_t checksum, const char* targetPath, std::int64_t expectedSize)
{
    Lzma2BlockReader reader;
    if (!reader.Open(body)) {
        CASTLOG_ERROR << "could not decompress file";
        return false;
    }
    if (expectedSize >= 0 && reader.Remaining() != expectedSize) {
        CASTLOG_ERROR << "unexpected unpacked size " << reader.Remaining();
        return false;
    }
    ReplacementFile target;
    if (!target.Open(targetPath)) {
        CASTLOG_ERROR << "could not write output file";
        return false;
    }
    constexpr std::size_t kPiece = 1 << 16;
    std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[kPiece]);
    if (!piece) {
        CASTLOG_ERROR << "could not decompress file";
        return false;
    }
    std::uint32_t crc = 0;
    while (reader.Remaining() > 0) {
        const std::size_t n = std::min<std::size_t>(kPiece, reader.Remaining());
        if (!reader.Read(piece.get(), n)) {
            CASTLOG_ERROR << "could not decompress file";
            return false;
        }
        crc = Checksum32Update(crc, piece.get(), n);
        if (!target.Write(piece.get(), n)) {
            CASTLOG_ERROR << "could not write output file";
            return false;
        }
    }
    if (!reader.Finish()) {
        CASTLOG_ERROR << "could not decompress file";
        return false;
    }
    if (Checksum32Final(crc) != checksum) {
        CASTLOG_ERROR << "crc mismatch";
        return false;
    }
    if (!target.Commit()) {
        CASTLOG_ERROR << "could not write output file";
        return false;
    }
    return true;
}

bool IsEmptyRegularFile(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

} // namespace

bool UnpackContainer(const char* containerPath, const char* targetPath, std::int64_t expectedSize)
{
    MappedFile file;
    if (!file.Open(containerPath)) {
        CASTLOG_ERROR << "could not open lzma file";
        return false;
    }
    ByteSource source(file.data(), file.length());
    std::uint32_t magic, checksum, directive;
    if (!source.ReadVarUint32(&magic) || !source.ReadVarUint32(&checksum) || !source.ReadVarUint32(&directive)) {
        CASTLOG_ERROR << "could not read lzma header";
        return false;
    }
    if (magic != kContainerMagic) {
        CASTLOG_ERROR << "not lzma file";
        return false;
    }
    if (directive == Preprocessing_Compressed)
        return UnpackCompressed(source, checksum, targetPath, expectedSize);
    if (directive == Preprocessing_DisassembledAndDiffed)
        return UnpackDisassembled(source);
    CASTLOG_ERROR << "Unknown preprocessing dirrective";
    return false;
}

bool PackContainer(const char* sourcePath, const char* containerPath, bool preprocess)
{
    MappedFile file;
    const bool mapped = file.Open(sourcePath);
    // An empty file cannot be mapped but is a file all the same: it packs to an empty block.
    if (!mapped && !IsEmptyRegularFile(sourcePath)) {
        CASTLOG_ERROR << "could not open file";
        return false;
    }
    const ByteSource source(file.data(), file.length());
    const std::uint32_t checksum = Checksum32(source.Buffer(), source.Remaining());
    // No disassembler recognises an executable yet, so every file takes the plain form, as an
    // unrecognised file does.
    (void)preprocess;
    ByteSink container;
    if (!container.WriteVarUint32(kContainerMagic)) {
        CASTLOG_ERROR << "could not write magic";
        return false;
    }
    if (!container.WriteVarUint32(checksum)) {
        CASTLOG_ERROR << "could not write crc";
        return false;
    }
    if (!container.WriteVarUint32(Preprocessing_Compressed)) {
        CASTLOG_ERROR << "could not write preprocess directive";
        return false;
    }
    if (!WriteLzma2Block(source, &container)) {
        CASTLOG_ERROR << "could not compress file";
        return false;
    }
    if (!WriteWholeFile(containerPath, container.Buffer(), container.Length())) {
        CASTLOG_ERROR << "could not write output file";
        return false;
    }
    return true;
}

} // namespace binpatch
