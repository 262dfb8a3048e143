// d88raw: writes one image of a D88 file as a raw sector image, every sector found by its ID, or
// the bytes of one run of sectors as the reader's run gives them.
#include "raw/raw.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/input.h"
#include "common/output.h"
#include "d88/d88file.h"
#include "layout/layout.h"

namespace {

const char usage[] =
    "usage: d88raw [--image N] [--sectors FIRST-LAST] [--size N] [--cylinders K]\n"
    "              [--heads 1|2] [--fill BYTE] [-o OUT] FILE\n"
    "       d88raw --from C,H,R,N --length BYTES [--slot S] [--sectors FIRST-LAST]\n"
    "              [--image N] [-o OUT] FILE\n";

const char help[] =
    "Writes an image of a D88 file as a raw sector image: for each cylinder, each head and each\n"
    "sector number of the layout, the sector found by its ID, 128 << N bytes. The layout is the\n"
    "one the disk's tracks agree on, or given.\n"
    "\n"
    "  --image N             the image, counted from 0 (default 0)\n"
    "  --sectors FIRST-LAST  the sector numbers of every track\n"
    "  --size N              the size code N of every sector (0 to 8)\n"
    "  --cylinders K         cylinders 0 to K - 1\n"
    "  --heads 1|2           heads per cylinder\n"
    "  --fill BYTE           the byte for what is not found (default 0)\n"
    "  --from C,H,R,N        write the run from this sector on instead\n"
    "  --length BYTES        the bytes of that run\n"
    "  --slot S              the track slot the run begins on (default C x 2 + H)\n"
    "  -o, --output OUT      write OUT instead of standard output\n"
    "  -h, --help            print this help\n"
    "  --version             print the version\n";

// The exit statuses.
constexpr int ok = 0, filled = 3;

struct Options {
    int image = 0;
    int first = -1, last = -1; // --sectors
    int n = -1;                // --size
    int cylinders = -1;
    int heads = -1;
    int fill = 0;
    bool run = false; // --from
    int from[4] = {};
    long long length = -1;
    int slot = -1;
    const char* output = nullptr;
    const char* path = nullptr;
};

int fail(const std::string& what, const std::string& reason)
{
    return d88common::fail("d88raw", what, reason);
}

// "FIRST-LAST", each a sector number.
bool sectorRange(const char* text, int& first, int& last)
{
    const char* dash = std::strchr(text, '-');
    if (!dash)
        return false;
    const std::string a(text, dash);
    return d88common::parseNumber(a.c_str(), 0, 255, first) &&
           d88common::parseNumber(dash + 1, 0, 255, last) && first <= last;
}

// "C,H,R,N", each a byte.
bool sectorId(const char* text, int (&id)[4])
{
    std::string rest = text;
    for (int i = 0; i < 4; ++i) {
        const size_t comma = rest.find(',');
        if ((comma == std::string::npos) != (i == 3))
            return false;
        if (!d88common::parseNumber(rest.substr(0, comma).c_str(), 0, 255, id[i]))
            return false;
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return true;
}

enum Key { image = 256, sectors, size, cylinders, heads, fill, from, length, slot };

// Parses the command line; returns -1 to go on, or the exit status.
int parse(int argc, char** argv, Options& o)
{
    using d88common::parseNumber;
    d88common::CommandLine line("d88raw", usage, help);
    const int parsed = line.parse(
        argc, argv,
        {{"output", 'o', true, 'o'},
         {"image", 0, true, image},
         {"sectors", 0, true, sectors},
         {"size", 0, true, size},
         {"cylinders", 0, true, cylinders},
         {"heads", 0, true, heads},
         {"fill", 0, true, fill},
         {"from", 0, true, from},
         {"length", 0, true, length},
         {"slot", 0, true, slot}},
        [&](int key, const char* value) -> std::string {
            switch (key) {
            case 'o':
                o.output = value;
                return "";
            case image:
                return parseNumber(value, 0, 1 << 30, o.image) ? "" : "not an image number";
            case sectors:
                return sectorRange(value, o.first, o.last)
                           ? ""
                           : "not a range of sector numbers FIRST-LAST";
            case size:
                return parseNumber(value, 0, 8, o.n) ? "" : "not a size code from 0 to 8";
            case cylinders:
                return parseNumber(value, 1, 256, o.cylinders)
                           ? ""
                           : "not a number of cylinders from 1 to 256";
            case heads:
                return parseNumber(value, 1, 2, o.heads) ? "" : "not a number of heads, 1 or 2";
            case fill:
                return parseNumber(value, 0, 255, o.fill) ? "" : "not a byte";
            case from:
                o.run = true;
                return sectorId(value, o.from) ? "" : "not a sector ID C,H,R,N";
            case length:
                return parseNumber(value, 1, INT32_MAX, o.length) ? "" : "not a length in bytes";
            case slot:
                return parseNumber(value, 0, d88::trackSlots - 1, o.slot)
                           ? ""
                           : "not a track slot from 0 to 163";
            }
            return "unknown option";
        });
    if (parsed >= 0)
        return parsed;
    if (const int status = line.oneFile(o.path); status >= 0)
        return status;
    if (o.run != (o.length >= 0))
        return line.usageError("--from and --length go together");
    if (o.run && (o.n >= 0 || o.cylinders >= 0 || o.heads >= 0))
        return line.usageError("a run takes its size code from --from, not --size, --cylinders "
                               "or --heads");
    if (!o.run && o.slot >= 0)
        return line.usageError("--slot goes with --from");
    return -1;
}

// What a raw image holds: for each cylinder and head, sectors first to last of size code n.
struct Geometry {
    int first = 0, last = 0, n = 0, cylinders = 0, heads = 0;
    size_t sectorSize() const { return size_t(128) << n; }
    size_t sectors() const { return size_t(last - first + 1); }
};

// The geometry the options give, the rest taken from the disk's layout; false with `reason`
// set when neither gives it.
bool chooseGeometry(const Options& o, const d88layout::Layout& layout, Geometry& g,
                    std::string& reason)
{
    if (!layout.found && (o.first < 0 || o.n < 0)) {
        reason = "the tracks agree on no layout; give --sectors and --size";
        return false;
    }
    g.first = o.first >= 0 ? o.first : layout.shape.first;
    g.last = o.first >= 0 ? o.last : layout.shape.last;
    g.n = o.n >= 0 ? o.n : layout.shape.n;
    // A record's data size is 16 bits: no sector of a size code above 8 is ever whole.
    if (g.n > 8) {
        reason = "the tracks hold sectors of size code " + std::to_string(g.n) +
                 ", larger than a record can hold; give --size";
        return false;
    }
    g.heads = o.heads >= 0 ? o.heads : std::max(layout.heads, 1);
    g.cylinders = o.cylinders >= 0 ? o.cylinders : layout.cylinders;
    if (g.cylinders <= 0) {
        reason = "the image holds no track; give --cylinders";
        return false;
    }
    return true;
}

// How many of a track's own records have each R with the given C, H and N: a search finds the
// first, and a copy past it is worth a word.
void countCopies(const d88layout::Track* track, int c, int h, int n, int (&copies)[256])
{
    std::fill(std::begin(copies), std::end(copies), 0);
    if (track)
        for (const d88::Record& record : track->listing->records)
            if (record.c == c && record.h == h && record.n == n)
                ++copies[record.r];
}

// What was amiss with the sectors of one track, by kind, in R order.
struct TrackNotes {
    std::vector<std::string> missing, shortData, longData, twice;

    bool empty() const
    {
        return missing.empty() && shortData.empty() && longData.empty() && twice.empty();
    }
    // Whether the track's bytes are not the disk's whole sectors (a duplicate alone is not:
    // the first is used, as a search does).
    bool filled() const { return !missing.empty() || !shortData.empty() || !longData.empty(); }
    std::string text() const
    {
        std::string line;
        auto add = [&line](const std::vector<std::string>& names, const char* what) {
            if (names.empty())
                return;
            std::string list;
            for (const std::string& name : names)
                list += (list.empty() ? "" : ", ") + name;
            line += (line.empty() ? "" : "; ") + list + " " + what;
        };
        add(missing, "not found, filled");
        add(shortData, "shorter than the sector, padded");
        add(longData, "longer than the sector, cut");
        add(twice, "stored more than once, the first used");
        return line;
    }
};

// A track's sectors as read: each R's data (one byte past the sector, so that a longer data
// size shows), its size, and the record it came from.
struct TrackRead {
    explicit TrackRead(const Geometry& g)
        : data(g.sectors() * (g.sectorSize() + 1)), sizes(g.sectors()), records(g.sectors())
    {
    }
    std::vector<uint8_t> data;
    std::vector<int32_t> sizes;
    std::vector<d88::Record> records;
};

// Reads cylinder c, head h of the geometry into `track`, each sector at its place, padded with
// `fill` or cut to the sector size, and says in `notes` what was not whole. False when the file
// could not be read.
bool readRawTrack(d88::D88File& disk, const d88layout::ImageTracks& image, const Geometry& g, int c,
                  int h, uint8_t fill, TrackRead& read, std::vector<uint8_t>& track,
                  TrackNotes& notes)
{
    const int slot = image.layout.slotOf(c, h);
    const size_t sectorSize = g.sectorSize();
    std::fill(read.records.begin(), read.records.end(), d88::Record());
    std::fill(read.sizes.begin(), read.sizes.end(), 0);
    if (slot < d88::trackSlots)
        disk.readTrack(slot, c, h, g.first, g.last, g.n, read.data.data(), int32_t(sectorSize + 1),
                       read.sizes.data(), read.records.data());
    if (disk.getReadError() != 0)
        return false;
    const d88layout::Track* listed = nullptr;
    for (const d88layout::Track& t : image.tracks)
        if (t.slot == slot)
            listed = &t;
    int copies[256];
    countCopies(listed, c, h, g.n, copies);
    for (int r = g.first; r <= g.last; ++r) {
        const size_t i = size_t(r - g.first);
        const size_t got = size_t(read.sizes[i]);
        const size_t kept = std::min(got, sectorSize);
        uint8_t* at = track.data() + i * sectorSize;
        std::memcpy(at, read.data.data() + i * (sectorSize + 1), kept);
        std::memset(at + kept, fill, sectorSize - kept);
        if (got == sectorSize && copies[r] <= 1)
            continue;
        const d88::Record& record = read.records[i];
        const bool found = record.dataOffset != 0; // data never starts at the file's first byte
        const std::string name = "R" + std::to_string(r);
        if (!found)
            notes.missing.push_back(name);
        else if (got < sectorSize)
            notes.shortData.push_back(name + " (" + std::to_string(got) + " bytes)");
        else if (got > sectorSize)
            notes.longData.push_back(name + " (" + std::to_string(record.dataSize) + " bytes)");
        if (copies[r] > 1)
            notes.twice.push_back(name);
    }
    return true;
}

// Writes the raw sector image; returns the exit status.
int writeRaw(d88::D88File& disk, const Options& o, const d88common::Input& input,
             d88common::Output& out)
{
    d88layout::Listings listings;
    const d88layout::ImageTracks image = d88layout::readImage(disk, input.size, listings);
    Geometry g;
    std::string reason;
    if (!chooseGeometry(o, image.layout, g, reason))
        return fail(o.path, reason);
    TrackRead read(g);
    std::vector<uint8_t> track(g.sectors() * g.sectorSize());
    bool anyFilled = false;
    for (int c = 0; c < g.cylinders; ++c)
        for (int h = 0; h < g.heads; ++h) {
            TrackNotes notes;
            if (!readRawTrack(disk, image, g, c, h, uint8_t(o.fill), read, track, notes) &&
                d88common::readFailed(disk, reason))
                return fail(o.path, reason);
            if (!out.write(track.data(), track.size(), reason))
                return fail(out.name(), reason);
            if (notes.empty())
                continue;
            d88common::say("d88raw", o.path,
                           "C" + std::to_string(c) + " H" + std::to_string(h) + " (slot " +
                               std::to_string(image.layout.slotOf(c, h)) + "): " + notes.text());
            anyFilled = anyFilled || notes.filled();
        }
    if (!out.commit(reason))
        return fail(out.name(), reason);
    return anyFilled ? filled : ok;
}

// Where a run is: the track slot it reads and the ID of its next sector.
struct RunAt {
    int32_t slot, c, h, r;
};

// Writes the bytes of one run as the reader's run gives them, a track at a time: each track
// the run visits is walked once for all the sectors it reads there, and only those sectors are
// held. Returns the exit status.
int writeRun(d88::D88File& disk, const Options& o, const d88common::Input& input,
             d88common::Output& out)
{
    int first = o.first, last = o.last;
    if (first < 0) {
        // The sector numbers of the disk's layout, or the reader's own, 1 to 16.
        d88layout::Listings listings;
        const d88layout::Layout layout = d88layout::readImage(disk, input.size, listings).layout;
        first = layout.found ? layout.shape.first : 1;
        last = layout.found ? layout.shape.last : 16;
    }
    disk.setSectorRange(first, last);
    const int n = o.from[3];
    RunAt at = {o.slot >= 0 ? o.slot : o.from[0] * 2 + o.from[1], o.from[0], o.from[1], o.from[2]};
    // The reader's run reads no size code above 23; no data size holds more than 65,535 bytes,
    // so a step of more is never whole, and no sector need be held past that.
    const int64_t sectorSize = int64_t(128) << std::min(n, 23);
    const int64_t held = std::min<int64_t>(sectorSize, 65536);
    const int64_t length = o.length;
    int64_t done = 0;
    std::vector<uint8_t> data;
    std::vector<int32_t> sizes;
    std::string reason;
    while (n <= 23 && done < length && at.r <= 255) {
        // The sectors the run reads on this track: up to the last sector number, after which it
        // moves on to the next track; from past it, R only grows.
        const int end = at.r <= last ? last : 255;
        const int64_t stepsLeft = (length - done + sectorSize - 1) / sectorSize;
        const int count = int(std::min<int64_t>(end - at.r + 1, stepsLeft));
        data.resize(size_t(count) * size_t(held));
        sizes.assign(size_t(count), 0);
        disk.readTrack(at.slot, at.c, at.h, at.r, at.r + count - 1, n, data.data(), int32_t(held),
                       sizes.data());
        if (d88common::readFailed(disk, reason))
            return fail(o.path, reason);
        bool stopped = false;
        for (int i = 0; i < count && !stopped; ++i) {
            const int64_t step = std::min(sectorSize, length - done);
            stopped = sizes[size_t(i)] < step;
            if (stopped)
                break;
            if (!out.write(data.data() + size_t(i) * size_t(held), size_t(step), reason))
                return fail(out.name(), reason);
            done += step;
            disk.nextSector(at.slot, at.c, at.h, at.r);
        }
        if (stopped)
            break;
    }
    if (!out.commit(reason))
        return fail(out.name(), reason);
    if (done == length)
        return ok;
    d88common::say("d88raw", o.path,
                   "the run stopped at C" + std::to_string(at.c) + " H" + std::to_string(at.h) +
                       " R" + std::to_string(at.r) + " N" + std::to_string(n) + " (slot " +
                       std::to_string(at.slot) + "): " + std::to_string(done) + " of " +
                       std::to_string(length) + " bytes read");
    return filled;
}

} // namespace

int runD88raw(int argc, char** argv)
{
    Options o;
    const int parsed = parse(argc, argv, o);
    if (parsed >= 0)
        return parsed;
    try {
        d88::D88File disk;
        d88common::Input input;
        std::string reason;
        if (!d88common::openInput(disk, o.path, input, reason) ||
            !d88common::selectInputImage(disk, o.image, input, reason))
            return fail(o.path, reason);
        d88common::Output out;
        if (!out.open(o.output, disk, reason))
            return fail(o.output ? o.output : "standard output", reason);
        return o.run ? writeRun(disk, o, input, out) : writeRaw(disk, o, input, out);
    } catch (const std::bad_alloc&) {
        return fail(o.path, "out of memory");
    }
}
