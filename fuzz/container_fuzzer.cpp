#include "container/container.h"
#include "io/bytesink.h"
#include "io/bytesource.h"
#include "lzma2/lzma2block.h"
#include "lzma2/streamset.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

std::string s_Scratch;

void RemoveScratchDirectory()
{
    ::unlink((s_Scratch + "/container").c_str());
    ::rmdir(s_Scratch.c_str());
}

// A directory of its own for the run, removed when the fuzzer exits.
std::string ScratchDirectory()
{
    std::string pattern = "/tmp/binpatch_fuzz_XXXXXX";
    if (!::mkdtemp(&pattern[0]))
        return "/tmp";
    s_Scratch = pattern;
    std::atexit(RemoveScratchDirectory);
    return pattern;
}

} // namespace

// The container reader on a file holding the input, and the parsers it builds on directly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string directory = ScratchDirectory();
    const std::string container = directory + "/container";
    const std::string target = directory + "/target";
    if (std::FILE* file = std::fopen(container.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
        binpatch::UnpackContainer(container.c_str(), target.c_str());
        ::unlink(target.c_str());
    }

    binpatch::ByteSource source(data, size);
    binpatch::ByteSink sink;
    binpatch::ReadLzma2Block(&source, &sink);

    binpatch::ByteSourceSet set, inner;
    if (set.Init(data, size)) {
        while (set.ReadSet(&inner)) {
        }
    }
    return 0;
}
