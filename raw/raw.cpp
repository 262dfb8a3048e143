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
    "  -o OUT                write OUT instead of standard output\n"
    "  -h, --help            print this help\n"
    "  --version             print the version\n";

// The exit statuses.
constexpr int ok = 0, failure = 1, badUsage = 2, filled = 3;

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

int usageError(const char* what, const char* arg)
{
    std::fprintf(stderr, "d88raw: %s: %s\n%s", what, arg, usage);
    return badUsage;
}

int fail(const char* what, const std::string& reason)
{
    std::fprintf(stderr, "d88raw: %s: %s\n", what, reason.c_str());
    return failure;
}

bool number(const char* text, long long min, long long max, int& value)
{
    long long v = 0;
    if (!d88common::parseNumber(text, max, v) || v < min)
        return false;
    value = int(v);
    return true;
}

// "FIRST-LAST", each a sector number.
bool sectorRange(const char* text, int& first, int& last)
{
    const char* dash = std::strchr(text, '-');
    if (!dash)
        return false;
    const std::string a(text, dash);
    return number(a.c_str(), 0, 255, first) && number(dash + 1, 0, 255, last) && first <= last;
}

// "C,H,R,N", each a byte.
bool sectorId(const char* text, int (&id)[4])
{
    std::string rest = text;
    for (int i = 0; i < 4; ++i) {
        const size_t comma = rest.find(',');
        if ((comma == std::string::npos) != (i == 3))
            return false;
        if (!number(rest.substr(0, comma).c_str(), 0, 255, id[i]))
            return false;
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return true;
}

// Parses the command line; returns -1 to go on, or the exit status.
int parse(int argc, char** argv, Options& o)
{
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = nullptr;
        // "--name=value" and "--name value" alike.
        const size_t equals = arg.find('=');
        std::string name = arg;
        if (options && arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = argv[i] + equals + 1;
        }
        auto needValue = [&]() -> bool {
            if (value)
                return true;
            if (i + 1 == argc)
                return false;
            value = argv[++i];
            return true;
        };
        if (!options || arg == "-" || arg[0] != '-') {
            if (o.path)
                return usageError("more than one file", argv[i]);
            o.path = argv[i];
        } else if (arg == "--") {
            options = false;
        } else if (arg == "-h" || arg == "--help") {
            return d88common::printHelp("d88raw", usage, help);
        } else if (arg == "--version") {
            return d88common::printVersion("d88raw");
        } else if (name == "-o" || name == "--output") {
            if (!needValue())
                return usageError("option needs a file", argv[i]);
            o.output = value;
        } else if (name == "--image") {
            if (!needValue() || !number(value, 0, 1 << 30, o.image))
                return usageError("not an image number", value ? value : argv[i]);
        } else if (name == "--sectors") {
            if (!needValue() || !sectorRange(value, o.first, o.last))
                return usageError("not a range of sector numbers FIRST-LAST",
                                  value ? value : argv[i]);
        } else if (name == "--size") {
            if (!needValue() || !number(value, 0, 8, o.n))
                return usageError("not a size code from 0 to 8", value ? value : argv[i]);
        } else if (name == "--cylinders") {
            if (!needValue() || !number(value, 1, 256, o.cylinders))
                return usageError("not a number of cylinders from 1 to 256",
                                  value ? value : argv[i]);
        } else if (name == "--heads") {
            if (!needValue() || !number(value, 1, 2, o.heads))
                return usageError("not a number of heads, 1 or 2", value ? value : argv[i]);
        } else if (name == "--fill") {
            if (!needValue() || !number(value, 0, 255, o.fill))
                return usageError("not a byte", value ? value : argv[i]);
        } else if (name == "--from") {
            if (!needValue() || !sectorId(value, o.from))
                return usageError("not a sector ID C,H,R,N", value ? value : argv[i]);
            o.run = true;
        } else if (name == "--length") {
            long long v = 0;
            if (!needValue() || !d88common::parseNumber(value, INT32_MAX, v) || v == 0)
                return usageError("not a length in bytes", value ? value : argv[i]);
            o.length = v;
        } else if (name == "--slot") {
            if (!needValue() || !number(value, 0, d88::trackSlots - 1, o.slot))
                return usageError("not a track slot from 0 to 163", value ? value : argv[i]);
        } else {
            return usageError("unknown option", argv[i]);
        }
    }
    if (!o.path) {
        std::fputs(usage, stderr);
        return badUsage;
    }
    if (o.run != (o.length >= 0))
        return usageError("--from and --length go together", o.run ? "--from" : "--length");
    if (o.run && (o.n >= 0 || o.cylinders >= 0 || o.heads >= 0))
        return usageError("a run takes its size code from --from", "--size, --cylinders, --heads");
    if (!o.run && o.slot >= 0)
        return usageError("--slot goes with --from", "--slot");
    return -1;
}

std::string sectorList(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

// For each R, the first of a track's own records with ID (c, h, R, n), and how many there are:
// one pass over the track, however many records it holds.
struct RecordsByR {
    const d88::Record* first[256] = {};
    int copies[256] = {};

    void index(const d88layout::Records& records, int c, int h, int n)
    {
        *this = RecordsByR();
        for (const d88::Record& record : records)
            if (record.c == c && record.h == h && record.n == n) {
                if (!first[record.r])
                    first[record.r] = &record;
                ++copies[record.r];
            }
    }
};

// Writes the raw sector image; returns the exit status.
int writeRaw(d88::D88File& disk, const Options& o, const d88common::Input& input,
             d88common::Output& out)
{
    d88layout::Listings listings;
    const d88layout::ImageTracks image = d88layout::readImage(disk, input.size, listings);
    const d88layout::Layout& layout = image.layout;
    const bool fromDisk = layout.found;
    if (!fromDisk && (o.first < 0 || o.n < 0))
        return fail(o.path, "the tracks agree on no layout; give --sectors and --size");
    const int first = o.first >= 0 ? o.first : layout.shape.first;
    const int last = o.first >= 0 ? o.last : layout.shape.last;
    const int n = o.n >= 0 ? o.n : layout.shape.n;
    // A record's data size is 16 bits: no sector of a size code above 8 is ever whole.
    if (n > 8)
        return fail(o.path, "the tracks hold sectors of size code " + std::to_string(n) +
                                ", larger than a record can hold; give --size");
    const int heads = o.heads >= 0 ? o.heads : std::max(layout.heads, 1);
    const int cylinders = o.cylinders >= 0 ? o.cylinders : layout.cylinders;
    if (cylinders <= 0)
        return fail(o.path, "the image holds no track; give --cylinders");

    const size_t sectorSize = size_t(128) << n;
    const size_t sectors = size_t(last - first + 1);
    std::vector<uint8_t> track(sectors * sectorSize);
    // Room for one byte more of each sector, so that a longer data size shows.
    std::vector<uint8_t> read(sectors * (sectorSize + 1));
    std::vector<int32_t> sizes(sectors);
    const size_t pendingSize = std::max(size_t(1) << 16, track.size());
    std::vector<uint8_t> pending;
    pending.reserve(pendingSize);
    std::string reason;
    bool anyFilled = false;
    for (int c = 0; c < cylinders; ++c)
        for (int h = 0; h < heads; ++h) {
            const int slot = layout.slotOf(c, h);
            const d88layout::Track* t = nullptr;
            for (const d88layout::Track& candidate : image.tracks)
                if (candidate.slot == slot)
                    t = &candidate;
            RecordsByR byR;
            if (t)
                byR.index(t->listing->records, c, h, n);
            if (slot < d88::trackSlots)
                disk.readTrack(slot, c, h, first, last, n, read.data(), int32_t(sectorSize + 1),
                               sizes.data());
            else
                std::fill(sizes.begin(), sizes.end(), 0);
            if (d88common::readFailed(disk, reason))
                return fail(o.path, reason);
            std::vector<std::string> missing, shortData, longData, twice;
            for (int r = first; r <= last; ++r) {
                const size_t i = size_t(r - first);
                uint8_t* at = track.data() + i * sectorSize;
                const int32_t got = sizes[i];
                const size_t kept = std::min(size_t(got), sectorSize);
                std::memcpy(at, read.data() + i * (sectorSize + 1), kept);
                std::memset(at + kept, o.fill, sectorSize - kept);
                if (size_t(got) == sectorSize && byR.copies[r] <= 1)
                    continue;
                const int copies = byR.copies[r];
                const d88::Record* record = byR.first[r];
                const std::string name = "R" + std::to_string(r);
                if (got == 0 && !(record && record->dataSize == 0))
                    missing.push_back(name);
                else if (size_t(got) < sectorSize)
                    shortData.push_back(name + " (" + std::to_string(got) + " bytes)");
                else if (size_t(got) > sectorSize)
                    longData.push_back(
                        name + (record ? " (" + std::to_string(record->dataSize) + " bytes)" : ""));
                if (copies > 1)
                    twice.push_back(name);
            }
            // Written some tracks at a time through one buffer, rather than a track at a time.
            if (pending.size() + track.size() > pendingSize) {
                if (!out.write(pending.data(), pending.size(), reason))
                    return fail(out.name().c_str(), reason);
                pending.clear();
            }
            pending.insert(pending.end(), track.begin(), track.end());
            if (missing.empty() && shortData.empty() && longData.empty() && twice.empty())
                continue;
            std::string line;
            auto add = [&line](const std::vector<std::string>& names, const char* what) {
                if (!names.empty())
                    line += (line.empty() ? "" : "; ") + sectorList(names) + " " + what;
            };
            add(missing, "not found, filled");
            add(shortData, "shorter than the sector, padded");
            add(longData, "longer than the sector, cut");
            add(twice, "stored more than once, the first used");
            std::fprintf(stderr, "d88raw: %s: C%d H%d (slot %d): %s\n", o.path, c, h, slot,
                         line.c_str());
            anyFilled = anyFilled || !missing.empty() || !shortData.empty() || !longData.empty();
        }
    if (!out.write(pending.data(), pending.size(), reason) || !out.commit(reason))
        return fail(out.name().c_str(), reason);
    return anyFilled ? filled : ok;
}

// Writes the bytes of one run; returns the exit status.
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
    const int c = o.from[0], h = o.from[1], r = o.from[2], n = o.from[3];
    const int slot = o.slot >= 0 ? o.slot : c * 2 + h;
    std::vector<uint8_t> buffer(size_t(o.length));
    disk.setSectorRange(first, last);
    const int32_t got = disk.readSectors(slot, c, h, r, n, buffer.data(), int32_t(o.length));
    std::string reason;
    if (d88common::readFailed(disk, reason))
        return fail(o.path, reason);
    if (!out.write(buffer.data(), size_t(got), reason))
        return fail(out.name().c_str(), reason);
    if (!out.commit(reason))
        return fail(out.name().c_str(), reason);
    if (got == int32_t(o.length))
        return ok;
    // Where the run stopped: the sector after the last whole step, stepped as the reader does.
    const int32_t step = n <= 23 ? int32_t(128) << n : 0;
    int32_t at = slot, cc = c, hh = h, rr = r;
    for (int32_t done = 0; step > 0 && done < got; done += step)
        disk.nextSector(at, cc, hh, rr);
    std::fprintf(stderr,
                 "d88raw: %s: the run stopped at C%d H%d R%d N%d (slot %d): %d of %lld bytes "
                 "read\n",
                 o.path, cc, hh, rr, n, at, got, o.length);
    return filled;
}

d88::D88File disk;

} // namespace

int runD88raw(int argc, char** argv)
{
    Options o;
    const int parsed = parse(argc, argv, o);
    if (parsed >= 0)
        return parsed;
    try {
        d88common::Input input;
        std::string reason;
        if (!d88common::openInput(disk, o.path, input, reason) ||
            !d88common::selectInputImage(disk, o.image, input, reason))
            return fail(o.path, reason);
        d88common::Output out;
        if (!out.open(o.output, input.st, reason))
            return fail(o.output ? o.output : "standard output", reason);
        return o.run ? writeRun(disk, o, input, out) : writeRaw(disk, o, input, out);
    } catch (const std::bad_alloc&) {
        return fail(o.path, "out of memory");
    }
}
