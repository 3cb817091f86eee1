#ifndef BINPATCH_WHOLEFILE_H
#define BINPATCH_WHOLEFILE_H

#include <cstddef>
#include <string>

namespace binpatch {

// A file written beside its destination and renamed over it only once every byte is written and
// flushed. Until Commit succeeds the destination is untouched; an uncommitted temporary file is
// removed on destruction.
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
    bool m_Failed = false;
};

// Writes the bytes as a ReplacementFile. Returns true when `path` holds exactly these bytes; on
// failure `path` is left as it was and no temporary file stays behind.
bool WriteWholeFile(const char* path, const void* data, std::size_t length);

} // namespace binpatch

#endif
