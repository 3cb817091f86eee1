#include "ensemble/ensemblepatch.h"
#include "io/bytesink.h"
#include "io/bytesource.h"
#include "io/checksum.h"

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

// A valid patch between two versions of a real executable; its body follows the header.
struct FixedPatch {
    binpatch::EnsembleHeader header;
    std::vector<std::uint8_t> body;
};

const FixedPatch& Patch()
{
    static const FixedPatch patch = [] {
        const std::vector<std::uint8_t> old = ReadFixture("xmlwf-i386_2.5.0-1+deb12u2");
        const std::vector<std::uint8_t> target = ReadFixture("xmlwf-i386_2.5.0-1+deb12u5");
        binpatch::ByteSink bytes;
        binpatch::GenerateEnsemblePatch(binpatch::ByteSource(old.data(), old.size()),
                                        binpatch::ByteSource(target.data(), target.size()), &bytes);
        binpatch::ByteSource source(bytes.Buffer(), bytes.Length());
        FixedPatch fixed;
        binpatch::ReadEnsembleHeader(&source, &fixed.header);
        fixed.body.assign(source.Buffer(), source.Buffer() + source.Remaining());
        return fixed;
    }();
    return patch;
}

} // namespace

// A fixed valid patch applied to mutated old files. The patch's source checksum is set to the
// input's, so that the elements of the mutated file are disassembled, transformed and corrected
// instead of the input being refused at once. Seeds: the old file (tests/data/binpatch).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const FixedPatch& fixed = Patch();
    binpatch::ByteSink patch;
    patch.WriteVarUint32(binpatch::kEnsembleMagic);
    patch.WriteVarUint32(binpatch::kEnsembleVersion);
    patch.WriteVarUint32(binpatch::Checksum32(data, size));
    patch.WriteVarUint32(fixed.header.targetChecksum);
    patch.WriteVarUint32(fixed.header.finalInputSize);
    patch.Append(fixed.body.data(), fixed.body.size());
    binpatch::ByteSource old(data, size);
    binpatch::ByteSource source(patch.Buffer(), patch.Length());
    binpatch::ByteSink output;
    binpatch::ApplyEnsemblePatchStreams(&old, &source, &output);
    return 0;
}
