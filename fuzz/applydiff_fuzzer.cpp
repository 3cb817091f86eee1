#include "diff/diff.h"
#include "io/bytesink.h"
#include "io/bytesource.h"

#include <cstddef>
#include <cstdint>

// Input: one flag byte (bit 0: expect a header; bit 1: expect the new size to be the length of
// the input), one byte giving the old data's share of the rest in 256ths, then the old data
// followed by the diff.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const bool header = data[0] & 1;
    const std::size_t rest = size - 2;
    const std::size_t oldLength = rest * data[1] / 256;
    const binpatch::ByteSource old(data + 2, oldLength);
    binpatch::ByteSource diff(data + 2 + oldLength, rest - oldLength);
    binpatch::ByteSink output;
    const std::int64_t expected = (data[0] & 2) ? static_cast<std::int64_t>(size) : binpatch::kUnknownSize;
    binpatch::ApplyDiff(old, &diff, &output, header, expected);
    return 0;
}
