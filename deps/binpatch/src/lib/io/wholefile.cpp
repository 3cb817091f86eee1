#include "io/wholefile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace binpatch {

namespace {

// A replaced file keeps its permission bits, but never gives the new content setuid, setgid or
// sticky bits, nor write access for others. A new file gets 0644.
mode_t TargetMode(const char* path)
{
    struct stat st;
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 0775;
    return 0644;
}

// Short and in the target's directory: the rename stays on one file system, and a target name
// of the longest length the file system allows still leaves room for it.
std::string TemporaryTemplate(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".bpXXXXXX";
}

// The temporary files that exist at the moment, for RemoveTemporaryFiles. A slot is claimed,
// filled and then published; a signal handler reads published slots only.
enum SlotState { Slot_Free, Slot_Claimed, Slot_Published };

struct TemporarySlot {
    std::atomic<int> state{Slot_Free};
    char path[PATH_MAX];
};

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers read the slot states");

TemporarySlot s_Temporaries[16];

// Returns the slot, or -1 when none is free; such a file is then only removed by its owner.
int Publish(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < static_cast<int>(sizeof(s_Temporaries) / sizeof(s_Temporaries[0])); ++i) {
        int expected = Slot_Free;
        if (s_Temporaries[i].state.compare_exchange_strong(expected, Slot_Claimed)) {
            std::memcpy(s_Temporaries[i].path, path.c_str(), path.size() + 1);
            s_Temporaries[i].state.store(Slot_Published);
            return i;
        }
    }
    return -1;
}

void Withdraw(int slot)
{
    if (slot >= 0)
        s_Temporaries[slot].state.store(Slot_Free);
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
    Withdraw(m_Slot);
    m_Slot = -1;
    m_Fd = -1;
}

bool ReplacementFile::Open(const char* path)
{
    Discard();
    m_Path = path;
    m_TempPath = TemporaryTemplate(m_Path);
    // A signal that came between the creation of the file and its publication would find
    // nothing to remove; no signal is taken in between.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    m_Fd = ::mkostemp(&m_TempPath[0], O_CLOEXEC);
    if (m_Fd >= 0)
        m_Slot = Publish(m_TempPath);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    m_Failed = m_Fd < 0;
    return !m_Failed;
}

bool ReplacementFile::Write(const void* data, std::size_t length)
{
    if (m_Fd < 0 || m_Failed)
        return false;
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(data);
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
    m_Fd = -1;
    ok = ok && ::rename(m_TempPath.c_str(), m_Path.c_str()) == 0;
    if (!ok) {
        ::unlink(m_TempPath.c_str());
        m_Failed = true;
    }
    Withdraw(m_Slot);
    m_Slot = -1;
    return ok;
}

bool WriteWholeFile(const char* path, const void* data, std::size_t length)
{
    ReplacementFile file;
    return file.Open(path) && file.Write(data, length) && file.Commit();
}

void RemoveTemporaryFiles()
{
    for (TemporarySlot& slot : s_Temporaries) {
        if (slot.state.load() == Slot_Published)
            ::unlink(slot.path);
    }
}

} // namespace binpatch
