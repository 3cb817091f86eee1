/*
 * Helpers shared by the engine's tests. They cover a temporary directory removed with its
 * contents, whole-file reads and writes, shell commands with quoted arguments, and data from a
 * seeded generator, either random or as edits of existing bytes. HighRatioBlock builds LZMA2
 * blocks that decode to far more bytes than they hold, by repeating one encoded chunk of zeros.
 * SucceedsWithin256MiB runs work in a forked child whose address space is capped.
 */
#include "testsupport.h"

#include "lzma2/lzma2block.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace binpatch_test {

TempDir::TempDir()
{
    // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer receives the
    // created path. On failure m_Path stays empty and the test is marked failed but goes on.
    std::string pattern = ::testing::TempDir() + "binpatch_test_XXXXXX";
    if (::mkdtemp(&pattern[0]))
        m_Path = pattern;
    EXPECT_FALSE(m_Path.empty()) << "cannot create a temporary directory";
}

TempDir::~TempDir()
{
    // The path is quoted so the shell cannot split it. An empty path means nothing was created, so
    // nothing is removed.
    if (!m_Path.empty())
        RunShell("rm -rf " + Quote(m_Path));
}

std::vector<std::string> TempDir::Entries() const
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(m_Path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir gives entries in no set order, so they are sorted to allow comparison. A directory
    // that cannot be opened yields an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

Bytes ReadFile(const std::string& path, bool* ok)
{
    std::ifstream in(path, std::ios::binary);
    // `ok` reports only whether the file opened; a missing file yields empty bytes.
    if (ok)
        *ok = static_cast<bool>(in);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int RunShell(const std::string& command)
{
    const int status = std::system(command.c_str());
    // -1 means either that system could not run a shell or that the child ended by a signal, which
    // keeps it apart from exit codes 0 to 255.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        // A quote cannot appear inside single quotes, so it is closed, an escaped quote is added,
        // and it is reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes VarUint32(std::uint32_t value)
{
    binpatch::ByteSink sink;
    EXPECT_TRUE(sink.WriteVarUint32(value));
    return SinkBytes(sink);
}

namespace {

// The raw LZMA2 data of a block made by the engine's encoder, without the end marker.
Bytes ChunksOf(const Bytes& data)
{
    binpatch::ByteSink sink;
    EXPECT_TRUE(binpatch::WriteLzma2Block(data.data(), data.size(), &sink));
    binpatch::ByteSource source(sink.Buffer(), sink.Length());
    std::uint8_t property;
    std::uint32_t size;
    // A block is a property byte, a variable-length size, the raw chunks and a zero end marker.
    // The first two are read off here and the marker is popped later, leaving chunks that can be
    // spliced into another block.
    EXPECT_TRUE(source.Read(&property, 1) && source.ReadVarUint32(&size));
    Bytes raw(source.Buffer(), source.Buffer() + source.Remaining());
    EXPECT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(), 0x00) << "end marker";
    raw.pop_back();
    return raw;
}

} // namespace

CraftedBlock HighRatioBlock(const Bytes& head, std::uint32_t zeroChunks, std::uint8_t property, bool damageTail)
{
    Bytes padded = head;
    // Pads to the next multiple of four and always adds at least one zero, so 5 bytes become 8 and
    // 8 become 12.
    padded.resize((head.size() / 4 + 1) * 4, 0x00);
    // Copies of the chunk decode like the original only at the same position modulo four (the
    // coder's position bits) and after a zero byte (its literal context).
    static const Bytes zeroChunk = [] {
        Bytes chunk = ChunksOf(Bytes(kZeroChunkSize, 0x00));
        EXPECT_GE(chunk.size(), 6u);
        // The chunk header holds the unpacked size minus one in 21 bits and the packed size minus
        // one in 16. A six-byte header plus the packed bytes must make up the whole output.
        const std::uint32_t unpacked = ((std::uint32_t(chunk[0] & 0x1F) << 16) | (chunk[1] << 8) | chunk[2]) + 1;
        const std::uint32_t packed = ((std::uint32_t(chunk[3]) << 8) | chunk[4]) + 1;
        EXPECT_TRUE(chunk[0] >= 0xE0 && unpacked == kZeroChunkSize && chunk.size() == 6 + packed)
            << "the encoder must put the zeros in one LZMA chunk";
        // State reset and properties, but no dictionary reset: the copy can follow any data.
        chunk[0] = static_cast<std::uint8_t>(0xC0 | (chunk[0] & 0x1F));
        return chunk;
    }();
    CraftedBlock crafted;
    // The total is computed in 64 bits, so many zero chunks cannot wrap before it is checked and
    // narrowed to the 32-bit size.
    const std::uint64_t size = padded.size() + std::uint64_t(zeroChunks) * kZeroChunkSize;
    EXPECT_LE(size, 0xFFFFFFFEu);
    crafted.size = static_cast<std::uint32_t>(size);
    const Bytes headChunks = ChunksOf(padded);
    crafted.block = Concat(Bytes{property}, VarUint32(crafted.size));
    crafted.block.reserve(crafted.block.size() + headChunks.size() + std::size_t(zeroChunks) * zeroChunk.size() + 1);
    crafted.block.insert(crafted.block.end(), headChunks.begin(), headChunks.end());
    for (std::uint32_t i = 0; i < zeroChunks; ++i)
        crafted.block.insert(crafted.block.end(), zeroChunk.begin(), zeroChunk.end());
    // The end marker is not yet appended, so the flipped byte lies inside the last zero chunk,
    // leaving the head and the earlier copies intact.
    if (damageTail && zeroChunks > 0)
        crafted.block[crafted.block.size() - zeroChunk.size() / 2] ^= 0x5A;
    crafted.block.push_back(0x00);
    return crafted;
}

Bytes RandomBytes(std::mt19937* random, std::size_t length)
{
    Bytes bytes(length);
    for (std::uint8_t& b : bytes)
        b = static_cast<std::uint8_t>((*random)());
    return bytes;
}

Bytes Mutate(std::mt19937* random, const Bytes& old)
{
    Bytes result = old;
    // Makes one to forty edits of 1 to 300 bytes each, at a position inside the current length.
    // Deletions and copies are clipped at the end, and empty input takes position 0.
    const int edits = 1 + static_cast<int>((*random)() % 40);
    for (int e = 0; e < edits; ++e) {
        const std::size_t at = result.empty() ? 0 : (*random)() % result.size();
        const std::size_t length = 1 + (*random)() % 300;
        switch ((*random)() % 4) {
        case 0: // changed bytes, as when addresses shift
            // Steps 1 to 8 bytes at a time and adds 1 to 7, which always changes the byte modulo
            // 256.
            for (std::size_t i = at; i < std::min(result.size(), at + length); i += 1 + (*random)() % 8)
                result[i] = static_cast<std::uint8_t>(result[i] + 1 + (*random)() % 7);
            break;
        case 1: { // inserted bytes
            const Bytes inserted = RandomBytes(random, length);
            result.insert(result.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
            break;
        }
        case 2: // deleted bytes
            result.erase(result.begin() + static_cast<std::ptrdiff_t>(at),
                         result.begin() + static_cast<std::ptrdiff_t>(std::min(result.size(), at + length)));
            break;
        default: { // a block copied from elsewhere
            if (result.empty())
                break;
            const std::size_t from = (*random)() % result.size();
            const Bytes block(result.begin() + static_cast<std::ptrdiff_t>(from),
                              result.begin() + static_cast<std::ptrdiff_t>(std::min(result.size(), from + length)));
            result.insert(result.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
            break;
        }
        }
    }
    return result;
}

namespace {

// The address space the process uses now.
std::uint64_t AddressSpaceInUse()
{
    unsigned long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        // The first field of statm is the total program size in pages. An unreadable file counts
        // as 0, which makes the limit 256 MiB in total.
        if (std::fscanf(statm, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    return std::uint64_t(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace

// Runs `work` in a child process that may take no more than 256 MiB of address space beyond what
// it starts with; true when the child ran to its end and `work` returned true.
bool SucceedsWithin256MiB(const std::function<bool()>& work)
{
    // The limit is taken before fork, and the child starts with the parent's address space, so the
    // allowance covers only what the work adds.
    const std::uint64_t limit = AddressSpaceInUse() + (std::uint64_t(256) << 20);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit bound = {limit, limit};
        ::_exit(::setrlimit(RLIMIT_AS, &bound) == 0 && work() ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a child killed by a signal, or a nonzero exit all give false.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace binpatch_test
