// d88pack on any input, in process. With --like, of every image of the input: d88raw takes the
// image apart, and the raw image goes back. Unchanged, it gives the disk back byte for byte.
// Changed in every byte, the output differs from the disk only in the data d88raw read, holds
// the changed bytes there, keeps the image chain and every image's header as they were (by the
// model's reading, fuzz/model.h), reads back by d88raw as the changed raw image wherever the
// disk had a place for it, and the unchanged raw image put into it gives the disk back again.
// Without --force an image is refused, nothing written, status 1, exactly where d88raw refuses it
// as no D88 image. Plain packing of the input as a raw image, by a geometry taken from its first
// bytes: the tracks hold the records the geometry gives, one image per raw image, chained, and
// d88raw by the same geometry gives the raw image back byte for byte.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/model.h"
#include "pack/pack.h"
#include "raw/raw.h"

namespace {

using Bytes = std::vector<uint8_t>;

int raw(const std::vector<std::string>& options, const std::string& disk, const std::string& out)
{
    std::vector<std::string> args{"d88raw", "-q", "--force"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", out, disk});
    std::remove(out.c_str());
    return fuzz::runQuietly(runD88raw, args);
}

int pack(const std::vector<std::string>& options, const std::string& disk,
         const std::string& rawPath, const std::string& out, bool force = true)
{
    std::vector<std::string> args{"d88pack", "--like", disk};
    if (force)
        args.push_back("--force");
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", out, rawPath});
    std::remove(out.c_str());
    return fuzz::runQuietly(runD88pack, args);
}

// Whether every image of `before`'s chain is in `after` at the same place with the same header.
bool sameChain(const Bytes& before, const Bytes& after)
{
    const fuzz::Model a(before.data(), before.size()), b(after.data(), after.size());
    if (a.images() != b.images() || before.size() != after.size())
        return false;
    for (int64_t start : a.images())
        for (int64_t i = start; i < start + 688; ++i)
            if (before[size_t(i)] != after[size_t(i)])
                return false;
    return true;
}

void check(const Bytes& input, const std::string& path, const std::string& work,
           const std::vector<std::string>& options)
{
    const std::string rawPath = work + "/disk.img", changedPath = work + "/changed.img";
    const std::string outPath = work + "/out.d88", againPath = work + "/again.d88";
    const std::string backPath = work + "/back.img";
    bool exists = false;
    // Without --force, d88raw and d88pack refuse the same images, and nothing is written.
    std::vector<std::string> args{"d88raw"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", rawPath, path});
    std::remove(rawPath.c_str());
    std::string ignored, said;
    const int unforced = fuzz::runCapturing(runD88raw, args, ignored, said);
    const bool refused = said.find(" is not a D88 image (") != std::string::npos;
    fuzz::readBack(rawPath, exists);
    FUZZ_CHECK(!refused || (unforced == 1 && !exists));

    if (raw(options, path, rawPath) == 1)
        return; // no image, no layout: nothing to put back
    const Bytes image = fuzz::readBack(rawPath, exists);
    FUZZ_CHECK(exists);

    // Unchanged: the disk itself, or, without --force, nothing where it is no D88 image.
    FUZZ_CHECK(pack(options, path, rawPath, outPath, false) == (refused ? 1 : 0));
    const Bytes same = fuzz::readBack(outPath, exists);
    FUZZ_CHECK(refused ? !exists : exists && same == input);
    FUZZ_CHECK(pack(options, path, rawPath, outPath) == 0);
    FUZZ_CHECK(fuzz::readBack(outPath, exists) == input);

    Bytes changed = image;
    for (uint8_t& b : changed)
        b ^= 0x5A;
    fuzz::writeFile(changedPath, changed.data(), changed.size());
    const int status = pack(options, path, changedPath, outPath);
    const Bytes out = fuzz::readBack(outPath, exists);
    if (status == 1) {
        // Sectors on shared bytes or over record headers: refused, nothing written.
        FUZZ_CHECK(!exists);
        return;
    }
    FUZZ_CHECK((status == 0 || status == 3) && exists && out.size() == input.size());
    for (size_t i = 0; i < out.size(); ++i)
        FUZZ_CHECK(out[i] == input[i] || out[i] == (input[i] ^ 0x5A));
    // The images of the file, the other images too, stand where they stood, as they were.
    FUZZ_CHECK(sameChain(input, out));
    // The disk reads as before, with the changed data where d88raw took it from.
    FUZZ_CHECK(raw(options, outPath, backPath) != 1);
    const Bytes back = fuzz::readBack(backPath, exists);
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

// Plain packing: the first five bytes of the input choose a geometry and the fill byte, and the
// rest is the raw image, packed twice over into a file of two images.
void checkPlain(const Bytes& input, const std::string& work)
{
    if (input.size() < 5)
        return;
    const int first = input[0] & 3, sectors = 1 + input[1] % 9, n = input[2] % 4;
    const int heads = 1 + (input[3] & 1);
    const bool fm = input[3] & 2, cylindersGiven = input[3] & 4;
    const int fill = input[4];
    const Bytes data(input.begin() + 5, input.end());
    const size_t size = size_t(128) << n, track = size_t(sectors) * size;
    const size_t cylinder = track * size_t(heads);
    const size_t holds = (data.size() + cylinder - 1) / cylinder;
    const int cylinders = cylindersGiven ? 1 + input[3] / 8 % 82 : int(holds);
    const size_t wanted = size_t(cylinders) * cylinder;

    const std::string rawPath = work + "/plain.img", outPath = work + "/plain.d88";
    const std::string backPath = work + "/plain-back.img";
    fuzz::writeFile(rawPath, data.data(), data.size());
    std::vector<std::string> geometry = {
        "--sectors", std::to_string(first) + "-" + std::to_string(first + sectors - 1),
        "--size",    std::to_string(n),
        "--heads",   std::to_string(heads)};
    if (cylindersGiven)
        geometry.insert(geometry.end(), {"--cylinders", std::to_string(cylinders)});
    if (fm)
        geometry.push_back("--fm");
    const std::string fillText = std::to_string(fill);

    for (bool pad : {false, true}) {
        std::vector<std::string> args{"d88pack"};
        args.insert(args.end(), geometry.begin(), geometry.end());
        if (pad)
            args.insert(args.end(), {"--pad", "--fill", fillText});
        args.insert(args.end(), {"-o", outPath, rawPath, rawPath});
        std::remove(outPath.c_str());
        const int status = fuzz::runQuietly(runD88pack, args);
        bool exists = false;
        const Bytes out = fuzz::readBack(outPath, exists);
        // No cylinder at all, more than 82, more bytes than the cylinders hold, or fewer
        // without --pad: refused, nothing written.
        const bool fits = cylinders >= 1 && cylinders <= 82 && data.size() <= wanted &&
                          (pad || data.size() == wanted);
        if (!fits) {
            FUZZ_CHECK(status == 1 && !exists);
            continue;
        }
        FUZZ_CHECK(status == (data.size() == wanted ? 0 : 3) && exists);
        Bytes padded = data;
        padded.resize(wanted, uint8_t(fill));

        // Two images, end to end, each of the geometry's records in R order.
        const int64_t imageSize = 688 + int64_t(cylinders * heads * sectors) * int64_t(16 + size);
        FUZZ_CHECK(int64_t(out.size()) == 2 * imageSize);
        const fuzz::Model model(out.data(), out.size());
        FUZZ_CHECK(model.images() == std::vector<int64_t>({0, imageSize}));
        const int media = track > 6000 ? 0x20 : cylinders > 42 ? 0x10 : 0x00;
        size_t at = 0;
        for (int image = 0; image < 2; ++image) {
            FUZZ_CHECK(model.diskSize(image) == imageSize && model.mediaType(image) == media &&
                       model.writeProtect(image) == 0 && model.name(image).empty());
            at = 0;
            for (int slot = 0; slot < 164; ++slot) {
                const int c = slot / 2, h = slot % 2;
                const std::vector<d88::Record> records = model.records(image, slot, 65535);
                if (c >= cylinders || h >= heads) {
                    FUZZ_CHECK(model.trackStart(image, slot) < 0);
                    continue;
                }
                FUZZ_CHECK(records.size() == size_t(sectors));
                for (int i = 0; i < sectors; ++i) {
                    const d88::Record& r = records[size_t(i)];
                    FUZZ_CHECK(r.c == c && r.h == h && r.r == first + i && r.n == n);
                    FUZZ_CHECK(r.count == sectors && r.density == (fm ? 0x40 : 0x00));
                    FUZZ_CHECK(r.deletedMark == 0 && r.status == 0 && r.dataSize == int(size));
                    FUZZ_CHECK(
                        fuzz::sameBytes(out.data() + r.dataOffset, padded.data() + at, size));
                    at += size;
                }
            }
        }
        FUZZ_CHECK(at == padded.size());

        // And d88raw, by the same geometry, takes each back out byte for byte.
        for (int image = 0; image < 2; ++image) {
            std::vector<std::string> options{"d88raw",
                                             "--image",
                                             std::to_string(image),
                                             "--sectors",
                                             geometry[1],
                                             "--size",
                                             std::to_string(n),
                                             "--heads",
                                             std::to_string(heads),
                                             "--cylinders",
                                             std::to_string(cylinders),
                                             "-o",
                                             backPath,
                                             outPath};
            std::remove(backPath.c_str());
            FUZZ_CHECK(fuzz::runQuietly(runD88raw, options) == 0);
            FUZZ_CHECK(fuzz::readBack(backPath, exists) == padded);
        }
    }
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
    const Bytes input(data, data + size);
    const fuzz::Model model(data, size);
    // Every image of the chain, each place once: an image of disk size 0 is its own next one.
    std::vector<int64_t> done;
    for (size_t i = 0; i < model.images().size(); ++i) {
        const int64_t start = model.images()[i];
        bool seen = false;
        for (int64_t d : done)
            seen = seen || d == start;
        if (seen)
            continue;
        done.push_back(start);
        const std::vector<std::string> image = {"--image", std::to_string(i)};
        for (std::vector<std::string> options :
             {std::vector<std::string>{}, std::vector<std::string>{"--per-track"},
              std::vector<std::string>{"--sectors", "1-5", "--size", "3", "--cylinders", "30",
                                       "--heads", "2"}}) {
            if (i > 0)
                options.insert(options.end(), image.begin(), image.end());
            check(input, path, work, options);
        }
    }
    if (model.images().empty())
        check(input, path, work, {});
    checkPlain(input, work);
    return 0;
}
