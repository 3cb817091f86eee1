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

namespace binpatch {

namespace {

// Checks the disassembled form as far as this engine reads it; assembling encoded programs is
// not available, so such a container cannot be unpacked.
bool UnpackDisassembled(ByteSource* body)
{
    ByteSink decoded;
    if (!ReadLzma2Block(body, &decoded)) {
        CASTLOG_ERROR << "could not decompress file";
        return false;
    }
    ByteSourceSet set;
    if (!set.Init(decoded.Buffer(), decoded.Length())) {
        CASTLOG_ERROR << "could not init dif_and_dis set";
        return false;
    }
    if (set.Count() < 2) {
        CASTLOG_ERROR << "dis_and_diff too small";
        return false;
    }
    ByteSourceSet program;
    if (!program.Init(*set.stream(0))) {
        CASTLOG_ERROR << "could not init program_source set";
        return false;
    }
    CASTLOG_ERROR << "could not read encoded program";
    return false;
}

bool IsEmptyRegularFile(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

} // namespace

bool UnpackContainer(const char* containerPath, const char* targetPath)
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
    ByteSink output;
    if (directive == Preprocessing_Compressed) {
        if (!ReadLzma2Block(&source, &output)) {
            CASTLOG_ERROR << "could not decompress file";
            return false;
        }
    } else if (directive == Preprocessing_DisassembledAndDiffed) {
        return UnpackDisassembled(&source);
    } else {
        CASTLOG_ERROR << "Unknown preprocessing dirrective";
        return false;
    }
    if (Checksum32(output.Buffer(), output.Length()) != checksum) {
        CASTLOG_ERROR << "crc mismatch";
        return false;
    }
    if (!WriteWholeFile(targetPath, output.Buffer(), output.Length())) {
        CASTLOG_ERROR << "could not write output file";
        return false;
    }
    return true;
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
