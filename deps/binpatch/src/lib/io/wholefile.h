#ifndef BINPATCH_WHOLEFILE_H
#define BINPATCH_WHOLEFILE_H

#include <cstddef>
#include <string>

namespace binpatch {

// A file written beside its destination, under a short hidden temporary name, and renamed over
// it only once every byte is written and flushed. Until Commit succeeds the destination is
// untouched; an uncommitted temporary file is removed on destruction.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    bool Open(const char* path);
    bool Write(const void* data, std::size_t length);
    bool Commit();

private:
    void Discard();

    std::string m_Path;
    std::string m_TempPath;
    int m_Fd = -1;
    int m_Slot = -1;
    bool m_Failed = false;
};

// Writes the bytes as a ReplacementFile. Returns true when `path` holds exactly these bytes; on
// failure `path` is left as it was and no temporary file stays behind.
bool WriteWholeFile(const char* path, const void* data, std::size_t length);

// Removes the temporary files of every ReplacementFile that is open at the moment. Safe to call
// from a signal handler: a command that a signal ends calls it so that no temporary file
// outlives the process.
void RemoveTemporaryFiles();

} // namespace binpatch

#endif
