#include "exe/programtransform.h"

#include "exe/executabledetection.h"
#include "exe/labelledprogram.h"
#include "lzma2/streamset.h"

namespace binpatch {

int EncodeExecutable(const std::uint8_t* data, std::size_t length, std::unique_ptr<EncodedProgram>* program)
{
    program->reset();
    std::unique_ptr<LabelledProgram> labelled;
    const int status = ParseDetectedExecutable(data, length, &labelled);
    if (status != Status_Ok)
        return status;
    if (!labelled->TrimLabels())
        return Transform_TrimFailed;
    *program = labelled->EncodeAndRelease();
    return *program ? Transform_Ok : Transform_EncodeFailed;
}

bool WriteEncodedProgram(const EncodedProgram& program, ByteSink* linear)
{
    ByteSinkSet streams;
    return program.WriteTo(&streams) && streams.CopyTo(linear);
}

bool ReadEncodedProgram(const std::uint8_t* data, std::size_t length, EncodedProgram* program,
                        const ProgramLimits& limits)
{
    ByteSourceSet streams;
    return streams.Init(data, length) && program->ReadFrom(&streams, limits);
}

} // namespace binpatch
