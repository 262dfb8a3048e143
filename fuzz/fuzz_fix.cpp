// d88fix on any input, in process. Its statuses agree (-n with -o, --json with plain), a file with
// nothing to mend comes out byte for byte, what it writes passes the not-a-D88 test and, mended
// again, comes out the same. Nothing readable is lost, by two measures: every sector that a
// search (as the model walks it) finds on any slot of a written image, where it is a record of
// some track, is found by a search of that image in the output with the same bytes; and every
// record of a track the output keeps is in that track of the output, with its ID, fields and data,
// or, where its counts were left as they were, found by the search of that slot.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "d88/d88file.h"
#include "fix/fix.h"
#include "fuzz/check.h"
#include "fuzz/json_check.h"
#include "fuzz/model.h"
#include "layout/header.h"
#include "layout/layout.h"

namespace {

int fix(const std::vector<std::string>& options, const std::string& in)
{
    std::vector<std::string> args{"d88fix"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(in);
    return fuzz::runQuietly(runD88fix, args);
}

// A record as the output must keep it: its ID and the fields no mend sets, and its data as far as
// the input holds it.
using Kept = std::tuple<int, int, int, int, int, int, int, std::vector<uint8_t>>;

Kept kept(const d88::Record& r, const std::vector<uint8_t>& file)
{
    const int64_t size = int64_t(file.size());
    const int64_t held = std::max<int64_t>(0, std::min<int64_t>(r.dataSize, size - r.dataOffset));
    const uint8_t* data = file.data() + std::min(r.dataOffset, size);
    return {r.c,       r.h,           r.r,      r.n,
            r.density, r.deletedMark, r.status, std::vector<uint8_t>(data, data + held)};
}

// The tracks of the image at `offset` of `disk`, every entry read as far as the file goes.
d88layout::ImageTracks tracksAt(d88::D88File& disk, int64_t offset, int64_t fileSize,
                                d88layout::Listings& listings, int tableSlots)
{
    FUZZ_CHECK(disk.selectImageAt(int32_t(offset), int32_t(fileSize - offset)));
    return d88layout::readImage(disk, fileSize, listings, tableSlots);
}

// What the --json lines say: the images and slots made absent, and the images whose header of
// 160 entries grows by 16 bytes.
struct Said {
    std::set<std::pair<int, int>> absent, linked; // the entries that were the broken field
    std::set<int> grown;
    bool remains = false, mended = false;
};

Said parseSaid(const std::string& lines)
{
    Said said;
    size_t at = 0;
    while (at < lines.size()) {
        const size_t end = lines.find('\n', at);
        FUZZ_CHECK(end != std::string::npos);
        const std::string line = lines.substr(at, end - at);
        FUZZ_CHECK(fuzz::isJson(line));
        auto number = [&](const char* key) {
            const size_t k = line.find(key);
            FUZZ_CHECK(k != std::string::npos);
            return line.compare(k + std::strlen(key), 4, "null") == 0
                       ? -1
                       : std::atoi(line.c_str() + k + std::strlen(key));
        };
        const int image = number("\"image\":"), slot = number("\"slot\":");
        if (line.find("\"kind\":\"track-absent\"") != std::string::npos)
            said.absent.insert({image, slot});
        if (line.find("\"kind\":\"track-linked\"") != std::string::npos)
            said.linked.insert({image, slot});
        if (line.find("\"kind\":\"header-160\"") != std::string::npos)
            said.grown.insert(image);
        said.remains = said.remains || line.find("\"remains\":true") != std::string::npos;
        said.mended = said.mended || line.find("\"mended\":true") != std::string::npos;
        at = end + 1;
    }
    return said;
}

void checkNothingLost(const std::string& inPath, const std::vector<uint8_t>& input,
                      const std::string& outPath, const std::vector<uint8_t>& output,
                      const Said& said)
{
    d88::D88File in, out;
    FUZZ_CHECK(in.open(inPath.c_str()) && out.open(outPath.c_str()));
    const fuzz::Model inModel(input.data(), input.size()), outModel(output.data(), output.size());
    const std::vector<int64_t>& outImages = outModel.images();
    const int64_t inSize = int64_t(input.size()), outSize = int64_t(output.size());
    int64_t growth = 0;
    for (size_t i = 0; i < outImages.size() && outImages[i] < outSize; ++i) {
        // Where the output's image i came from: the headers of 160 entries before it grew.
        const int64_t from = outImages[i] - growth;
        const bool grown = said.grown.count(int(i)) > 0;
        if (grown)
            growth += 16;
        FUZZ_CHECK(from >= 0 && from + 672 <= inSize);
        const int tableSlots = grown ? 160 : d88::trackSlots;
        FUZZ_CHECK(out.selectImage(int32_t(i)));
        FUZZ_CHECK(d88layout::notD88Reasons(out, outSize).empty());
        d88layout::Listings outListings;
        const d88layout::ImageTracks outTracks =
            d88layout::readImage(out, outSize, outListings, d88::trackSlots);

        // What the output's searches find on any slot of the image, and its tracks' records.
        std::set<std::pair<uint32_t, std::vector<uint8_t>>> found;
        std::map<int, std::set<std::pair<uint32_t, std::vector<uint8_t>>>> foundOn;
        for (int slot = 0; slot < d88::trackSlots; ++slot)
            for (const fuzz::Found& f : outModel.searchFrom(outModel.trackStart(int(i), slot))) {
                const uint32_t id =
                    uint32_t(f.c) << 24 | uint32_t(f.h) << 16 | uint32_t(f.r) << 8 | f.n;
                found.insert({id, f.data});
                foundOn[slot].insert({id, f.data});
            }
        std::map<int, std::multiset<Kept>> outRecords;
        for (const d88layout::Track& t : outTracks.tracks)
            for (const d88::Record& r : t.listing->records)
                outRecords[t.slot].insert(kept(r, output));

        d88layout::Listings inListings;
        const d88layout::ImageTracks inTracks = tracksAt(in, from, inSize, inListings, tableSlots);
        std::set<int64_t> records; // headers of every track's records in the input
        for (const d88layout::Track& t : inTracks.tracks)
            if (!said.absent.count({int(i), t.slot}) && !said.linked.count({int(i), t.slot}))
                for (const d88::Record& r : t.listing->records)
                    records.insert(r.dataOffset - d88::recordHeaderSize);
        for (const d88layout::Track& t : inTracks.tracks) {
            // Every sector its searches find that is some track's record, whatever becomes of
            // this slot's entry.
            for (const fuzz::Found& f : inModel.searchFrom(from + t.offset)) {
                if (!records.count(f.header))
                    continue;
                const uint32_t id =
                    uint32_t(f.c) << 24 | uint32_t(f.h) << 16 | uint32_t(f.r) << 8 | f.n;
                if (!found.count({id, f.data}))
                    std::fprintf(stderr, "image %zu, slot %d: C%d H%d R%d N%d at %lld, %zu bytes\n",
                                 i, t.slot, f.c, f.h, f.r, f.n, static_cast<long long>(f.header),
                                 f.data.size());
                FUZZ_CHECK(found.count({id, f.data}));
            }
            if (said.absent.count({int(i), t.slot}) || said.linked.count({int(i), t.slot}))
                continue;
            std::multiset<Kept>& held = outRecords[t.slot];
            // Each is one of the slot's records in the output, or, where the output's counts
            // were left as they were, what its search finds there.
            for (const d88::Record& r : t.listing->records) {
                const Kept k = kept(r, input);
                auto it = held.find(k);
                if (it != held.end()) {
                    held.erase(it);
                    continue;
                }
                const uint32_t id =
                    uint32_t(r.c) << 24 | uint32_t(r.h) << 16 | uint32_t(r.r) << 8 | r.n;
                FUZZ_CHECK(foundOn[t.slot].count({id, std::get<7>(k)}));
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string work = [] {
        std::string dir = fuzz::scratchDir() + "/fix";
        FUZZ_CHECK(mkdir(dir.c_str(), 0700) == 0);
        return dir;
    }();
    const std::string path = fuzz::writeInput(data, size);
    const std::string out = work + "/out.d88", again = work + "/again.d88",
                      json = work + "/json.d88";
    std::remove(out.c_str());
    const int status = fix({"-o", out}, path);
    bool exists = false;
    const std::vector<uint8_t> written = fuzz::readBack(out, exists);
    const int dry = fix({"-n"}, path);
    FUZZ_CHECK(status == 0 || status == 1 || status == 3);
    if (status == 1) {
        FUZZ_CHECK(!exists && dry == 1);
        return 0;
    }
    FUZZ_CHECK(exists);
    // -n says 0 only when nothing is mended and nothing stays wrong: the file is then itself.
    FUZZ_CHECK(dry == 0 || dry == 3);
    if (dry == 0)
        FUZZ_CHECK(status == 0 && written == std::vector<uint8_t>(data, data + size));
    if (status == 3)
        FUZZ_CHECK(dry == 3);

    // The same mends as JSON Lines, and the same file.
    std::remove(json.c_str());
    std::string lines;
    {
        const std::string said = work + "/said.jsonl";
        std::fflush(stdout);
        const int saved = dup(1);
        const int to = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        FUZZ_CHECK(saved >= 0 && to >= 0 && dup2(to, 1) == 1);
        close(to);
        const int jsonStatus = fix({"--json", "-o", json}, path);
        std::fflush(stdout);
        FUZZ_CHECK(dup2(saved, 1) == 1);
        close(saved);
        FUZZ_CHECK(jsonStatus == status);
        const std::vector<uint8_t> text = fuzz::readBack(said, exists);
        lines.assign(text.begin(), text.end());
    }
    FUZZ_CHECK(fuzz::readBack(json, exists) == written);
    const Said said = parseSaid(lines);
    FUZZ_CHECK(said.remains == (status == 3));
    FUZZ_CHECK(!said.mended || dry == 3);

    checkNothingLost(path, std::vector<uint8_t>(data, data + size), out, written, said);

    // Mended again, nothing changes.
    FUZZ_CHECK(fix({"-n"}, out) == status);
    std::remove(again.c_str());
    FUZZ_CHECK(fix({"-o", again}, out) == status);
    FUZZ_CHECK(fuzz::readBack(again, exists) == written);
    return 0;
}
