/*
 * Opens a file read-only, maps up to its first 4 GiB minus one as a shared, read-only mapping, and
 * passes the access hint to madvise. Close undoes both the mapping and the descriptor.
 */
#include "io/mappedfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace binpatch {

bool MappedFile::Open(const char* path, std::uint32_t length, int hint)
{
    // Reopening first drops any earlier mapping. A failure after open leaves the descriptor held
    // until Close or the destructor.
    Close();
    m_Fd = ::open(path, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (m_Fd < 0)
        return false;
    struct stat st;
    if (::fstat(m_Fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    m_FileSize = static_cast<std::uint64_t>(st.st_size);
    // A length of 0 or one past the end maps the whole file; for example, 100 on a 60-byte file
    // maps 60.
    std::uint64_t wanted = length == 0 || length > m_FileSize ? m_FileSize : length;
    // The mapped length is 32-bit like every buffer of the engine; a larger file is refused
    // rather than silently cut.
    if (wanted == 0 || wanted > 0xFFFFFFFFu)
        return false;
    void* address = ::mmap(nullptr, wanted, PROT_READ, MAP_SHARED, m_Fd, 0);
    if (address == MAP_FAILED)
        return false;
    // Any hint other than Sequential or Random falls back to normal advice.
    const int advice = hint == Sequential ? MADV_SEQUENTIAL : hint == Random ? MADV_RANDOM : MADV_NORMAL;
    ::madvise(address, wanted, advice);
    m_Data = static_cast<const std::uint8_t*>(address);
    m_Length = static_cast<std::uint32_t>(wanted);
    return true;
}

void MappedFile::ReleasePages() const
{
    if (m_Data)
        ::madvise(const_cast<std::uint8_t*>(m_Data), m_Length, MADV_DONTNEED);
}

void MappedFile::Close()
{
    if (m_Data)
        ::munmap(const_cast<std::uint8_t*>(m_Data), m_Length);
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
    m_FileSize = 0;
    m_Data = nullptr;
    m_Length = 0;
}

} // namespace binpatch
