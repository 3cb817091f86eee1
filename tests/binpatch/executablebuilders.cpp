/*
 * Turns the test's ElfImage, PeImage and MachoImage descriptions into byte vectors that tests
 * write to disk and hand to the tool. Each Build copies the image's contents buffer and writes
 * header fields over it with the little-endian Put helpers. Those helpers grow the buffer with
 * zeros whenever a write reaches past its end, so tables may land beyond the supplied contents.
 * Fields the descriptions do not carry keep whatever contents held there, normally zero. Tests
 * place segment and section data in contents themselves; Build only writes the tables that point
 * at it.
 */
#include "executablebuilders.h"

#include <algorithm>
#include <cstring>

namespace binpatch_test {

// Stores the low 16 bits of v little-endian at offset at, first extending the buffer with zero
// bytes if needed; v = 0x1234 gives 0x34 then 0x12, and any higher bits of v are dropped.
void Put16(Bytes* b, std::size_t at, std::uint32_t v)
{
    if (b->size() < at + 2)
        b->resize(at + 2);
    (*b)[at] = static_cast<std::uint8_t>(v);
    (*b)[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(Bytes* b, std::size_t at, std::uint32_t v)
{
    // Wider writes split into 16-bit halves, low half first, so they share Put16's growth and byte
    // order: 0x12345678 becomes 78 56 34 12.
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}

void Put64(Bytes* b, std::size_t at, std::uint64_t v)
{
    Put32(b, at, static_cast<std::uint32_t>(v));
    Put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

void PutBytes(Bytes* b, std::size_t at, const Bytes& data)
{
    // Grows the buffer before copying, so data may run past the current end.
    if (b->size() < at + data.size())
        b->resize(at + data.size());
    std::copy(data.begin(), data.end(), b->begin() + at);
}

Bytes ElfImage::Build() const
{
    Bytes b = contents;
    const std::size_t phoff = 0x40;
    const std::size_t phent = is64 ? 56 : 32;
    const std::size_t shent = is64 ? 64 : 40;
    // The section header table starts at the first multiple of 8 at or after the end of contents:
    // 0x200 bytes leave it at 0x200, while 0x201 would move it to 0x208.
    const std::size_t shoff = (b.size() + 7) & ~std::size_t(7);
    // One extra entry is reserved for the null section 0, which stays all zero; two 64-bit
    // sections grow the buffer to shoff + 3 * 64.
    b.resize(shoff + shent * (sections.size() + 1), 0);
    // Identification bytes: magic, class 2 for 64-bit or 1 for 32-bit, little-endian data and
    // version 1; the rest of the 16 bytes stays as in contents.
    PutBytes(&b, 0, {0x7F, 'E', 'L', 'F', static_cast<std::uint8_t>(is64 ? 2 : 1), 1, 1});
    Put16(&b, 16, type);
    Put16(&b, 18, machine);
    Put32(&b, 20, 1);
    // The two classes put the same header fields at different offsets because 64-bit offsets and
    // addresses take 8 bytes.
    if (is64) {
        Put64(&b, 32, phoff);
        Put64(&b, 40, shoff);
        Put16(&b, 54, static_cast<std::uint32_t>(phent));
        Put16(&b, 56, static_cast<std::uint32_t>(segments.size()));
        Put16(&b, 58, static_cast<std::uint32_t>(shent));
        Put16(&b, 60, static_cast<std::uint32_t>(sections.size() + 1));
    } else {
        Put32(&b, 28, phoff);
        Put32(&b, 32, shoff);
        Put16(&b, 42, static_cast<std::uint32_t>(phent));
        Put16(&b, 44, static_cast<std::uint32_t>(segments.size()));
        Put16(&b, 46, static_cast<std::uint32_t>(shent));
        Put16(&b, 48, static_cast<std::uint32_t>(sections.size() + 1));
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        // Program headers are packed from 0x40 with no gap, over the start of contents, so bytes a
        // test puts in that range are overwritten.
        const std::size_t h = phoff + i * phent;
        if (is64) {
            Put32(&b, h, s.type);
            Put64(&b, h + 8, s.offset);
            Put64(&b, h + 16, s.vaddr);
            Put64(&b, h + 32, s.filesz);
            Put64(&b, h + 40, s.memsz);
        } else {
            Put32(&b, h, s.type);
            Put32(&b, h + 4, static_cast<std::uint32_t>(s.offset));
            Put32(&b, h + 8, static_cast<std::uint32_t>(s.vaddr));
            Put32(&b, h + 16, static_cast<std::uint32_t>(s.filesz));
            Put32(&b, h + 20, static_cast<std::uint32_t>(s.memsz));
        }
    }
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        // The i + 1 skips the null entry, so sections[0] becomes section 1.
        const std::size_t h = shoff + (i + 1) * shent;
        if (is64) {
            Put32(&b, h + 4, s.type);
            Put64(&b, h + 16, s.addr);
            Put64(&b, h + 24, s.offset);
            Put64(&b, h + 32, s.size);
            Put64(&b, h + 56, s.entsize);
        } else {
            Put32(&b, h + 4, s.type);
            Put32(&b, h + 12, static_cast<std::uint32_t>(s.addr));
            Put32(&b, h + 16, static_cast<std::uint32_t>(s.offset));
            Put32(&b, h + 20, static_cast<std::uint32_t>(s.size));
            Put32(&b, h + 36, static_cast<std::uint32_t>(s.entsize));
        }
    }
    return b;
}

Bytes PeImage::Build() const
{
    Bytes b = contents;
    const std::size_t pe = 0x80;
    const std::size_t fixed = pe32plus ? 112 : 96;
    // The optional header is its fixed part plus 16 directory entries of 8 bytes: 96 + 128 = 224
    // for PE32 and 112 + 128 = 240 for PE32+.
    const std::size_t sizeOfOptionalHeader = fixed + 16 * 8;
    const std::size_t optional = pe + 24;
    // The section table follows it directly: 0x80 + 24 + 224 = 376 for PE32, 392 for PE32+.
    const std::size_t table = optional + sizeOfOptionalHeader;
    if (b.size() < table + 40 * sections.size() + 1)
        b.resize(table + 40 * sections.size() + 1, 0);
    b[0] = 'M';
    b[1] = 'Z';
    // Offset 60 of the DOS header holds the file offset of the PE signature.
    Put32(&b, 60, pe);
    PutBytes(&b, pe, {'P', 'E', 0, 0});
    Put16(&b, pe + 4, pe32plus ? 0x8664 : 0x14C);
    Put16(&b, pe + 6, static_cast<std::uint32_t>(sections.size()));
    Put16(&b, pe + 20, static_cast<std::uint32_t>(sizeOfOptionalHeader));
    Put16(&b, optional, pe32plus ? 0x20B : 0x10B);
    if (pe32plus)
        Put64(&b, optional + 24, imageBase);
    else
        Put32(&b, optional + 28, static_cast<std::uint32_t>(imageBase));
    Put32(&b, optional + 56, sizeOfImage);
    // The directory count, 16, goes in the last field of the fixed part.
    Put32(&b, optional + (pe32plus ? 108 : 92), 16);
    // Directory index 5 receives relocRva and relocSize; the other directories keep what contents
    // held.
    Put32(&b, optional + fixed + 8 * 5, relocRva);
    Put32(&b, optional + fixed + 8 * 5 + 4, relocSize);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        const std::size_t h = table + 40 * i;
        // Each name goes into a zeroed 8-byte field, so shorter names end in zero padding.
        Bytes name(8, 0);
        std::copy(s.name.begin(), s.name.end(), name.begin());
        PutBytes(&b, h, name);
        Put32(&b, h + 8, s.virtualSize);
        Put32(&b, h + 12, s.virtualAddress);
        Put32(&b, h + 16, s.sizeOfRawData);
        Put32(&b, h + 20, s.pointerToRawData);
    }
    return b;
}

Bytes MachoImage::Build() const
{
    Bytes b = contents;
    // Load commands start right after the header: 32 bytes for the 64-bit form, 28 for 32-bit.
    std::size_t at = is64 ? 32 : 28;
    Put32(&b, 0, is64 ? 0xFEEDFACF : 0xFEEDFACE);
    Put32(&b, 4, is64 ? 0x01000007 : 7);
    Put32(&b, 12, 2);
    // The command count equals the number of segments because each segment writes exactly one
    // command.
    Put32(&b, 16, static_cast<std::uint32_t>(segments.size()));
    for (const Segment& s : segments) {
        // Each segment picks its command form from its own is64, independent of the image's flag.
        const std::size_t header = s.is64 ? 72 : 56;
        const std::size_t sectionSize = s.is64 ? 80 : 68;
        // Example: a 64-bit segment with two sections takes 72 + 2 * 80 = 232 bytes, so the next
        // command starts at 32 + 232 = 264.
        const std::size_t size = header + sectionSize * s.sections.size();
        Put32(&b, at, s.is64 ? 0x19 : 1);
        Put32(&b, at + 4, static_cast<std::uint32_t>(size));
        if (s.is64) {
            Put64(&b, at + 24, s.vmaddr);
            Put64(&b, at + 32, s.vmsize);
            Put64(&b, at + 40, s.fileoff);
            Put64(&b, at + 48, s.filesize);
            Put32(&b, at + 64, static_cast<std::uint32_t>(s.sections.size()));
        } else {
            Put32(&b, at + 24, static_cast<std::uint32_t>(s.vmaddr));
            Put32(&b, at + 28, static_cast<std::uint32_t>(s.vmsize));
            Put32(&b, at + 32, static_cast<std::uint32_t>(s.fileoff));
            Put32(&b, at + 36, static_cast<std::uint32_t>(s.filesize));
            Put32(&b, at + 48, static_cast<std::uint32_t>(s.sections.size()));
        }
        for (std::size_t i = 0; i < s.sections.size(); ++i) {
            const Section& c = s.sections[i];
            // Section headers follow their segment command directly, in list order.
            const std::size_t h = at + header + sectionSize * i;
            if (s.is64) {
                Put64(&b, h + 32, c.addr);
                Put64(&b, h + 40, c.size);
                Put32(&b, h + 48, c.offset);
                Put32(&b, h + 64, c.flags);
            } else {
                Put32(&b, h + 32, static_cast<std::uint32_t>(c.addr));
                Put32(&b, h + 36, c.size);
                Put32(&b, h + 40, c.offset);
                Put32(&b, h + 56, c.flags);
            }
        }
        at += size;
    }
    return b;
}

} // namespace binpatch_test
