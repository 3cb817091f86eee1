#include "container/container.h"

#include "container/preprocessedcontainer.h"
#include "io/bytesink.h"
#include "io/bytesource.h"
#include "io/checksum.h"
#include "io/mappedfile.h"
#include "io/secondthread.h"
#include "io/wholefile.h"
#include "log.h"
#include "lzma2/lzma2block.h"
#include "lzma2/lzma2runs.h"
#include "lzma2/streamset.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>

namespace binpatch {

namespace {

// The disassembled form is rebuilt in memory, its programs assembled and its diff applied, before
// anything is written.
bool UnpackDisassembled(const ByteSource& body, std::uint32_t checksum, const char* targetPath,
                        std::int64_t expectedSize)
{
    ByteSource block = body;
    ByteSink output;
    if (!UnpackPreprocessedBody(&block, &output, expectedSize))
        return false;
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

// Decodes the plain form piece by piece into a replacement of the target, so that the file is
// never held in memory twice; the target is replaced only after the checksum matched.
bool UnpackCompressed(const ByteSource& body, std::uint32_t checksum, const char* targetPath, std::int64_t expectedSize,
                      std::uint64_t maxSize)
{
    Lzma2BlockReader reader;
    if (!reader.Open(body)) {
        CASTLOG_ERROR << "could not decompress file";
        return false;
    }
    if ((expectedSize >= 0 && reader.Remaining() != expectedSize) || reader.Remaining() > maxSize) {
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

constexpr std::uint64_t kNoBound = ~std::uint64_t(0);

bool Unpack(const char* containerPath, const char* targetPath, std::int64_t expectedSize, std::uint64_t maxSize)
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
        return UnpackCompressed(source, checksum, targetPath, expectedSize, maxSize);
    if (directive == Preprocessing_DisassembledAndDiffed && maxSize == kNoBound)
        return UnpackDisassembled(source, checksum, targetPath, expectedSize);
    CASTLOG_ERROR << "Unknown preprocessing dirrective";
    return false;
}

} // namespace

bool UnpackContainer(const char* containerPath, const char* targetPath, std::int64_t expectedSize)
{
    return Unpack(containerPath, targetPath, expectedSize, kNoBound);
}

bool UnpackContainerAtMost(const char* containerPath, const char* targetPath, std::uint64_t maxSize)
{
    return Unpack(containerPath, targetPath, kUnknownSize, maxSize);
}

namespace {

bool WriteHeader(ByteSink* container, std::uint32_t checksum, std::uint32_t directive)
{
    if (!container->WriteVarUint32(kContainerMagic)) {
        CASTLOG_ERROR << "could not write magic";
        return false;
    }
    if (!container->WriteVarUint32(checksum)) {
        CASTLOG_ERROR << "could not write crc";
        return false;
    }
    if (!container->WriteVarUint32(directive)) {
        CASTLOG_ERROR << "could not write preprocess directive";
        return false;
    }
    return true;
}

bool PackPlain(const ByteSource& source, std::uint32_t checksum, ByteSink* container)
{
    if (!WriteHeader(container, checksum, Preprocessing_Compressed))
        return false;
    const std::vector<Lzma2Run> runs = CutLongRuns({{source.Remaining(), Lzma2Profile::Default}}, kContainerRunPart);
    if (!WriteLzma2BlockOfRuns(source.Buffer(), runs, container)) {
        CASTLOG_ERROR << "could not compress file";
        return false;
    }
    return true;
}

// The stream set of the disassembled form, or false (logged) when the file has no executable
// part or one of them cannot be transformed.
bool MakePreprocessed(const ByteSource& source, ByteSink* linear)
{
    const std::vector<ContainerPart> parts = FindContainerParts(source.Buffer(), source.Remaining());
    if (parts.empty())
        return false;
    if (!MakePreprocessedSet(source.Buffer(), source.Remaining(), parts, linear)) {
        CASTLOG_WARNING << "falling back to default compression";
        return false;
    }
    return true;
}

bool PackPreprocessed(const ByteSink& linear, std::uint32_t checksum, ByteSink* container)
{
    ByteSink block;
    return EncodePreprocessedSet(linear, &block)
        && WriteHeader(container, checksum, Preprocessing_DisassembledAndDiffed) && container->Append(&block);
}

std::uint64_t QuickSize(const std::uint8_t* data, std::size_t length)
{
    ByteSink block;
    return WriteLzma2Block(data, length, &block, Lzma2Profile::Quick) ? block.Length() : UINT64_MAX;
}

// The forms of a file longer than this are estimated from stretches of 1 MiB, one every 8 MiB: an
// estimate of the whole forms is work that the full encoding, which takes both threads, waits for.
// Both forms are sampled alike, so that neither is favoured.
constexpr std::size_t kEstimateStretch = std::size_t(1) << 20;
constexpr std::size_t kSampledFile = 2 * kContainerRunPart;

// The quick size of the form, or of its stretches scaled up to its length.
std::uint64_t EstimatedSize(const std::uint8_t* data, std::size_t length, bool sampled)
{
    if (!sampled)
        return QuickSize(data, length);
    std::uint64_t taken = 0, estimate = 0;
    for (std::size_t at = 0; at < length; at += 8 * kEstimateStretch) {
        const std::size_t n = std::min(kEstimateStretch, length - at);
        const std::uint64_t size = QuickSize(data + at, n);
        if (size == UINT64_MAX)
            return UINT64_MAX;
        taken += n;
        estimate += size;
    }
    return taken == 0 ? 0 : static_cast<std::uint64_t>(static_cast<double>(estimate) * length / taken);
}

// Forms whose quick estimates differ by less than this are both encoded in full. The disassembled
// form of an executable is 2 to 6% smaller; a wider band had nearly every one encoded twice, and
// none of the corpus's choices changed when it was narrowed to this.
constexpr double kCloseEstimates = 0.01;

// Which forms to encode in full: a quick encoding of both (a small part of the full encoding's
// time) rules out the one that is clearly larger, so that only one full encoding is paid.
bool ChooseForms(const ByteSource& source, const ByteSink& linear, bool* plain, bool* preprocessed)
{
    std::uint64_t plainSize = 0, preprocessedSize = 0;
    const bool sampled = source.Remaining() > kSampledFile;
    auto estimatePlain = [&] {
        plainSize = EstimatedSize(source.Buffer(), source.Remaining(), sampled);
        return true;
    };
    auto estimatePreprocessed = [&] {
        preprocessedSize = EstimatedSize(linear.Buffer(), linear.Length(), sampled);
        return true;
    };
    if (LogIfBroke(RunBeside(estimatePreprocessed, estimatePlain), "estimating the container's forms"))
        return false;
    const double plainEstimate = static_cast<double>(plainSize);
    const double preprocessedEstimate = static_cast<double>(preprocessedSize);
    *plain = !(preprocessedEstimate < plainEstimate * (1 - kCloseEstimates));
    *preprocessed = !(plainEstimate < preprocessedEstimate * (1 - kCloseEstimates));
    return true;
}

bool Pack(const char* sourcePath, const char* containerPath, bool preprocess)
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
    // The disassembled form is kept only when it is smaller than the plain one; readers take both.
    ByteSink linear;
    const bool transformed = preprocess && MakePreprocessed(source, &linear);
    bool plain = true, disassembled = transformed;
    if (transformed && !ChooseForms(source, linear, &plain, &disassembled))
        return false;
    // The disassembled form holds the file's bytes: the file's pages need not count beside its
    // encoder's memory. The plain form reads them again from the page cache.
    file.ReleasePages();
    ByteSink container;
    if (disassembled && !PackPreprocessed(linear, checksum, &container)) {
        container.Release();
        plain = true;
    }
    linear.Release();
    if (plain) {
        ByteSink plainContainer;
        if (!PackPlain(source, checksum, &plainContainer))
            return false;
        if (container.Length() == 0 || plainContainer.Length() <= container.Length())
            container = std::move(plainContainer);
    }
    if (!WriteWholeFile(containerPath, container.Buffer(), container.Length())) {
        CASTLOG_ERROR << "could not write output file";
        return false;
    }
    return true;
}

} // namespace

bool PackContainer(const char* sourcePath, const char* containerPath, bool preprocess)
{
    auto pack = [&] { return Pack(sourcePath, containerPath, preprocess); };
    return RunHere(pack, "packing the container");
}

} // namespace binpatch
