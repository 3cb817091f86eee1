#include "container/preprocessedcontainer.h"
#include "exe/encodedprogram.h"
#include "exe/programtransform.h"
#include "io/bytesink.h"

#include <cstddef>
#include <cstdint>

// An encoded program read from an arbitrary stream set and assembled; and the same bytes as the
// decoded body of a disassembled container.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    binpatch::EncodedProgram program;
    if (binpatch::ReadEncodedProgram(data, size, &program)) {
        binpatch::ByteSink assembled;
        program.AssembleTo(&assembled);
    }
    binpatch::ByteSink output;
    binpatch::UnpackPreprocessedSet(data, size, &output);
    return 0;
}
