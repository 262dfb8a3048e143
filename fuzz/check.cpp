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
