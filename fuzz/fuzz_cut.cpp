// Runs the whole cut on the input, in process, in a scratch directory, and checks it against the
// model's search of the first image (fuzz/model.h), not the reader's: no line and no file where a
// block's first sector is not found whole, and otherwise one `cutting ... NAME` line on standard
// output, in the order of the blocks, and a file of the block's full length holding the whole
// sectors found, then zeros, with a line on standard error for each block cut short; the status 0.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cutter/cut.h"
#include "fuzz/check.h"
#include "fuzz/model.h"

namespace {

struct Block {
    const char* name;
    int slot, c, h, r, length;
};

// Written out here as the README gives them, not taken from the cutter.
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
        return dir;
    }();
    for (const Block& b : blocks)
        std::remove(b.name);

    const std::string path = fuzz::writeInput(data, size);
    // Standard output and standard error are kept while the cut runs, to be compared.
    std::string said, complained;
    const int status = fuzz::runCapturing(runD88cut, {"d88cut", path}, said, complained);
    FUZZ_CHECK(status == 0);

    const fuzz::Model model(data, size);
    std::string lines, messages;
    for (const Block& b : blocks) {
        // Five sectors of 1024 bytes (N 3), R 1 to 5, on every track.
        std::vector<uint8_t> expected;
        if (!model.images().empty())
            expected = model.run(0, b.slot, b.c, b.h, b.r, 3, 1, 5, b.length);
        const size_t got = expected.size();
        bool exists = false;
        std::vector<uint8_t> written = fuzz::readBack(b.name, exists);
        FUZZ_CHECK(exists == (got > 0));
        if (!exists)
            continue;
        lines += std::string("cutting ... ") + b.name + "\n";
        expected.resize(size_t(b.length), 0);
        FUZZ_CHECK(written == expected);
        if (got < size_t(b.length))
            messages += std::string("d88cut: ") + b.name +
                        ": cut short: " + std::to_string(got / 1024) + " of " +
                        std::to_string(b.length / 1024) + " sectors read, the rest is zeros\n";
    }
    FUZZ_CHECK(said == lines);
    FUZZ_CHECK(complained == messages);
    return 0;
}
