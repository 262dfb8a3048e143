// Runs d88raw, d88split and d88hash in process on the input, in a scratch directory, and checks
// what they write against the reader: a raw image of a given layout and of the disk's own holds,
// for every cylinder, head and sector number, the bytes readSector finds, filled with the fill
// byte; one of --per-track holds each track's sectors, its own and those its search finds, as
// searches for their IDs find them; a run holds what readSectors gives; each part of a split is
// exactly its image's bytes, and only an image that can stand alone has one. An input that cannot
// be a D88 file is refused without --force and taken with it. Exit statuses are checked with them:
// 3 wherever a copy is not a clean one. d88hash lists every image up to one of disk size 0, each
// at the model's offset for its disk size as far as the file goes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "d88/d88file.h"
#include "fuzz/check.h"
#include "fuzz/model.h"
#include "hash/hash.h"
#include "layout/header.h"
#include "layout/layout.h"
#include "raw/raw.h"
#include "split/split.h"

namespace {

// Whether a copied record says its read failed or carries a deleted-data mark.
bool suspect(const d88::Record& r)
{
    return r.deletedMark != 0 || (r.status != 0 && !(r.status == 0x10 && r.deletedMark != 0));
}

const d88layout::Track* trackAt(const d88layout::ImageTracks& image, int slot)
{
    for (const d88layout::Track& t : image.tracks)
        if (t.slot == slot)
            return &t;
    return nullptr;
}

// The raw image the reader gives for a layout, and whether any track is not a clean copy: a
// sector not read whole, a suspect one, or a track of another shape.
std::vector<uint8_t> expectedRaw(d88::D88File& reader, const d88layout::ImageTracks& image,
                                 int first, int last, int n, int cylinders, int heads, uint8_t fill,
                                 bool& notClean)
{
    const d88layout::Layout& layout = image.layout;
    const size_t size = size_t(128) << n;
    std::vector<uint8_t> out, sector(size + 1);
    notClean = false;
    for (int c = 0; c < cylinders; ++c)
        for (int h = 0; h < heads; ++h) {
            const int slot = layout.slotOf(c, h);
            for (int r = first; r <= last; ++r) {
                int32_t got = 0;
                d88::Record used;
                if (slot < d88::trackSlots)
                    reader.readTrack(slot, c, h, r, r, n, sector.data(), int32_t(size + 1), &got,
                                     &used);
                notClean = notClean || size_t(got) != size || (used.dataOffset && suspect(used));
                const size_t kept = size_t(got) < size ? size_t(got) : size;
                out.insert(out.end(), sector.begin(), sector.begin() + long(kept));
                out.insert(out.end(), size - kept, fill);
            }
            const d88layout::Track* t = slot < d88::trackSlots ? trackAt(image, slot) : nullptr;
            if (t && t->listing->shaped) {
                const d88layout::Shape& s = t->listing->shape;
                notClean = notClean || s.first != first || s.last != last || s.n != n;
            }
        }
    return out;
}

// The image --per-track gives: each track's records that a search examines and its own records,
// in ascending R, the first of an ID met twice, each read by a search for its ID; a missing track
// as `sectors` sectors of size code n, filled. A sector found past the track's own records is no
// clean copy.
std::vector<uint8_t> expectedPerTrack(d88::D88File& reader, const d88layout::ImageTracks& image,
                                      int sectors, int n, int cylinders, int heads, uint8_t fill,
                                      bool& notClean)
{
    std::vector<uint8_t> out, data;
    std::vector<d88::Record> walked(static_cast<size_t>(d88::maxRecords));
    notClean = false;
    for (int c = 0; c < cylinders; ++c)
        for (int h = 0; h < heads; ++h) {
            const int slot = image.layout.slotOf(c, h);
            const d88layout::Track* t = slot < d88::trackSlots ? trackAt(image, slot) : nullptr;
            const size_t searched =
                t ? size_t(reader.readSearchedRecords(slot, walked.data(), d88::maxRecords)) : 0;
            if (!t || (t->listing->records.empty() && searched == 0)) {
                out.insert(out.end(), size_t(sectors) << (7 + n), fill);
                notClean = true;
                continue;
            }
            const d88layout::Records& records = t->listing->records;
            notClean = notClean || !t->listing->shaped || searched > records.size();
            std::vector<const d88::Record*> order;
            for (size_t i = 0; i < searched; ++i)
                order.push_back(&walked[i]);
            for (size_t i = searched; i < records.size(); ++i)
                order.push_back(&records[i]);
            std::stable_sort(
                order.begin(), order.end(),
                [](const d88::Record* a, const d88::Record* b) { return a->r < b->r; });
            std::vector<uint32_t> seen;
            for (const d88::Record* r : order) {
                const uint32_t id =
                    uint32_t(r->c) << 24 | uint32_t(r->h) << 16 | uint32_t(r->r) << 8 | r->n;
                if (std::find(seen.begin(), seen.end(), id) != seen.end())
                    continue;
                seen.push_back(id);
                const size_t size = r->n <= 8 ? size_t(128) << r->n : size_t(r->dataSize);
                notClean = notClean || r->n > 8;
                data.assign(size + 1, 0);
                int32_t got = 0;
                d88::Record used;
                reader.readTrack(slot, r->c, r->h, r->r, r->r, r->n, data.data(), int32_t(size + 1),
                                 &got, &used);
                notClean = notClean || size_t(got) != size || (used.dataOffset && suspect(used));
                const size_t kept = size_t(got) < size ? size_t(got) : size;
                out.insert(out.end(), data.begin(), data.begin() + long(kept));
                out.insert(out.end(), size - kept, fill);
            }
        }
    return out;
}

// The bytes of a run as the reader gives them, and whether a sector of it is suspect.
std::vector<uint8_t> expectedRun(d88::D88File& reader, int slot, const uint8_t (&id)[4],
                                 int32_t length, bool& anySuspect)
{
    std::vector<uint8_t> run(static_cast<size_t>(length));
    run.resize(size_t(reader.readSectors(slot, id[0], id[1], id[2], id[3], run.data(), length)));
    // The records the run read, stepped as it steps.
    anySuspect = false;
    int32_t at = slot, c = id[0], h = id[1], r = id[2];
    const int32_t step = id[3] <= 23 ? int32_t(128) << id[3] : 0;
    std::vector<uint8_t> sector(size_t(step > 65536 ? 65536 : step) + 1);
    for (size_t done = 0; step > 0 && done < run.size(); done += size_t(step)) {
        int32_t got = 0;
        d88::Record used;
        reader.readTrack(at, c, h, r, r, id[3], sector.data(), 1, &got, &used);
        anySuspect = anySuspect || suspect(used);
        reader.nextSector(at, c, h, r);
    }
    return run;
}

// Lines of `text`, each without its end.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// What -q changes: nothing written, nor the status, but the line of each track with notes, which
// gives way to one line that counts them.
void checkQuiet(const std::string& path, const std::string& said, const std::string& quiet)
{
    const std::string trackLine = "d88raw: " + path + ": C";
    std::vector<std::string> others;
    size_t tracks = 0;
    for (const std::string& line : linesOf(said)) {
        if (line.compare(0, trackLine.size(), trackLine) == 0 &&
            line.find(" (slot ") != std::string::npos)
            ++tracks;
        else
            others.push_back(line);
    }
    const std::string sum = "d88raw: " + path + ": " + std::to_string(tracks) +
                            (tracks == 1 ? " track" : " tracks") + " with notes";
    std::vector<std::string> rest;
    size_t sums = 0;
    for (const std::string& line : linesOf(quiet)) {
        if (line.compare(0, sum.size(), sum) == 0)
            ++sums;
        else
            rest.push_back(line);
    }
    FUZZ_CHECK(sums == (tracks > 0 ? 1u : 0u));
    FUZZ_CHECK(rest == others);
}

// d88raw on image `index` of the input (the default image where it is 0).
void checkRaw(const std::string& path, const std::string& work, int index)
{
    d88::D88File reader;
    FUZZ_CHECK(reader.open(path.c_str()));
    const std::string out = work + "/raw.img";
    std::remove(out.c_str());
    struct stat st;
    FUZZ_CHECK(stat(path.c_str(), &st) == 0);

    const std::vector<std::string> given = {
        "--sectors", "1-5", "--size", "3", "--cylinders", "30", "--heads", "2", "--fill", "0xE5"};
    // Each run is made twice, with -q the second time, and returns the first one's status.
    auto raw = [&](std::vector<std::string> options) {
        std::vector<std::string> args{"d88raw"};
        if (index != 0)
            args.insert(args.end(), {"--image", std::to_string(index)});
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-o", out, path});
        std::remove(out.c_str());
        std::string said, quiet, ignored;
        const int status = fuzz::runCapturing(runD88raw, args, ignored, said);
        bool exists = false;
        const std::vector<uint8_t> written = fuzz::readBack(out, exists);
        args.insert(args.begin() + 1, "-q");
        std::remove(out.c_str());
        FUZZ_CHECK(fuzz::runCapturing(runD88raw, args, ignored, quiet) == status);
        bool quietExists = false;
        FUZZ_CHECK(fuzz::readBack(out, quietExists) == written && quietExists == exists);
        checkQuiet(path, said, quiet);
        return status;
    };
    int status = raw(given);
    bool exists = false;
    std::vector<uint8_t> written = fuzz::readBack(out, exists);
    if (!reader.selectImage(index)) {
        FUZZ_CHECK(status == 1 && !exists);
        return;
    }
    // What is no D88 image is refused, and taken with --force.
    std::vector<std::string> force;
    if (!d88layout::notD88Reasons(reader, st.st_size).empty()) {
        FUZZ_CHECK(status == 1 && !exists);
        force.push_back("--force");
    }
    auto with = [&force](std::vector<std::string> options) {
        options.insert(options.end(), force.begin(), force.end());
        return options;
    };

    // A layout given: five 1024-byte sectors on 30 cylinders of two heads, filled with 0xE5.
    // Where a cylinder and head are stored is the disk's own: one cylinder per slot or not.
    d88layout::Listings listings;
    const d88layout::ImageTracks image = d88layout::readImage(reader, st.st_size, listings);
    const d88layout::Layout& layout = image.layout;
    status = raw(with(given));
    written = fuzz::readBack(out, exists);
    bool notClean = false;
    std::vector<uint8_t> expected = expectedRaw(reader, image, 1, 5, 3, 30, 2, 0xE5, notClean);
    FUZZ_CHECK(status == (notClean ? 3 : 0) && exists);
    FUZZ_CHECK(written == expected);

    // Each track at its own shape, missing ones at the given one.
    std::vector<std::string> perTrack = given;
    perTrack.push_back("--per-track");
    status = raw(with(perTrack));
    written = fuzz::readBack(out, exists);
    expected = expectedPerTrack(reader, image, 5, 3, 30, 2, 0xE5, notClean);
    FUZZ_CHECK(status == (notClean ? 3 : 0) && exists);
    FUZZ_CHECK(written == expected);

    // The disk's own layout, where it has one.
    status = raw(with({}));
    written = fuzz::readBack(out, exists);
    if (!layout.found || layout.cylinders == 0) {
        FUZZ_CHECK(status == 1 && !exists);
    } else {
        const d88layout::Shape& s = layout.shape;
        if (s.n > 8) {
            FUZZ_CHECK(status == 1 && !exists); // no record holds such a sector whole
        } else {
            expected = expectedRaw(reader, image, s.first, s.last, s.n, layout.cylinders,
                                   layout.heads, 0, notClean);
            FUZZ_CHECK(status == (notClean ? 3 : 0) && exists);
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
    const std::string from = std::to_string(id[0]) + "," + std::to_string(id[1]) + "," +
                             std::to_string(id[2]) + "," + std::to_string(id[3]);
    status = raw(with(
        {"--from", from, "--length", "5000", "--slot", std::to_string(slot), "--sectors", "1-9"}));
    written = fuzz::readBack(out, exists);
    reader.setSectorRange(1, 9);
    bool anySuspect = false;
    std::vector<uint8_t> run = expectedRun(reader, slot, id, 5000, anySuspect);
    FUZZ_CHECK(status == (run.size() == 5000 && !anySuspect ? 0 : 3) && exists);
    FUZZ_CHECK(written == run);

    // A long run by the disk's own sector numbers, through as many tracks as it finds.
    status = raw(with({"--from", from, "--length", "1000000", "--slot", std::to_string(slot)}));
    written = fuzz::readBack(out, exists);
    reader.setSectorRange(layout.found ? layout.shape.first : 1,
                          layout.found ? layout.shape.last : 16);
    run = expectedRun(reader, slot, id, 1000000, anySuspect);
    FUZZ_CHECK(status == (run.size() == 1000000 && !anySuspect ? 0 : 3) && exists);
    FUZZ_CHECK(written == run);
}

// d88split -v, with --force and without: the image chain is the model's (fuzz/model.h).
void checkSplit(const uint8_t* data, size_t size, const std::string& path, const std::string& work)
{
    const fuzz::Model model(data, size);
    const int count = int(model.images().size());
    d88::D88File reader;
    FUZZ_CHECK(reader.open(path.c_str()));
    FUZZ_CHECK(reader.getImageCount() == count);
    // The first image that is no D88 image, where one is: d88split stops there without --force.
    int notD88 = -1;
    for (int i = 0; i < count && notD88 < 0; ++i) {
        FUZZ_CHECK(reader.selectImage(i));
        if (!d88layout::notD88Reasons(reader, int64_t(size)).empty())
            notD88 = i;
    }
    const std::string dir = work + "/parts";
    mkdir(dir.c_str(), 0700);
    for (bool force : {false, true}) {
        for (int i = 0; i < d88::maxImages; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/input.%02d.d88", i);
            std::remove((dir + name).c_str());
        }
        std::vector<std::string> args{"d88split", "-v", "-d", dir, path};
        if (force)
            args.insert(args.begin() + 1, "--force");
        std::string named, ignored;
        const int status = fuzz::runCapturing(runD88split, args, named, ignored);
        if (count == 0) {
            FUZZ_CHECK(status == 1 && named.empty());
            return;
        }
        const int stop = force || notD88 < 0 ? count : notD88;
        bool skipped = false, chainEnded = false;
        int64_t end = 0;
        std::string parts; // each part written, named in order
        for (int i = 0; i < count; ++i) {
            const int64_t offset = model.images()[size_t(i)];
            const int64_t length = model.diskSize(i);
            const bool whole = i < stop && !chainEnded && length >= d88::imageHeaderSize &&
                               offset + length <= int64_t(size);
            chainEnded = chainEnded || (i < stop && length == 0);
            char name[32];
            std::snprintf(name, sizeof name, "/input.%02d.d88", i);
            bool exists = false;
            const std::vector<uint8_t> part = fuzz::readBack(dir + name, exists);
            FUZZ_CHECK(exists == whole);
            if (!whole) {
                skipped = skipped || i < stop;
                continue;
            }
            FUZZ_CHECK(part.size() == size_t(length));
            FUZZ_CHECK(fuzz::sameBytes(part.data(), data + offset, part.size()));
            parts += dir + name + "\n";
            end = offset + length;
        }
        FUZZ_CHECK(named == parts);
        if (stop < count && !chainEnded) {
            FUZZ_CHECK(status == 1);
            continue;
        }
        FUZZ_CHECK(status == 0 || status == 3);
        if (!skipped && end == int64_t(size))
            FUZZ_CHECK(status == 0);
        if (skipped)
            FUZZ_CHECK(status == 3);
    }
}

// d88hash --json: one line, of the model's images as d88hash cuts them.
void checkHash(const uint8_t* data, size_t size, const std::string& path)
{
    const fuzz::Model model(data, size);
    std::string out, err;
    const int status = fuzz::runCapturing(runD88hash, {"d88hash", "--json", path}, out, err);
    if (model.images().empty()) {
        FUZZ_CHECK(status == 1 && out.empty());
        return;
    }
    FUZZ_CHECK(status == 0);
    for (size_t i = 0; i < model.images().size(); ++i) {
        const int64_t length = model.diskSize(int(i));
        if (length == 0)
            break;
        const int64_t offset = model.images()[i];
        const size_t at = out.find("{\"index\":" + std::to_string(i) + ",");
        FUZZ_CHECK(at != std::string::npos);
        const std::string where =
            "\"offset\":" + std::to_string(offset) +
            ",\"size\":" + std::to_string(std::min<int64_t>(length, int64_t(size) - offset)) + ",";
        FUZZ_CHECK(out.find(where, at) != std::string::npos);
    }
    FUZZ_CHECK(out.find('\n') == out.size() - 1);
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
    // Every image, each place once (an image of disk size 0 is its own next one), and the one past
    // the last, which there is not.
    const fuzz::Model model(data, size);
    const std::vector<int64_t>& starts = model.images();
    for (size_t i = 0; i <= starts.size(); ++i)
        if (i == starts.size() || std::find(starts.begin(), starts.begin() + long(i), starts[i]) ==
                                      starts.begin() + long(i))
            checkRaw(path, work, int(i));
    checkSplit(data, size, path, work);
    checkHash(data, size, path);
    return 0;
}
