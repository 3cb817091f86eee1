#include "testsupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace binpatch_test {

TempDir::TempDir()
{
    std::string pattern = ::testing::TempDir() + "binpatch_test_XXXXXX";
    if (::mkdtemp(&pattern[0]))
        m_Path = pattern;
    EXPECT_FALSE(m_Path.empty()) << "cannot create a temporary directory";
}

TempDir::~TempDir()
{
    if (!m_Path.empty())
        RunShell("rm -rf " + Quote(m_Path));
}

std::vector<std::string> TempDir::Entries() const
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(m_Path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Bytes ReadFile(const std::string& path, bool* ok)
{
    std::ifstream in(path, std::ios::binary);
    if (ok)
        *ok = static_cast<bool>(in);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int RunShell(const std::string& command)
{
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

Bytes RandomBytes(std::mt19937* random, std::size_t length)
{
    Bytes bytes(length);
    for (std::uint8_t& b : bytes)
        b = static_cast<std::uint8_t>((*random)());
    return bytes;
}

Bytes Mutate(std::mt19937* random, const Bytes& old)
{
    Bytes result = old;
    const int edits = 1 + static_cast<int>((*random)() % 40);
    for (int e = 0; e < edits; ++e) {
        const std::size_t at = result.empty() ? 0 : (*random)() % result.size();
        const std::size_t length = 1 + (*random)() % 300;
        switch ((*random)() % 4) {
        case 0: // changed bytes, as when addresses shift
            for (std::size_t i = at; i < std::min(result.size(), at + length); i += 1 + (*random)() % 8)
                result[i] = static_cast<std::uint8_t>(result[i] + 1 + (*random)() % 7);
            break;
        case 1: { // inserted bytes
            const Bytes inserted = RandomBytes(random, length);
            result.insert(result.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
            break;
        }
        case 2: // deleted bytes
            result.erase(result.begin() + static_cast<std::ptrdiff_t>(at),
                         result.begin() + static_cast<std::ptrdiff_t>(std::min(result.size(), at + length)));
            break;
        default: { // a block copied from elsewhere
            if (result.empty())
                break;
            const std::size_t from = (*random)() % result.size();
            const Bytes block(result.begin() + static_cast<std::ptrdiff_t>(from),
                              result.begin() + static_cast<std::ptrdiff_t>(std::min(result.size(), from + length)));
            result.insert(result.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
            break;
        }
        }
    }
    return result;
}

} // namespace binpatch_test
