#include "ensemble/ensemblepatch.h"
#include "io/bytesink.h"
#include "io/bytesource.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <iterator>
#include <vector>

namespace {

std::vector<std::uint8_t> ReadFixture(const char* name)
{
    std::ifstream file(std::string(BINPATCH_TEST_DATA) + "/" + name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The old file every input is a patch for.
const std::vector<std::uint8_t>& OldFile()
{
    static const std::vector<std::uint8_t> old = ReadFixture("xmlwf-i386_2.5.0-1+deb12u2");
    return old;
}

} // namespace

// Arbitrary patch bytes applied to a fixed old executable. Seeds: patches that `binpatch gen`
// makes from this old file (fuzz/seeds/ensemblepatch).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    binpatch::ByteSource old(OldFile().data(), OldFile().size());
    binpatch::ByteSource patch(data, size);
    binpatch::ByteSink output;
    binpatch::ApplyEnsemblePatchStreams(&old, &patch, &output);
    return 0;
}
