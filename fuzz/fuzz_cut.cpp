// Runs the whole cut on the input, in process, in a scratch directory, and checks every output
// file against what the reader gives for its block: no file where the block's first sector is
// missing, and otherwise a file of the block's full length holding the whole sectors read, then
// zeros, and a line on standard error for each block that was cut short.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cutter/cut.h"
#include "d88/d88file.h"
#include "fuzz/check.h"

namespace {

struct Block {
    const char* name;
    int track, c, h, r, length;
};

const Block blocks[] = {
    {"PROG", 2, 1, 0, 1, 30720},   {"MUS00", 57, 28, 1, 1, 1024}, {"MUS01", 57, 28, 1, 2, 1024},
    {"MUS02", 57, 28, 1, 3, 2048}, {"MUS03", 57, 28, 1, 5, 2048},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string work = [] {
        std::string dir = fuzz::scratchDir() + "/cut";
        FUZZ_CHECK(mkdir(dir.c_str(), 0700) == 0);
        FUZZ_CHECK(chdir(dir.c_str()) == 0);
        // The cut's lines are not what is checked here.
        FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
        return dir;
    }();
    for (const Block& b : blocks)
        std::remove(b.name);

    std::string path = fuzz::writeInput(data, size);
    char program[] = "d88cut";
    std::vector<char> file(path.begin(), path.end());
    file.push_back(0);
    char* argv[] = {program, file.data(), nullptr};
    // Standard error is kept in a file while the cut runs, to be compared below.
    const std::string errPath = fuzz::scratchDir() + "/stderr";
    const int savedErr = dup(2);
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FUZZ_CHECK(savedErr >= 0 && errFd >= 0 && dup2(errFd, 2) == 2);
    close(errFd);
    const int status = runD88cut(2, argv);
    std::fflush(stderr);
    FUZZ_CHECK(dup2(savedErr, 2) == 2);
    close(savedErr);
    FUZZ_CHECK(status == 0);

    d88::D88File reader;
    FUZZ_CHECK(reader.open(path.c_str()));
    reader.selectImage(0);
    reader.setSectorRange(1, 5);
    static uint8_t expected[30720];
    std::string messages;
    for (const Block& b : blocks) {
        std::memset(expected, 0, sizeof expected);
        int32_t got = reader.readSectors(b.track, b.c, b.h, b.r, 3, expected, b.length);
        std::memset(expected + got, 0, size_t(b.length - got)); // a step read in part is not kept
        bool exists = false;
        std::vector<uint8_t> written = fuzz::readBack(b.name, exists);
        FUZZ_CHECK(exists == (got > 0));
        if (!exists)
            continue;
        FUZZ_CHECK(written.size() == size_t(b.length));
        FUZZ_CHECK(fuzz::sameBytes(written.data(), expected, written.size()));
        if (got < b.length)
            messages += std::string("d88cut: ") + b.name +
                        ": cut short: " + std::to_string(got / 1024) + " of " +
                        std::to_string(b.length / 1024) + " sectors read, the rest is zeros\n";
    }
    bool exists = false;
    std::vector<uint8_t> said = fuzz::readBack(errPath.c_str(), exists);
    FUZZ_CHECK(std::string(said.begin(), said.end()) == messages);
    return 0;
}
