// Disassembly and encode throughput and memory of one executable: detection, disassembly, label
// trimming and encoding, the chain a patch or container writer runs. Prints one line:
//   TYPE LENGTH SECONDS MB/S PEAK_KB BASELINE_KB
// where SECONDS is the best of three runs, PEAK_KB the peak resident set of the first run and
// BASELINE_KB its resident set before the file was mapped, once the log facility has started
// (its buffers and locale are the process's, not the file's).
#include "exe/executabledetection.h"
#include "exe/executabletype.h"
#include "exe/programtransform.h"
#include "io/mappedfile.h"
#include "log.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

long ResidentKb()
{
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * 4;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s EXECUTABLE\n", argv[0]);
        return 2;
    }
    CASTLOG_INFO << "disassembly benchmark of " << argv[1];
    const long baseline = ResidentKb();
    binpatch::MappedFile file;
    if (!file.Open(argv[1])) {
        std::fprintf(stderr, "cannot map %s\n", argv[1]);
        return 1;
    }
    binpatch::ExecutableType type;
    std::uint32_t length;
    binpatch::DetectExecutableType(file.data(), file.length(), &type, &length);
    double best = 1e9;
    long peak = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<binpatch::EncodedProgram> program;
        const int status = binpatch::EncodeExecutable(file.data(), file.length(), &program);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != binpatch::Transform_Ok) {
            std::fprintf(stderr, "%s: status %d\n", argv[1], status);
            return 1;
        }
        best = seconds < best ? seconds : best;
        if (run == 0) {
            rusage usage;
            getrusage(RUSAGE_SELF, &usage);
            peak = usage.ru_maxrss;
        }
    }
    std::printf("%s %u %.4f %.1f %ld %ld\n", binpatch::ExecutableTypeName(type), length, best,
                file.length() / 1e6 / best, peak, baseline);
    return 0;
}
