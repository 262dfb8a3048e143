// Runs d88raw and d88split in process on the input, in a scratch directory, and checks what they
// write against the reader: a raw image of a given layout and of the disk's own holds, for every
// cylinder, head and sector number, the bytes readSector finds, filled with the fill byte; a run
// holds what readSectors gives; each part of a split is exactly its image's bytes, and only an
// image that can stand alone has one. Exit statuses are checked with them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "d88/d88file.h"
#include "fuzz/check.h"
#include "layout/layout.h"
#include "raw/raw.h"
#include "split/split.h"

namespace {

// Runs a command's whole in process with its messages kept out of the fuzzer's log.
int quietly(int (*command)(int, char**), std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int savedErr = dup(2);
    const int devNull = ::open("/dev/null", O_WRONLY);
    FUZZ_CHECK(savedErr >= 0 && devNull >= 0 && dup2(devNull, 2) == 2);
    close(devNull);
    const int status = command(int(args.size()), argv.data());
    FUZZ_CHECK(dup2(savedErr, 2) == 2);
    close(savedErr);
    return status;
}

// The raw image the reader gives for a layout, and whether any sector was not read whole.
std::vector<uint8_t> expectedRaw(d88::D88File& reader, const d88layout::Layout& layout, int first,
                                 int last, int n, int cylinders, int heads, uint8_t fill,
                                 bool& filled)
{
    const size_t size = size_t(128) << n;
    std::vector<uint8_t> out, sector(size + 1);
    filled = false;
    for (int c = 0; c < cylinders; ++c)
        for (int h = 0; h < heads; ++h)
            for (int r = first; r <= last; ++r) {
                const int slot = layout.slotOf(c, h);
                const int32_t got =
                    slot < d88::trackSlots
                        ? reader.readSector(slot, c, h, r, n, sector.data(), int32_t(size + 1))
                        : 0;
                filled = filled || size_t(got) != size;
                const size_t kept = size_t(got) < size ? size_t(got) : size;
                out.insert(out.end(), sector.begin(), sector.begin() + long(kept));
                out.insert(out.end(), size - kept, fill);
            }
    return out;
}

void checkRaw(const std::string& path, const std::string& work)
{
    d88::D88File reader;
    FUZZ_CHECK(reader.open(path.c_str()));
    const std::string out = work + "/raw.img";
    std::remove(out.c_str());

    // A layout given: five 1024-byte sectors on 30 cylinders of two heads, filled with 0xE5.
    int status = quietly(runD88raw, {"d88raw", "--sectors", "1-5", "--size", "3", "--cylinders",
                                     "30", "--heads", "2", "--fill", "0xE5", "-o", out, path});
    bool exists = false;
    std::vector<uint8_t> written = fuzz::readBack(out, exists);
    if (!reader.selectImage(0)) {
        FUZZ_CHECK(status == 1 && !exists);
        return;
    }
    // Where a cylinder and head are stored is the disk's own: one cylinder per slot or not.
    d88layout::Listings listings;
    struct stat st;
    FUZZ_CHECK(stat(path.c_str(), &st) == 0);
    const d88layout::Layout layout = d88layout::readImage(reader, st.st_size, listings).layout;
    bool filled = false;
    std::vector<uint8_t> expected = expectedRaw(reader, layout, 1, 5, 3, 30, 2, 0xE5, filled);
    FUZZ_CHECK(status == (filled ? 3 : 0) && exists);
    FUZZ_CHECK(written == expected);

    // The disk's own layout, where it has one.
    std::remove(out.c_str());
    status = quietly(runD88raw, {"d88raw", "-o", out, path});
    written = fuzz::readBack(out, exists);
    if (!layout.found || layout.cylinders == 0) {
        FUZZ_CHECK(status == 1 && !exists);
    } else {
        const d88layout::Shape& s = layout.shape;
        if (s.n > 8) {
            FUZZ_CHECK(status == 1 && !exists); // no record holds such a sector whole
        } else {
            expected = expectedRaw(reader, layout, s.first, s.last, s.n, layout.cylinders,
                                   layout.heads, 0, filled);
            FUZZ_CHECK(status == (filled ? 3 : 0) && exists);
            FUZZ_CHECK(written == expected);
        }
    }

    // A run from the first sector of the disk's first track.
    uint8_t id[4];
    int slot = 0;
    while (slot < d88::trackSlots && reader.readSectorIds(slot, id, 4) != 4)
        ++slot;
    if (slot == d88::trackSlots)
        return;
    std::remove(out.c_str());
    const std::string from = std::to_string(id[0]) + "," + std::to_string(id[1]) + "," +
                             std::to_string(id[2]) + "," + std::to_string(id[3]);
    status = quietly(runD88raw, {"d88raw", "--from", from, "--length", "5000", "--slot",
                                 std::to_string(slot), "--sectors", "1-9", "-o", out, path});
    written = fuzz::readBack(out, exists);
    reader.setSectorRange(1, 9);
    std::vector<uint8_t> run(5000);
    const int32_t got = reader.readSectors(slot, id[0], id[1], id[2], id[3], run.data(), 5000);
    run.resize(size_t(got));
    FUZZ_CHECK(status == (got == 5000 ? 0 : 3) && exists);
    FUZZ_CHECK(written == run);

    // A long run by the disk's own sector numbers, through as many tracks as it finds.
    std::remove(out.c_str());
    status = quietly(runD88raw, {"d88raw", "--from", from, "--length", "1000000", "--slot",
                                 std::to_string(slot), "-o", out, path});
    written = fuzz::readBack(out, exists);
    reader.setSectorRange(layout.found ? layout.shape.first : 1,
                          layout.found ? layout.shape.last : 16);
    run.assign(1000000, 0);
    const int32_t longGot =
        reader.readSectors(slot, id[0], id[1], id[2], id[3], run.data(), 1000000);
    run.resize(size_t(longGot));
    FUZZ_CHECK(status == (longGot == 1000000 ? 0 : 3) && exists);
    FUZZ_CHECK(written == run);
}

void checkSplit(const uint8_t* data, size_t size, const std::string& path, const std::string& work)
{
    const std::string dir = work + "/parts";
    mkdir(dir.c_str(), 0700);
    for (int i = 0; i < d88::maxImages; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/input.%02d.d88", i);
        std::remove((dir + name).c_str());
    }
    const int status = quietly(runD88split, {"d88split", "-d", dir, path});

    d88::D88File reader;
    FUZZ_CHECK(reader.open(path.c_str()));
    if (reader.getImageCount() == 0) {
        FUZZ_CHECK(status == 1);
        return;
    }
    bool skipped = false;
    int64_t end = 0;
    for (int i = 0; i < reader.getImageCount(); ++i) {
        FUZZ_CHECK(reader.selectImage(i));
        const int64_t offset = reader.getImageOffset();
        const int64_t length = uint32_t(reader.getImageSize());
        const bool whole = length >= d88::imageHeaderSize && offset + length <= int64_t(size);
        char name[32];
        std::snprintf(name, sizeof name, "/input.%02d.d88", i);
        bool exists = false;
        const std::vector<uint8_t> part = fuzz::readBack(dir + name, exists);
        FUZZ_CHECK(exists == whole);
        if (!whole) {
            skipped = true;
            continue;
        }
        FUZZ_CHECK(part.size() == size_t(length));
        FUZZ_CHECK(fuzz::sameBytes(part.data(), data + offset, part.size()));
        end = offset + length;
    }
    FUZZ_CHECK(status == 0 || status == 3);
    if (!skipped && end == int64_t(size))
        FUZZ_CHECK(status == 0);
    if (skipped)
        FUZZ_CHECK(status == 3);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string work = [] {
        std::string dir = fuzz::scratchDir() + "/apart";
        FUZZ_CHECK(mkdir(dir.c_str(), 0700) == 0);
        return dir;
    }();
    const std::string path = fuzz::writeInput(data, size);
    checkRaw(path, work);
    checkSplit(data, size, path, work);
    return 0;
}
