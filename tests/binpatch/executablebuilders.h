#ifndef BINPATCH_TESTS_EXECUTABLEBUILDERS_H
#define BINPATCH_TESTS_EXECUTABLEBUILDERS_H

#include "testsupport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace binpatch_test {

void Put16(Bytes* b, std::size_t at, std::uint32_t v);
void Put32(Bytes* b, std::size_t at, std::uint32_t v);
void Put64(Bytes* b, std::size_t at, std::uint64_t v);
void PutBytes(Bytes* b, std::size_t at, const Bytes& data);

// A minimal ELF file: header, program headers at 0x40 (32-bit and 64-bit alike), the contents
// the test places, and the section header table at the end. Section 0 is the null section and
// holds the name string index.
struct ElfImage {
    struct Segment {
        std::uint32_t type;
        std::uint64_t offset, vaddr, filesz, memsz;
    };
    struct Section {
        std::uint32_t type;
        std::uint64_t addr, offset, size, entsize;
    };

    bool is64 = false;
    std::uint16_t machine = 3;
    std::uint16_t type = 2;
    std::vector<Segment> segments;
    std::vector<Section> sections;
    Bytes contents = Bytes(0x200, 0);

    Bytes Build() const;
};

// A minimal PE file: the PE header at 0x80, 16 data directories, the section table and the
// sections' raw data where the test places it.
struct PeImage {
    struct Section {
        std::string name;
        std::uint32_t virtualSize, virtualAddress, sizeOfRawData, pointerToRawData;
    };

    bool pe32plus = false;
    std::uint64_t imageBase = 0x400000;
    std::uint32_t sizeOfImage = 0x10000;
    std::uint32_t relocRva = 0, relocSize = 0;
    std::vector<Section> sections;
    Bytes contents = Bytes(0x400, 0);

    Bytes Build() const;
};

// A minimal Mach-O file for x86 or x86-64 with segment commands only.
struct MachoImage {
    struct Section {
        std::uint64_t addr;
        std::uint32_t size, offset, flags;
    };
    struct Segment {
        bool is64;
        std::uint64_t vmaddr, vmsize, fileoff, filesize;
        std::vector<Section> sections;
    };

    bool is64 = true;
    std::vector<Segment> segments;
    Bytes contents = Bytes(0x1000, 0);

    Bytes Build() const;
};

constexpr std::uint32_t kMachoCode = 0x80000400;

} // namespace binpatch_test

#endif
