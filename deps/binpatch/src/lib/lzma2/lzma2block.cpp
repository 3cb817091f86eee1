#include "lzma2/lzma2block.h"

#include "log.h"

#include <lzma.h>

#include <algorithm>
#include <new>

namespace binpatch {

namespace {

constexpr std::uint32_t kSparseDiffDictionary = 1u << 18;
constexpr std::size_t kDeepSearchLength = std::size_t(512) << 10;
// The largest dictionary of the other settings, below preset 9's 64 MiB: on the largest library
// packed (58.8 MB) 64 MiB found nothing more, and each byte of dictionary costs the encoder
// about nine bytes of memory.
constexpr std::uint32_t kMaxDictionary = 48u << 20;

std::uint32_t DictionarySizeOfProperty(std::uint8_t property)
{
    return (2u | (property & 1u)) << (property / 2 + 11);
}

// The dictionary a block needs at most: it never reaches back further than it has produced.
std::uint32_t BoundedDictionary(std::uint8_t property, std::uint32_t declared)
{
    return std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, std::min(DictionarySizeOfProperty(property), declared));
}

// Like the LZMA SDK's own normalisation: a dictionary larger than the input buys nothing, so it
// is reduced to the smallest 2^n or 3 * 2^n (at least 4 KiB) that covers the input.
std::uint32_t EncoderDictionary(std::size_t length, std::uint32_t presetDictionary)
{
    for (std::uint64_t size = LZMA_DICT_SIZE_MIN; size < presetDictionary; size *= 2) {
        if (size >= length)
            return static_cast<std::uint32_t>(size);
        if (size * 3 / 2 >= length)
            return static_cast<std::uint32_t>(std::min<std::uint64_t>(size * 3 / 2, presetDictionary));
    }
    return presetDictionary;
}

void LogDecodeError(int code)
{
    CASTLOG_ERROR << "Error uncompressing data " << code;
}

// The property byte and the declared unpacked size that open every block.
bool ReadBlockHeader(ByteSource* block, std::uint8_t* property, std::uint32_t* declared)
{
    if (!block->Read(property, 1)) {
        CASTLOG_ERROR << "Error read LZMA2 properties";
        return false;
    }
    if (!block->ReadVarUint32(declared)) {
        CASTLOG_ERROR << "Error read LZMA2 unpack size";
        return false;
    }
    if (*property > kMaxLzma2DictionaryProperty) {
        LogDecodeError(LZMA_OPTIONS_ERROR);
        return false;
    }
    return true;
}

// Walks the chunk headers of raw LZMA2 data: its length up to and including the end marker, and
// the number of bytes its chunks declare.
bool WalkChunks(const ByteSource& data, std::size_t* length, std::uint64_t* unpacked)
{
    ByteSource cursor = data;
    *unpacked = 0;
    for (;;) {
        std::uint8_t control;
        if (!cursor.Read(&control, 1))
            return false;
        if (control == 0x00)
            break;
        std::uint8_t sizes[4];
        if (control == 0x01 || control == 0x02) {
            if (!cursor.Read(sizes, 2))
                return false;
            const std::uint32_t size = ((std::uint32_t(sizes[0]) << 8) | sizes[1]) + 1;
            if (!cursor.Skip(size))
                return false;
            *unpacked += size;
        } else if (control >= 0x80) {
            if (!cursor.Read(sizes, 4))
                return false;
            *unpacked += ((std::uint32_t(control & 0x1F) << 16) | (std::uint32_t(sizes[0]) << 8) | sizes[1]) + 1;
            const std::uint32_t packed = ((std::uint32_t(sizes[2]) << 8) | sizes[3]) + 1;
            if (control >= 0xC0 && !cursor.Skip(1))
                return false;
            if (!cursor.Skip(packed))
                return false;
        } else {
            return false;
        }
    }
    *length = data.Remaining() - cursor.Remaining();
    return true;
}

} // namespace

struct Lzma2BlockReader::Decoder {
    lzma_stream stream = LZMA_STREAM_INIT;
    ~Decoder() { lzma_end(&stream); }
};

Lzma2BlockReader::Lzma2BlockReader() = default;
Lzma2BlockReader::~Lzma2BlockReader() = default;

bool Lzma2BlockReader::Open(const ByteSource& source)
{
    m_Decoder.reset();
    m_Failed = true;
    ByteSource block = source;
    std::uint8_t property;
    if (!ReadBlockHeader(&block, &property, &m_Declared))
        return false;
    std::size_t dataLength;
    std::uint64_t unpacked;
    if (!WalkChunks(block, &dataLength, &unpacked) || unpacked != m_Declared) {
        LogDecodeError(LZMA_DATA_ERROR);
        return false;
    }
    m_BlockLength = source.Remaining() - block.Remaining() + dataLength;
    m_Produced = 0;
    m_Decoder.reset(new (std::nothrow) Decoder);
    if (!m_Decoder) {
        CASTLOG_ERROR << "unable to allocate sink space";
        return false;
    }
    lzma_options_lzma options;
    lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT);
    options.dict_size = BoundedDictionary(property, m_Declared);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret ret = lzma_raw_decoder(&m_Decoder->stream, filters);
    if (ret != LZMA_OK) {
        LogDecodeError(ret);
        return false;
    }
    m_Decoder->stream.next_in = block.Buffer();
    m_Decoder->stream.avail_in = dataLength;
    m_Failed = false;
    m_Ended = false;
    return true;
}

bool Lzma2BlockReader::Read(std::uint8_t* out, std::size_t n)
{
    if (m_Failed || n > Remaining())
        return false;
    lzma_stream& stream = m_Decoder->stream;
    stream.next_out = out;
    stream.avail_out = n;
    while (stream.avail_out > 0) {
        const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
        if (ret != LZMA_OK && !(ret == LZMA_STREAM_END && stream.avail_out == 0)) {
            LogDecodeError(ret == LZMA_STREAM_END ? LZMA_DATA_ERROR : ret);
            m_Failed = true;
            return false;
        }
        m_Ended = ret == LZMA_STREAM_END;
    }
    m_Produced += static_cast<std::uint32_t>(n);
    return true;
}

bool Lzma2BlockReader::Skip(std::uint64_t n)
{
    if (n > Remaining())
        return false;
    std::uint8_t scratch[1 << 14];
    while (n > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof(scratch), n));
        if (!Read(scratch, piece))
            return false;
        n -= piece;
    }
    return true;
}

bool Lzma2BlockReader::ReadVarUint32(std::uint32_t* out)
{
    std::uint8_t bytes[5];
    std::size_t n = 0;
    do {
        if (!Read(&bytes[n], 1))
            return false;
    } while ((bytes[n++] & 0x80) && n < sizeof(bytes));
    ByteSource source(bytes, n);
    return source.ReadVarUint32(out);
}

bool Lzma2BlockReader::Finish()
{
    if (!Skip(Remaining()) || m_Failed)
        return false;
    if (m_Ended)
        return true;
    // Nothing may follow the declared bytes but the end marker.
    std::uint8_t scratch[1];
    lzma_stream& stream = m_Decoder->stream;
    stream.next_out = scratch;
    stream.avail_out = sizeof(scratch);
    const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    if (ret != LZMA_STREAM_END || stream.avail_out != sizeof(scratch)) {
        LogDecodeError(ret == LZMA_STREAM_END ? LZMA_DATA_ERROR : ret);
        m_Failed = true;
        return false;
    }
    m_Ended = true;
    return true;
}

bool ReadLzma2Block(ByteSource* source, ByteSink* sink)
{
    Lzma2BlockReader reader;
    if (!reader.Open(*source))
        return false;
    if (reader.Remaining() > ByteSink::kMaxSize - sink->Length()) {
        CASTLOG_ERROR << "unable to allocate sink space";
        return false;
    }
    // The sink grows as data is really decoded: chunk headers can declare far more than a small
    // block's data gives, and reserving the declared size up front would let it claim gigabytes.
    constexpr std::size_t kPiece = std::size_t(1) << 20;
    while (reader.Remaining() > 0) {
        const std::size_t n = std::min<std::size_t>(kPiece, reader.Remaining());
        if (sink->Spare() < n) {
            const std::uint64_t length = sink->Length();
            const std::uint64_t wanted
                = std::min<std::uint64_t>(std::max<std::uint64_t>(2 * length, length + n), ByteSink::kMaxSize);
            if (!sink->Reserve(static_cast<std::size_t>(wanted)) || sink->Spare() < n) {
                CASTLOG_ERROR << "unable to allocate sink space";
                return false;
            }
        }
        if (!reader.Read(sink->Tail(), n))
            return false;
        sink->Extend(static_cast<std::uint32_t>(n));
    }
    return reader.Finish() && source->Skip(reader.BlockLength());
}

bool WriteLzma2Block(const ByteSource& source, ByteSink* sink)
{
    return WriteLzma2Block(source.Buffer(), source.Remaining(), sink);
}

bool WriteLzma2Block(const std::uint8_t* data, std::size_t length, ByteSink* sink, Lzma2Profile profile,
                     std::size_t regionLength)
{
    if (length > UINT32_MAX)
        return false;
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, profile == Lzma2Profile::Quick ? 1 : 9)) {
        CASTLOG_ERROR << "Error Lzma2Enc_SetProps";
        return false;
    }
    options.dict_size = std::min(options.dict_size, kMaxDictionary);
    if (profile == Lzma2Profile::SparseDiff) {
        options.dict_size = kSparseDiffDictionary;
        options.nice_len = 273;
        // Two-byte hashing finds the same matches in such data with less memory.
        options.mf = LZMA_MF_BT2;
        // A deeper search than the preset's finds the long runs of zeros around changed bytes:
        // 0.2 to 2% smaller on large regions at the same speed, but larger on small ones. A
        // region cut in parts for the threads keeps the depth of the whole.
        if (std::max(length, regionLength) >= kDeepSearchLength)
            options.depth = 512;
    }
    options.dict_size = EncoderDictionary(length, options.dict_size);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint8_t property;
    if (lzma_properties_encode(filters, &property) != LZMA_OK) {
        CASTLOG_ERROR << "Error Lzma2Enc_SetProps";
        return false;
    }
    lzma_stream stream = LZMA_STREAM_INIT;
    const lzma_ret created = lzma_raw_encoder(&stream, filters);
    if (created != LZMA_OK) {
        // Out of memory is a failure of this call, not a reason to end the process.
        CASTLOG_ERROR << (created == LZMA_MEM_ERROR ? "out of memory for the LZMA2 encoder"
                                                    : "Error Lzma2Enc_SetProps");
        return false;
    }
    const std::uint32_t start = sink->Length();
    bool ok = sink->Append(&property, 1) && sink->WriteVarUint32(static_cast<std::uint32_t>(length));
    // Compressed data is rarely larger than a quarter of the input; the sink doubles past that.
    ok = ok
         && sink->Reserve(
             std::min<std::uint64_t>(ByteSink::kMaxSize, std::uint64_t(sink->Length()) + length / 4 + 4096));
    stream.next_in = data;
    stream.avail_in = length;
    while (ok) {
        if (sink->Spare() == 0
            && !sink->Reserve(std::min<std::uint64_t>(ByteSink::kMaxSize, std::uint64_t(sink->Capacity()) * 2))) {
            ok = false;
            break;
        }
        stream.next_out = sink->Tail();
        stream.avail_out = sink->Spare();
        const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
        sink->Extend(static_cast<std::uint32_t>(sink->Spare() - stream.avail_out));
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK)
            ok = false;
    }
    lzma_end(&stream);
    if (!ok) {
        CASTLOG_ERROR << "Error Lzma2Enc_Encode";
        sink->Truncate(start);
    }
    return ok;
}

} // namespace binpatch
