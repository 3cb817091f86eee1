#ifndef BINPATCH_MAPPEDFILE_H
#define BINPATCH_MAPPEDFILE_H

#include <cstdint>

namespace binpatch {

// A read-only, shared memory mapping of an input file. An empty file cannot be mapped, so it
// never gives a valid object.
class MappedFile {
public:
    enum AccessHint { Normal = 0, Sequential = 1, Random = 2 };

    MappedFile() = default;
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps `length` bytes from the start (0: the whole file; cut to the file size).
    bool Open(const char* path, std::uint32_t length = 0, int hint = Normal);
    bool Valid() const { return m_Data != nullptr; }
    const std::uint8_t* data() const { return m_Data; }
    std::uint32_t length() const { return m_Length; }
    std::uint64_t FileSize() const { return m_FileSize; }
    // Lets go of the pages this process has read, so that they no longer count in its memory
    // while it does other work; the bytes stay readable and come back from the page cache when
    // read again. Safe only because the mapping is read-only and shared.
    void ReleasePages() const;
    void Close();

private:
    int m_Fd = -1;
    std::uint64_t m_FileSize = 0;
    const std::uint8_t* m_Data = nullptr;
    std::uint32_t m_Length = 0;
};

} // namespace binpatch

#endif
