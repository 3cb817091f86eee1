/*
 * Replaces a file in one step. ReplacementFile writes into a uniquely named temporary file beside
 * the destination; Commit sets its mode, flushes it and renames it over the destination. Open,
 * Write and Commit are called in that order, and WriteWholeFile chains them for one buffer.
 */
#include "wholefile.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace binpatch {

namespace {

// A replaced file keeps its permissions; a new one gets 0644. Never world-writable.
mode_t TargetMode(const char* path)
{
    struct stat st;
    // The mask drops only the others-write bit, so an existing 0666 file becomes 0664.
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 07775;
    return 0644;
}

} // namespace

ReplacementFile::~ReplacementFile()
{
    Discard();
}

void ReplacementFile::Discard()
{
    if (m_Fd >= 0) {
        ::close(m_Fd);
        ::unlink(m_TempPath.c_str());
    }
    m_Fd = -1;
}

bool ReplacementFile::Open(const char* path)
{
    Discard();
    m_Path = path;
    m_TempPath = m_Path + ".tmp.XXXXXX";
    // mkostemp fills in the X characters of m_TempPath in place, so afterwards it names the
    // created file.
    m_Fd = ::mkostemp(&m_TempPath[0], O_CLOEXEC);
    m_Failed = m_Fd < 0;
    return !m_Failed;
}

bool ReplacementFile::Write(const void* data, std::size_t length)
{
    if (m_Fd < 0 || m_Failed)
        return false;
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(data);
    // A short write advances by what was written and an interrupted one is retried. Any other
    // error fails this call and every later one.
    while (length > 0) {
        const ssize_t written = ::write(m_Fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            m_Failed = true;
            return false;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

bool ReplacementFile::Commit()
{
    if (m_Fd < 0 || m_Failed)
        return false;
    // Flushed before the rename so that a crash never leaves a renamed but empty file.
    bool ok = ::fchmod(m_Fd, TargetMode(m_Path.c_str())) == 0 && ::fsync(m_Fd) == 0;
    ok = ::close(m_Fd) == 0 && ok;
    // With the descriptor closed, Discard no longer unlinks, so a failed rename removes the
    // temporary file here.
    m_Fd = -1;
    ok = ok && ::rename(m_TempPath.c_str(), m_Path.c_str()) == 0;
    if (!ok) {
        ::unlink(m_TempPath.c_str());
        m_Failed = true;
    }
    return ok;
}

bool WriteWholeFile(const char* path, const void* data, std::size_t length)
{
    ReplacementFile file;
    return file.Open(path) && file.Write(data, length) && file.Commit();
}

} // namespace binpatch
