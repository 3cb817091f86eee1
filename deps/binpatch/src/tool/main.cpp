#include "container/container.h"
#include "diff/diff.h"
#include "ensemble/ensemblepatch.h"
#include "ensemblecommands.h"
#include "executablecommands.h"
#include "io/bytesink.h"
#include "io/bytesource.h"
#include "io/mappedfile.h"
#include "io/secondthread.h"
#include "io/wholefile.h"
#include "log.h"

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: binpatch COMMAND [OPTIONS] FILES...\n"
    "\n"
    "Commands:\n"
    "  pack [--no-preprocess] [--threads 1|2] SOURCE CONTAINER\n"
    "      Compress SOURCE into the container file CONTAINER.\n"
    "  unpack [--size BYTES] CONTAINER TARGET\n"
    "      Unpack CONTAINER into TARGET; TARGET is replaced only when the result is verified.\n"
    "  diff [--method 0|1|2] [--header] OLD NEW DIFF\n"
    "      Write a diff that turns OLD into NEW. Method 0 stores the regions plain, 1 (default)\n"
    "      as three LZMA2 blocks, 2 as one LZMA2 block; --header adds the magic and checksum.\n"
    "  apply-diff [--header] [--size BYTES] OLD DIFF NEW\n"
    "      Rebuild NEW from OLD and DIFF; --header expects and verifies the magic and checksum.\n"
    "  gen [--threads 1|2] OLD NEW PATCH\n"
    "      Write an ensemble patch that turns OLD into NEW.\n"
    "  apply OLD PATCH NEW\n"
    "      Rebuild NEW from OLD and the ensemble PATCH; NEW is replaced only when the result is\n"
    "      verified. On failure prints the engine's status number and its meaning.\n"
    "  info PATCH\n"
    "      Print the header, the elements and the stream sizes of an ensemble patch.\n"
    "  detect FILE\n"
    "      Print the executable type of FILE and the length its headers declare.\n"
    "  roundtrip FILE\n"
    "      Disassemble and encode FILE, then assemble it again; exit 0 when the result equals the\n"
    "      executable's bytes (as far as its headers declare it).\n"
    "\n"
    "Options:\n"
    "  --size BYTES  Fail unless the result is exactly BYTES long; a container or diff that\n"
    "                declares another size is refused before it is decoded.\n"
    "  --threads N   Use at most N threads (1 or 2, default 2); the output is the same.\n"
    "  -h, --help    Show this help.\n"
    "\n"
    "Files are written under a temporary name beside their destination and renamed into place.\n"
    "SIGTERM, SIGINT and SIGHUP remove the temporary file and end the command by that signal.\n"
    "\n"
    "Exit status: 0 success, 1 the operation failed (also when a file-size limit stops a write),\n"
    "2 usage error.\n";

// Collects the engine's error messages so that a failure can be told in one line.
class ErrorCollector : public castlog::LogBase {
public:
    void Write(const std::string& message, int level, const std::string&, const std::string&, const std::string&,
               const std::string&) override
    {
        if (level <= castlog::LogLevel_ERROR)
            m_Messages.push_back(message);
    }

    std::string Reason(const char* fallback) const
    {
        if (m_Messages.empty())
            return fallback;
        std::string reason = m_Messages.back();
        for (auto it = m_Messages.rbegin() + 1; it != m_Messages.rend(); ++it)
            reason += ": " + *it;
        return reason;
    }

private:
    std::vector<std::string> m_Messages;
};

int UsageError(const char* text)
{
    std::fprintf(stderr, "binpatch: %s\nTry 'binpatch --help'.\n", text);
    return kExitUsage;
}

int Failure(const char* command, const std::string& reason)
{
    std::fprintf(stderr, "binpatch: %s failed: %s\n", command, reason.c_str());
    return kExitFailure;
}

// An input file's bytes; an empty file is valid input even though it cannot be mapped.
bool OpenInput(const char* path, binpatch::MappedFile* file, binpatch::ByteSource* source)
{
    if (file->Open(path)) {
        source->Init(file->data(), file->length());
        return true;
    }
    struct stat st;
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        source->Init(nullptr, 0);
        return true;
    }
    return false;
}

// Why an input file cannot be read, naming it; empty when it can.
std::string InputProblem(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string("cannot read ") + path + ": " + std::strerror(errno);
    struct stat st;
    const bool statted = ::fstat(fd, &st) == 0;
    const int statError = errno;
    ::close(fd);
    if (!statted)
        return std::string("cannot read ") + path + ": " + std::strerror(statError);
    if (S_ISDIR(st.st_mode))
        return std::string("cannot read ") + path + ": " + std::strerror(EISDIR);
    return std::string();
}

std::string ResolvedPath(const char* path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// Whether writing `output` would replace `input`: the same device and inode, or the same path
// once links are resolved. The output is written beside its name and renamed over it, so a
// command whose output is one of its inputs would destroy that input.
bool SameFile(const char* input, const char* output)
{
    struct stat in, out;
    if (::stat(input, &in) == 0 && ::stat(output, &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        return true;
    const std::string resolvedInput = ResolvedPath(input);
    return !resolvedInput.empty() && resolvedInput == ResolvedPath(output);
}

struct Arguments {
    std::vector<const char*> files;
    bool header = false;
    bool noPreprocess = false;
    int method = binpatch::DiffMethod_ThreeBlocks;
    std::int64_t size = binpatch::kUnknownSize;
    unsigned threads = 2;
};

// A decimal byte count that fits the engine's 32-bit sizes.
bool ParseSize(const char* text, std::int64_t* size)
{
    if (*text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > UINT32_MAX)
        return false;
    *size = static_cast<std::int64_t>(value);
    return true;
}

struct Allowed {
    bool header;
    bool method;
    bool noPreprocess;
    bool size;
    bool threads;
};

// Parses the options a command allows and its file names; returns an error text or null.
const char* ParseArguments(int argc, char** argv, const Allowed& allowed, Arguments* args)
{
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (allowed.header && std::strcmp(arg, "--header") == 0) {
            args->header = true;
        } else if (allowed.size && std::strcmp(arg, "--size") == 0) {
            if (++i == argc)
                return "--size needs a value";
            if (!ParseSize(argv[i], &args->size))
                return "--size must be a number of bytes below 4 GiB";
        } else if (allowed.noPreprocess && std::strcmp(arg, "--no-preprocess") == 0) {
            args->noPreprocess = true;
        } else if (allowed.method && std::strcmp(arg, "--method") == 0) {
            if (++i == argc)
                return "--method needs a value";
            const std::string value = argv[i];
            if (value != "0" && value != "1" && value != "2")
                return "--method must be 0, 1 or 2";
            args->method = value[0] - '0';
        } else if (allowed.threads && std::strcmp(arg, "--threads") == 0) {
            if (++i == argc)
                return "--threads needs a value";
            const std::string value = argv[i];
            if (value != "1" && value != "2")
                return "--threads must be 1 or 2";
            args->threads = static_cast<unsigned>(value[0] - '0');
        } else if (std::strcmp(arg, "--") == 0) {
            for (++i; i < argc; ++i)
                args->files.push_back(argv[i]);
        } else if (arg[0] == '-' && arg[1] != '\0') {
            return "unknown option";
        } else {
            args->files.push_back(arg);
        }
    }
    return nullptr;
}

int Pack(const Arguments& args, const ErrorCollector& errors)
{
    if (!binpatch::PackContainer(args.files[0], args.files[1], !args.noPreprocess))
        return Failure("pack", errors.Reason("could not pack"));
    return kExitSuccess;
}

int Unpack(const Arguments& args, const ErrorCollector& errors)
{
    if (!binpatch::UnpackContainer(args.files[0], args.files[1], args.size))
        return Failure("unpack", errors.Reason("could not unpack"));
    return kExitSuccess;
}

int Diff(const Arguments& args, const ErrorCollector& errors)
{
    binpatch::MappedFile oldFile, newFile;
    binpatch::ByteSource old, newData;
    if (!OpenInput(args.files[0], &oldFile, &old))
        return Failure("diff", std::string("cannot read ") + args.files[0]);
    if (!OpenInput(args.files[1], &newFile, &newData))
        return Failure("diff", std::string("cannot read ") + args.files[1]);
    binpatch::ByteSink diff;
    if (!binpatch::GenerateDiff(old, newData, &diff, args.header, args.method))
        return Failure("diff", errors.Reason("could not generate the diff (out of memory?)"));
    if (!binpatch::WriteWholeFile(args.files[2], diff.Buffer(), diff.Length()))
        return Failure("diff", std::string("cannot write ") + args.files[2]);
    return kExitSuccess;
}

int ApplyDiff(const Arguments& args, const ErrorCollector& errors)
{
    binpatch::MappedFile oldFile, diffFile;
    binpatch::ByteSource old, diff;
    if (!OpenInput(args.files[0], &oldFile, &old))
        return Failure("apply-diff", std::string("cannot read ") + args.files[0]);
    if (!OpenInput(args.files[1], &diffFile, &diff))
        return Failure("apply-diff", std::string("cannot read ") + args.files[1]);
    binpatch::ByteSink output;
    if (!binpatch::ApplyDiff(old, &diff, &output, args.header, args.size))
        return Failure("apply-diff", errors.Reason("the diff is corrupt or does not fit the old file"));
    if (!binpatch::WriteWholeFile(args.files[2], output.Buffer(), output.Length()))
        return Failure("apply-diff", std::string("cannot write ") + args.files[2]);
    return kExitSuccess;
}

int Gen(const Arguments& args, const ErrorCollector& errors)
{
    binpatch::MappedFile oldFile, newFile;
    binpatch::ByteSource old, newData;
    if (!OpenInput(args.files[0], &oldFile, &old))
        return Failure("gen", std::string("cannot read ") + args.files[0]);
    if (!OpenInput(args.files[1], &newFile, &newData))
        return Failure("gen", std::string("cannot read ") + args.files[1]);
    binpatch::ByteSink patch;
    if (!binpatch::GenerateEnsemblePatch(old, newData, &patch))
        return Failure("gen", errors.Reason("could not generate the patch (out of memory?)"));
    if (!binpatch::WriteWholeFile(args.files[2], patch.Buffer(), patch.Length()))
        return Failure("gen", std::string("cannot write ") + args.files[2]);
    return kExitSuccess;
}

int Apply(const Arguments& args, const ErrorCollector&)
{
    return ApplyCommand(args.files[0], args.files[1], args.files[2]);
}

int Info(const Arguments& args, const ErrorCollector&)
{
    return InfoCommand(args.files[0]);
}

int Detect(const Arguments& args, const ErrorCollector&)
{
    return DetectCommand(args.files[0]);
}

int Roundtrip(const Arguments& args, const ErrorCollector&)
{
    return RoundtripCommand(args.files[0]);
}

struct Command {
    const char* name;
    std::size_t fileCount;
    // Which file is written, or -1; every other file is read.
    int output;
    Allowed allowed;
    // Rebuilds a file: holds buffers of megabytes one phase after another, each about the file's
    // size. Keeping what is freed at the heap's top for the next phase, instead of giving it back,
    // spares a page fault per 4 KiB written, which on some virtual machines costs more than
    // writing the page. The commands that make patches and containers keep the allocator's
    // defaults: their phases differ in size, and the kept memory would add to their peak.
    bool rebuilds;
    int (*run)(const Arguments&, const ErrorCollector&);
};

const Command kCommands[] = {
    {"pack", 2, 1, {false, false, true, false, true}, false, Pack},
    {"unpack", 2, 1, {false, false, false, true, false}, true, Unpack},
    {"diff", 3, 2, {true, true, false, false, false}, false, Diff},
    {"apply-diff", 3, 2, {true, false, false, true, false}, true, ApplyDiff},
    {"gen", 3, 2, {false, false, false, false, true}, false, Gen},
    {"apply", 3, 2, {false, false, false, false, false}, true, Apply},
    {"info", 1, -1, {false, false, false, false, false}, false, Info},
    {"detect", 1, -1, {false, false, false, false, false}, false, Detect},
    {"roundtrip", 1, -1, {false, false, false, false, false}, false, Roundtrip},
};

// Every input must be readable and no input may be the output; a problem is told, naming the
// file, and ends the command before anything is read or written.
bool FilesUsable(const Command& command, const Arguments& args)
{
    for (std::size_t i = 0; i < args.files.size(); ++i) {
        if (static_cast<int>(i) == command.output)
            continue;
        const std::string problem = InputProblem(args.files[i]);
        if (!problem.empty()) {
            Failure(command.name, problem);
            return false;
        }
    }
    if (command.output < 0)
        return true;
    const char* output = args.files[static_cast<std::size_t>(command.output)];
    for (std::size_t i = 0; i < args.files.size(); ++i) {
        if (static_cast<int>(i) != command.output && SameFile(args.files[i], output)) {
            Failure(command.name, std::string("the output ") + output + " is the input " + args.files[i]
                                      + "; write the result to another file");
            return false;
        }
    }
    return true;
}

// Runs the command; running out of memory anywhere in it ends it with a failure, never an abort.
int RunCommand(const Command& command, const Arguments& args)
{
    try {
        ErrorCollector errors;
        return command.run(args, errors);
    } catch (const std::bad_alloc&) {
        binpatch::RemoveTemporaryFiles();
        return Failure(command.name, "out of memory");
    }
}

void EndBySignal(int signal)
{
    binpatch::RemoveTemporaryFiles();
    // The handler was reset to the default on entry: the signal ends the process once the
    // handler returns, and the parent sees by which signal.
    ::raise(signal);
}

// A command stopped from outside leaves no temporary file behind; a write beyond the file-size
// limit fails with an error instead of ending the process.
void InstallSignalHandlers()
{
    struct sigaction action = {};
    action.sa_handler = EndBySignal;
    action.sa_flags = SA_RESETHAND;
    const int stopping[] = {SIGTERM, SIGINT, SIGHUP};
    sigemptyset(&action.sa_mask);
    for (int signal : stopping)
        sigaddset(&action.sa_mask, signal);
    for (int signal : stopping)
        ::sigaction(signal, &action, nullptr);
    ::signal(SIGXFSZ, SIG_IGN);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return UsageError("missing command");
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, stdout);
        return kExitSuccess;
    }
    for (const Command& command : kCommands) {
        if (std::strcmp(argv[1], command.name) != 0)
            continue;
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
                std::fputs(kUsage, stdout);
                return kExitSuccess;
            }
        }
        Arguments args;
        if (const char* error = ParseArguments(argc - 2, argv + 2, command.allowed, &args))
            return UsageError(error);
        if (args.files.size() != command.fileCount)
            return UsageError("wrong number of file arguments");
        if (!FilesUsable(command, args))
            return kExitFailure;
        InstallSignalHandlers();
        binpatch::SetEngineThreads(args.threads);
        if (command.rebuilds)
            mallopt(M_TOP_PAD, 16 << 20);
        return RunCommand(command, args);
    }
    return UsageError("unknown command");
}
