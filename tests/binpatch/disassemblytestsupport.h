#ifndef BINPATCH_TESTS_DISASSEMBLYTESTSUPPORT_H
#define BINPATCH_TESTS_DISASSEMBLYTESTSUPPORT_H

#include "exe/encodedprogram.h"
#include "exe/executabledetection.h"
#include "exe/programtransform.h"
#include "testsupport.h"

#include <memory>

namespace binpatch_test {

inline std::vector<std::uint32_t> Table(const binpatch::Uint32Vector& v)
{
    return std::vector<std::uint32_t>(v.begin(), v.end());
}

// The whole chain on one file: detection, disassembly, trimming, encoding, the stream form and
// assembly of what was read back.
struct Disassembly {
    int status = 0;
    binpatch::ExecutableType type = binpatch::EXE_UNKNOWN;
    std::uint32_t length = 0;
    std::unique_ptr<binpatch::EncodedProgram> program;
    bool assembled = false;
    Bytes output;

    // The assembly equals the file as far as its headers declare it.
    bool Exact(const Bytes& file) const
    {
        return assembled && output == Bytes(file.begin(), file.begin() + length);
    }
    std::size_t Count(std::uint32_t op) const
    {
        std::size_t n = 0;
        for (std::uint32_t o : program->ops())
            n += o == op;
        return n;
    }
};

inline Disassembly Disassemble(const Bytes& file)
{
    Disassembly d;
    binpatch::DetectExecutableType(file.data(), file.size(), &d.type, &d.length);
    d.status = binpatch::EncodeExecutable(file.data(), file.size(), &d.program);
    if (d.status != binpatch::Transform_Ok)
        return d;
    binpatch::ByteSink linear, out;
    binpatch::EncodedProgram read;
    d.assembled = binpatch::WriteEncodedProgram(*d.program, &linear)
                  && binpatch::ReadEncodedProgram(linear.Buffer(), linear.Length(), &read) && read.AssembleTo(&out);
    d.output = SinkBytes(out);
    return d;
}

// The failure reason a disassembler's header check gives, or "" when it accepts the file.
template <class T>
std::string HeaderFailure(const Bytes& file)
{
    T disassembler(file.data(), file.size());
    disassembler.CheckHeader();
    return disassembler.failure_reason() ? disassembler.failure_reason() : "";
}

} // namespace binpatch_test

#endif
