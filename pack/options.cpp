// d88pack's command line, and the formats it knows.
#include <cstring>
#include <string>

#include "common/cli.h"
#include "pack/command.h"

namespace d88pack {

namespace {

const char usage[] =
    "usage: d88pack [--format NAME | --sectors FIRST-LAST --size N [--cylinders K] [--heads 1|2]\n"
    "               [--fm]] [--pad] [--fill BYTE] [--name TEXT] [--media TYPE]\n"
    "               [--write-protect] [-o OUT] RAW...\n"
    "       d88pack --like DISK [--image N] [--per-track] [--sectors FIRST-LAST] [--size N]\n"
    "               [--cylinders K] [--heads 1|2] [--fill BYTE] [--force] [-o OUT] RAW\n";

const char help[] =
    "Makes a D88 file of raw sector images, one image for each RAW, chained in one file; or,\n"
    "with --like, puts a raw image that d88raw wrote of DISK back into a copy of DISK. A RAW\n"
    "of - is standard input.\n"
    "\n"
    "  --format NAME         the geometry of the table: 2d, 2dd8, 2dd9, 2dd16, 2hd, 2hd15,\n"
    "                        2hd18, 2hd26, 2hd26mfm (default: the one of the raw image's\n"
    "                        size; never 2dd16 nor 2hd26mfm)\n"
    "  --sectors FIRST-LAST  the sector numbers of every track\n"
    "  --size N              the size code N of every sector (0 to 8)\n"
    "  --cylinders K         cylinders 0 to K - 1 (default: as the raw image's size gives)\n"
    "  --heads 1|2           heads per cylinder (default 2)\n"
    "  --fm                  every track in FM\n"
    "  --pad                 fill a raw image shorter than the geometry\n"
    "  --fill BYTE           the byte of that filling, and of what d88raw filled (default 0)\n"
    "  --name TEXT           the image's name, at most 16 bytes in Shift-JIS\n"
    "  --media TYPE          2d, 2dd, 2hd, 1d, 1dd, or the media byte\n"
    "  --write-protect       mark the image write-protected\n"
    "  --like DISK           put RAW back into DISK, by d88raw's options that made it\n"
    "  --image N             the image of DISK, counted from 0 (default 0)\n"
    "  --per-track           RAW was written with d88raw --per-track\n"
    "  --force               take an image of DISK whose header cannot be a D88 header\n"
    "  -o, --output OUT      write OUT instead of standard output\n"
    "  -h, --help            print this help\n"
    "  --version             print the version\n";

enum Key {
    format = 256,
    sectors,
    size,
    cylinders,
    heads,
    fm,
    pad,
    fill,
    name,
    media,
    writeProtect,
    like,
    image,
    perTrack,
    force
};

bool mediaByte(const char* text, int& value)
{
    const struct {
        const char* name;
        int value;
    } names[] = {{"2d", 0x00}, {"2dd", 0x10}, {"2hd", 0x20}, {"1d", 0x30}, {"1dd", 0x40}};
    for (const auto& m : names)
        if (strcasecmp(text, m.name) == 0) {
            value = m.value;
            return true;
        }
    return d88common::parseNumber(text, 0, 255, value);
}

} // namespace

int parse(int argc, char** argv, Options& o)
{
    using d88common::parseNumber;
    using d88layout::GeometryOption;
    using d88layout::takeGeometryOption;
    d88common::CommandLine line("d88pack", usage, help);
    const int parsed = line.parse(
        argc, argv,
        {{"output", 'o', true, 'o'},
         {"format", 0, true, format},
         {"sectors", 0, true, sectors},
         {"size", 0, true, size},
         {"cylinders", 0, true, cylinders},
         {"heads", 0, true, heads},
         {"fm", 0, false, fm},
         {"pad", 0, false, pad},
         {"fill", 0, true, fill},
         {"name", 0, true, name},
         {"media", 0, true, media},
         {"write-protect", 0, false, writeProtect},
         {"like", 0, true, like},
         {"image", 0, true, image},
         {"per-track", 0, false, perTrack},
         {"force", 0, false, force}},
        [&](int key, const char* value) -> std::string {
            switch (key) {
            case 'o':
                o.output = value;
                return *value ? "" : "not a file name";
            case format:
                if (const Format* f = d88layout::formatNamed(value)) {
                    o.format = f->name;
                    return "";
                }
                return "not a format of the table (" + d88layout::formatNames() + ")";
            case sectors:
                return takeGeometryOption(GeometryOption::sectors, value, o.geometry);
            case size:
                return takeGeometryOption(GeometryOption::size, value, o.geometry);
            case cylinders:
                return takeGeometryOption(GeometryOption::cylinders, value, o.geometry);
            case heads:
                return takeGeometryOption(GeometryOption::heads, value, o.geometry);
            case fm:
                o.fm = true;
                return "";
            case pad:
                o.pad = true;
                return "";
            case fill:
                return parseNumber(value, 0, 255, o.fill) ? "" : "not a byte";
            case name:
                o.name = value;
                return "";
            case media:
                return mediaByte(value, o.media)
                           ? ""
                           : "not a media type (2d, 2dd, 2hd, 1d, 1dd, or a byte)";
            case writeProtect:
                o.writeProtect = true;
                return "";
            case like:
                o.like = value;
                return *value ? "" : "not a file name";
            case image:
                o.imageGiven = true;
                return parseNumber(value, 0, 1 << 30, o.image) ? "" : "not an image number";
            case perTrack:
                o.perTrack = true;
                return "";
            case force:
                o.force = true;
                return "";
            }
            return "unknown option";
        });
    if (parsed >= 0)
        return parsed;
    o.raws = line.operands();
    if (o.raws.empty())
        return line.usageError("no raw image given");
    int standardInput = 0;
    for (const char* raw : o.raws)
        standardInput += std::strcmp(raw, "-") == 0;
    if (standardInput > 1 || (o.like && std::strcmp(o.like, "-") == 0 && standardInput > 0))
        return line.usageError("standard input can be read once");
    if (o.like) {
        if (o.raws.size() > 1)
            return line.usageError("--like puts back one raw image");
        if (o.format || o.fm || o.pad || o.name || o.media >= 0 || o.writeProtect)
            return line.usageError("--like takes the disk's own geometry and header: no --format, "
                                   "--fm, --pad, --name, --media or --write-protect");
        return -1;
    }
    const bool given = o.geometry.any(); // a part of the geometry given by options
    if (o.imageGiven || o.perTrack || o.force)
        return line.usageError("--image, --per-track and --force go with --like");
    if (o.format && (given || o.fm))
        return line.usageError("--format and the geometry's options exclude each other");
    if (given && (o.geometry.first < 0 || o.geometry.n < 0))
        return line.usageError("a geometry needs --sectors and --size");
    if (o.fm && !given)
        return line.usageError("--fm goes with --sectors and --size");
    return -1;
}

int fail(const std::string& what, const std::string& reason)
{
    return d88common::fail("d88pack", what, reason);
}

void say(const std::string& what, const std::string& message)
{
    d88common::say("d88pack", what, message);
}

} // namespace d88pack
