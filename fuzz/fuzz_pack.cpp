// d88pack --like on any input, in process: d88raw takes the disk apart, and the raw image goes
// back. Unchanged, it gives the disk back byte for byte. Changed in every byte, the output
// differs from the disk only in the data d88raw read, holds the changed bytes there, reads back
// by d88raw as the changed raw image wherever the disk had a place for it, and the unchanged raw
// image put into it gives the disk back again.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fuzz/check.h"
#include "pack/pack.h"
#include "raw/raw.h"

namespace {

int raw(const std::vector<std::string>& options, const std::string& disk, const std::string& out)
{
    std::vector<std::string> args{"d88raw", "-q", "--force"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", out, disk});
    std::remove(out.c_str());
    return fuzz::runQuietly(runD88raw, args);
}

int pack(const std::vector<std::string>& options, const std::string& disk,
         const std::string& rawPath, const std::string& out)
{
    std::vector<std::string> args{"d88pack", "--like", disk, "--force"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", out, rawPath});
    std::remove(out.c_str());
    return fuzz::runQuietly(runD88pack, args);
}

void check(const uint8_t* data, size_t size, const std::string& path, const std::string& work,
           const std::vector<std::string>& options)
{
    const std::string rawPath = work + "/disk.img", changedPath = work + "/changed.img";
    const std::string outPath = work + "/out.d88", againPath = work + "/again.d88";
    const std::string backPath = work + "/back.img";
    bool exists = false;
    if (raw(options, path, rawPath) == 1)
        return; // no image, no layout: nothing to put back
    const std::vector<uint8_t> image = fuzz::readBack(rawPath, exists);
    FUZZ_CHECK(exists);
    const std::vector<uint8_t> input(data, data + size);

    // Unchanged: the disk itself.
    FUZZ_CHECK(pack(options, path, rawPath, outPath) == 0);
    FUZZ_CHECK(fuzz::readBack(outPath, exists) == input);

    std::vector<uint8_t> changed = image;
    for (uint8_t& b : changed)
        b ^= 0x5A;
    fuzz::writeFile(changedPath, changed.data(), changed.size());
    const int status = pack(options, path, changedPath, outPath);
    const std::vector<uint8_t> out = fuzz::readBack(outPath, exists);
    if (status == 1) {
        // Sectors on shared bytes or over record headers: refused, nothing written.
        FUZZ_CHECK(!exists);
        return;
    }
    FUZZ_CHECK((status == 0 || status == 3) && exists && out.size() == input.size());
    for (size_t i = 0; i < out.size(); ++i)
        FUZZ_CHECK(out[i] == input[i] || out[i] == (input[i] ^ 0x5A));
    // The disk reads as before, with the changed data where d88raw took it from.
    FUZZ_CHECK(raw(options, outPath, backPath) != 1);
    const std::vector<uint8_t> back = fuzz::readBack(backPath, exists);
    FUZZ_CHECK(back.size() == image.size());
    bool lost = false;
    for (size_t i = 0; i < back.size(); ++i) {
        FUZZ_CHECK(back[i] == image[i] || back[i] == changed[i]);
        lost = lost || back[i] != changed[i];
    }
    FUZZ_CHECK(status == (lost ? 3 : 0));
    // And the first raw image undoes it.
    FUZZ_CHECK(pack(options, outPath, rawPath, againPath) == 0);
    FUZZ_CHECK(fuzz::readBack(againPath, exists) == input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string work = [] {
        std::string dir = fuzz::scratchDir() + "/pack";
        FUZZ_CHECK(mkdir(dir.c_str(), 0700) == 0);
        return dir;
    }();
    const std::string path = fuzz::writeInput(data, size);
    check(data, size, path, work, {});
    check(data, size, path, work, {"--per-track"});
    check(data, size, path, work,
          {"--sectors", "1-5", "--size", "3", "--cylinders", "30", "--heads", "2"});
    return 0;
}
