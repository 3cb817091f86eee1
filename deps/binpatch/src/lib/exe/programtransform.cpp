/*
 * Turns an executable into an encoded program, and moves encoded programs to and from the linear
 * form of stream sets. EncodeExecutable trims labels before encoding. WriteEncodedProgramSet works
 * out every outer stream's length before it writes anything, then interleaves the programs'
 * streams one stream index at a time.
 */
#include "exe/programtransform.h"

#include "exe/executabledetection.h"
#include "exe/labelledprogram.h"
#include "lzma2/streamset.h"

namespace binpatch {

int EncodeExecutable(const std::uint8_t* data, std::size_t length, std::unique_ptr<EncodedProgram>* program)
{
    // Reset first, so the output stays null on every failure.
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

bool WriteEncodedProgramSet(const std::vector<std::unique_ptr<EncodedProgram>>& programs, ByteSink* linear)
{
    constexpr std::size_t kInner = EncodedProgram::kStreams;
    static_assert(kInner <= kMaxStreams, "a program's set nests in a set");
    struct Nested {
        std::uint64_t lengths[kInner];
        std::uint32_t used;
    };
    std::vector<Nested> nested(programs.size());
    std::uint64_t outer[kMaxStreams] = {};
    for (std::size_t e = 0; e < programs.size(); ++e) {
        Nested& set = nested[e];
        set.used = 0;
        for (std::size_t i = 0; i < kInner; ++i) {
            set.lengths[i] = programs[e]->StreamLength(i);
            if (set.lengths[i] > ByteSink::kMaxSize)
                return false;
            // used is one past the last non-empty stream: lengths {10, 0, 5, 0, ...} give 3, so
            // trailing empty streams are left out and the inner empty one is kept.
            if (set.lengths[i] != 0)
                set.used = static_cast<std::uint32_t>(i + 1);
        }
        // Stream 0 carries the nested set's own lengths before its first stream.
        outer[0] += VarUint32Length(set.used);
        for (std::uint32_t i = 0; i < set.used; ++i) {
            outer[0] += VarUint32Length(static_cast<std::uint32_t>(set.lengths[i]));
            outer[i] += set.lengths[i];
        }
    }
    // The outer set's size: magic, stream count, then each stream's varint length and bytes, kept
    // within the sink's limit so it can be reserved once.
    std::uint64_t total = VarUint32Length(kStreamSetMagic) + VarUint32Length(kMaxStreams);
    for (std::uint64_t length : outer) {
        if (length > ByteSink::kMaxSize)
            return false;
        total += VarUint32Length(static_cast<std::uint32_t>(length)) + length;
    }
    const std::uint64_t end = linear->Length() + total;
    if (end > ByteSink::kMaxSize || !linear->Reserve(static_cast<std::size_t>(end)))
        return false;
    if (!linear->WriteVarUint32(kStreamSetMagic) || !linear->WriteVarUint32(kMaxStreams))
        return false;
    for (std::uint64_t length : outer) {
        if (!linear->WriteVarUint32(static_cast<std::uint32_t>(length)))
            return false;
    }
    // Outer stream i holds each program's stream i in turn; in stream 0 each program's used count
    // and lengths come just before its stream.
    for (std::size_t i = 0; i < kMaxStreams; ++i) {
        for (std::size_t e = 0; e < programs.size(); ++e) {
            const Nested& set = nested[e];
            if (i == 0) {
                if (!linear->WriteVarUint32(set.used))
                    return false;
                for (std::uint32_t k = 0; k < set.used; ++k) {
                    if (!linear->WriteVarUint32(static_cast<std::uint32_t>(set.lengths[k])))
                        return false;
                }
            }
            if (i < set.used && !programs[e]->WriteStream(i, linear))
                return false;
        }
    }
    // Checks that the bytes written match the size computed in advance.
    return linear->Length() == end;
}

bool ReadEncodedProgram(const std::uint8_t* data, std::size_t length, EncodedProgram* program,
                        const ProgramLimits& limits)
{
    ByteSourceSet streams;
    return streams.Init(data, length) && program->ReadFrom(&streams, limits);
}

} // namespace binpatch
