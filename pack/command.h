// The parts of d88pack: its options, the formats it knows, and its two ways of making a D88
// file: from raw images by a geometry, and by putting a raw image back into the disk it came from.
#ifndef D88_PACK_COMMAND_H
#define D88_PACK_COMMAND_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "layout/formats.h"
#include "layout/geometry.h"

namespace d88pack {

// The exit statuses of a written output: as asked, or with bytes filled or left out.
constexpr int ok = 0, notClean = 3;

using d88layout::Format;

struct Options {
    const char* format = nullptr;       // --format
    d88layout::GeometryChoice geometry; // --sectors, --size, --cylinders, --heads
    bool fm = false;
    bool pad = false;
    int fill = 0;
    const char* name = nullptr; // --name, as given
    int media = -1;
    bool writeProtect = false;
    const char* like = nullptr; // --like DISK
    int image = 0;
    bool imageGiven = false;
    bool perTrack = false;
    bool force = false;
    const char* output = nullptr;
    std::vector<const char*> raws;
};

// Parses the command line; returns -1 to go on, or the exit status.
int parse(int argc, char** argv, Options& o);

// Says "d88pack: NAME: REASON"; returns the failure status.
int fail(const std::string& what, const std::string& reason);
// Says "d88pack: NAME: MESSAGE".
void say(const std::string& what, const std::string& message);

// The name as the header stores it: `text`, in the locale's encoding, as Shift-JIS, at most 16
// bytes. False with `reason` set when it cannot be encoded or does not fit.
bool encodeName(const char* text, std::string& field, std::string& reason);

// Writes each raw image of `o.raws` as a D88 image of its geometry, chained in one file.
int packRaws(const Options& o);

// Writes the disk of `o.like` with the data of its sectors that d88raw reads by the same options
// taken from the raw image.
int packLike(const Options& o);

} // namespace d88pack

#endif
