#include "fuzz/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace fuzz {

const std::string& scratchDir()
{
    // Never destroyed, so that the handler that removes the directory at exit can still name it.
    static const std::string* dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/d88fuzz.XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchDir(), ignored);
        });
        return new std::string(pattern);
    }();
    return *dir;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(std::fclose(f) == 0);
}

std::string writeInput(const uint8_t* data, size_t size)
{
    std::string path = scratchDir() + "/input.d88";
    writeFile(path, data, size);
    return path;
}

std::vector<uint8_t> readBack(const std::string& name, bool& exists)
{
    std::vector<uint8_t> bytes;
    std::FILE* f = std::fopen(name.c_str(), "rb");
    exists = f != nullptr;
    if (!f)
        return bytes;
    uint8_t buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(f);
    return bytes;
}

int runQuietly(int (*command)(int, char**), std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (std::getenv("FUZZ_VERBOSE"))
        return command(int(args.size()), argv.data());
    const int savedErr = dup(2);
    const int devNull = ::open("/dev/null", O_WRONLY);
    FUZZ_CHECK(savedErr >= 0 && devNull >= 0 && dup2(devNull, 2) == 2);
    close(devNull);
    const int status = command(int(args.size()), argv.data());
    FUZZ_CHECK(dup2(savedErr, 2) == 2);
    close(savedErr);
    return status;
}

} // namespace fuzz

namespace fuzz {

namespace {

// Descriptor `fd` sent to file `path` until restore(), the old one kept.
struct Redirect {
    Redirect(int which, const std::string& path) : fd(which), saved(dup(which))
    {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        FUZZ_CHECK(saved >= 0 && file >= 0 && dup2(file, fd) == fd);
        close(file);
    }
    void restore()
    {
        FUZZ_CHECK(dup2(saved, fd) == fd);
        close(saved);
    }
    int fd, saved;
};

std::string contents(const std::string& path)
{
    bool exists = false;
    const std::vector<uint8_t> bytes = readBack(path, exists);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

int runCapturing(int (*command)(int, char**), std::vector<std::string> args, std::string& out,
                 std::string& err)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outPath = scratchDir() + "/stdout", errPath = scratchDir() + "/stderr";
    std::fflush(stdout);
    std::fflush(stderr);
    Redirect toOut(1, outPath), toErr(2, errPath);
    const int status = command(int(args.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    toErr.restore();
    toOut.restore();
    out = contents(outPath);
    err = contents(errPath);
    if (std::getenv("FUZZ_VERBOSE"))
        std::fprintf(stderr, "%s%s", out.c_str(), err.c_str());
    return status;
}

} // namespace fuzz
