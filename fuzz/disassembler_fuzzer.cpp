#include "container/preprocessedcontainer.h"
#include "exe/encodedprogram.h"
#include "exe/executabledetection.h"
#include "exe/programtransform.h"
#include "io/bytesink.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Detection, disassembly, trimming and encoding of arbitrary bytes, then the stream form and
// assembly of the program they gave.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    binpatch::ExecutableType type;
    std::uint32_t length;
    binpatch::DetectExecutableType(data, size, &type, &length);
    binpatch::FindContainerParts(data, size);
    std::unique_ptr<binpatch::EncodedProgram> program;
    if (binpatch::EncodeExecutable(data, size, &program) != binpatch::Transform_Ok)
        return 0;
    binpatch::ByteSink linear, assembled;
    binpatch::EncodedProgram read;
    if (binpatch::WriteEncodedProgram(*program, &linear)
        && binpatch::ReadEncodedProgram(linear.Buffer(), linear.Length(), &read))
        read.AssembleTo(&assembled);
    return 0;
}
