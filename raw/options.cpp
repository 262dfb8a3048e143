// d88raw's command line.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/cli.h"
#include "layout/geometry.h"
#include "raw/command.h"

namespace d88raw {

namespace {

const char usage[] =
    "usage: d88raw [--image N] [--per-track] [--sectors FIRST-LAST] [--size N]\n"
    "              [--cylinders K] [--heads 1|2] [--fill BYTE] [-q] [--force] [-o OUT] FILE\n"
    "       d88raw --from C,H,R,N --length BYTES [--slot S] [--sectors FIRST-LAST]\n"
    "              [--image N] [-q] [--force] [-o OUT] FILE\n";

const char help[] =
    "Writes an image of a D88 file as a raw sector image: for each cylinder, each head and each\n"
    "sector number of the layout, the sector found by its ID, 128 << N bytes. The layout is the\n"
    "one the disk's tracks agree on, or given. A FILE of - is standard input.\n"
    "\n"
    "  --image N             the image, counted from 0 (default 0)\n"
    "  --sectors FIRST-LAST  the sector numbers of every track\n"
    "  --size N              the size code N of every sector (0 to 8)\n"
    "  --cylinders K         cylinders 0 to K - 1\n"
    "  --heads 1|2           heads per cylinder\n"
    "  --fill BYTE           the byte for what is not found (default 0)\n"
    "  --per-track           write each track at its own shape: its sectors in R order, each of\n"
    "                        its own size\n"
    "  -q, --quiet           one line of what was not a clean copy, not one for each track\n"
    "  --force               take an image whose header cannot be a D88 header\n"
    "  --from C,H,R,N        write the run from this sector on instead\n"
    "  --length BYTES        the bytes of that run\n"
    "  --slot S              the track slot the run begins on (default C x 2 + H)\n"
    "  -o, --output OUT      write OUT instead of standard output\n"
    "  -h, --help            print this help\n"
    "  --version             print the version\n";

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

enum Key {
    image = 256,
    sectors,
    size,
    cylinders,
    heads,
    fill,
    perTrack,
    force,
    from,
    length,
    slot
};

} // namespace

int parse(int argc, char** argv, Options& o)
{
    using d88common::parseNumber;
    using d88layout::GeometryOption;
    using d88layout::takeGeometryOption;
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
         {"per-track", 0, false, perTrack},
         {"quiet", 'q', false, 'q'},
         {"force", 0, false, force},
         {"from", 0, true, from},
         {"length", 0, true, length},
         {"slot", 0, true, slot}},
        [&](int key, const char* value) -> std::string {
            switch (key) {
            case 'o':
                o.output = value;
                return *value ? "" : "not a file name";
            case image:
                return parseNumber(value, 0, 1 << 30, o.image) ? "" : "not an image number";
            case sectors:
                return takeGeometryOption(GeometryOption::sectors, value, o.geometry);
            case size:
                return takeGeometryOption(GeometryOption::size, value, o.geometry);
            case cylinders:
                return takeGeometryOption(GeometryOption::cylinders, value, o.geometry);
            case heads:
                return takeGeometryOption(GeometryOption::heads, value, o.geometry);
            case fill:
                return parseNumber(value, 0, 255, o.fill) ? "" : "not a byte";
            case perTrack:
                o.perTrack = true;
                return "";
            case 'q':
                o.quiet = true;
                return "";
            case force:
                o.force = true;
                return "";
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
    if (o.run && (o.geometry.n >= 0 || o.geometry.cylinders >= 0 || o.geometry.heads >= 0))
        return line.usageError("a run takes its size code from --from, not --size, --cylinders "
                               "or --heads");
    if (!o.run && o.slot >= 0)
        return line.usageError("--slot goes with --from");
    if (o.run && o.perTrack)
        return line.usageError("a run goes by sector IDs, not --per-track");
    return -1;
}

int fail(const std::string& what, const std::string& reason)
{
    return d88common::fail("d88raw", what, reason);
}

} // namespace d88raw
