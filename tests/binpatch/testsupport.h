#ifndef BINPATCH_TESTS_TESTSUPPORT_H
#define BINPATCH_TESTS_TESTSUPPORT_H

#include "io/bytesink.h"
#include "io/bytesource.h"
#include "log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace binpatch_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

inline Bytes SinkBytes(const binpatch::ByteSink& sink)
{
    return Bytes(sink.Buffer(), sink.Buffer() + sink.Length());
}

inline Bytes SourceBytes(const binpatch::ByteSource& source)
{
    return Bytes(source.Buffer(), source.Buffer() + source.Remaining());
}

inline binpatch::ByteSource SourceOf(const Bytes& bytes)
{
    return binpatch::ByteSource(bytes.data(), bytes.size());
}

// Records the engine's messages for the lifetime of the object.
class LogCapture : public castlog::LogBase {
public:
    void Write(const std::string& message, int level, const std::string&, const std::string&, const std::string&,
               const std::string&) override
    {
        if (level == castlog::LogLevel_ERROR)
            errors.push_back(message);
    }

    bool Logged(const std::string& prefix) const
    {
        for (const std::string& e : errors) {
            if (e.compare(0, prefix.size(), prefix) == 0)
                return true;
        }
        return false;
    }

    std::vector<std::string> errors;
};

// A directory of its own under the test temporary directory, removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string Path(const std::string& name) const { return m_Path + "/" + name; }
    const std::string& path() const { return m_Path; }
    std::vector<std::string> Entries() const;

private:
    std::string m_Path;
};

Bytes ReadFile(const std::string& path, bool* ok = nullptr);
void WriteFile(const std::string& path, const Bytes& bytes);
bool FileExists(const std::string& path);

// Runs a shell command; returns its exit status, or -1 when it did not exit normally.
int RunShell(const std::string& command);
// The shell-quoted form of a path.
std::string Quote(const std::string& text);

// A valid LZMA2 block (property byte, declared size, data) with a very high ratio: `head`, padded
// with zero bytes to a multiple of four (at least one zero), then `zeroChunks` times
// kZeroChunkSize zero bytes, each one copy of the same LZMA chunk that resets the coder state.
// About 300 bytes of block per 2 MB of data, built without encoding the data. With `damageTail`
// one byte inside the last chunk's compressed data is changed, so that only a decoder that
// reaches the end finds the block corrupt.
constexpr std::uint32_t kZeroChunkSize = 2000000;
struct CraftedBlock {
    Bytes block;
    std::uint32_t size = 0; // the declared, decoded size
};
CraftedBlock HighRatioBlock(const Bytes& head, std::uint32_t zeroChunks, std::uint8_t property, bool damageTail = false);

Bytes Concat(Bytes a, const Bytes& b);
Bytes VarUint32(std::uint32_t value);

Bytes RandomBytes(std::mt19937* random, std::size_t length);

// Runs `work` in a child process that may take no more than 256 MiB of address space beyond what
// it starts with; true when the child ran to its end and `work` returned true.
bool SucceedsWithin256MiB(const std::function<bool()>& work);
// A plausible newer version of `old`: changed bytes, insertions, deletions and moved blocks.
Bytes Mutate(std::mt19937* random, const Bytes& old);

} // namespace binpatch_test

#endif
