// The parts of d88raw: its options, what it says of the sectors it copies, and the two ways it
// writes, a raw image and a run.
#ifndef D88_RAW_COMMAND_H
#define D88_RAW_COMMAND_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/input.h"
#include "common/output.h"
#include "d88/d88file.h"
#include "layout/rawimage.h"

namespace d88raw {

// The exit statuses of a written output: every sector whole and clean, or not.
constexpr int ok = 0, notClean = 3;

struct Options {
    int image = 0;
    d88layout::GeometryChoice geometry; // --sectors, --size, --cylinders, --heads
    int fill = 0;
    bool perTrack = false;
    bool quiet = false;
    bool force = false;
    bool run = false; // --from
    int from[4] = {};
    long long length = -1;
    int slot = -1;
    const char* output = nullptr;
    const char* path = nullptr;
};

// Parses the command line; returns -1 to go on, or the exit status.
int parse(int argc, char** argv, Options& o);

// Says "d88raw: NAME: REASON"; returns the failure status.
int fail(const std::string& what, const std::string& reason);

using d88layout::TrackNotes;

// The notes of a whole output: each track's line as it comes, or with --quiet their sum in one
// line at the end.
class Report {
public:
    Report(const Options& o) : path(o.path), quiet(o.quiet) {}
    // The notes of the track of cylinder c, head h, at slot `slot` (for a run, of the track
    // visited).
    void track(int c, int h, int slot, const TrackNotes& notes);
    // Says the sum with --quiet; returns the exit status of the written output.
    int finish();

private:
    const char* path;
    bool quiet;
    bool anyNotClean = false;
    int tracks = 0;                        // with notes
    std::map<std::string, size_t> sectors; // by kind, for the sum
};

// Writes image `o.image`, selected, as a raw sector image: by the layout, or each track at its
// own shape with --per-track. Returns the exit status.
int writeImage(d88::D88File& disk, const Options& o, const d88common::Input& input,
               d88common::Output& out);

// Writes the run of --from and --length. Returns the exit status.
int writeRun(d88::D88File& disk, const Options& o, const d88common::Input& input,
             d88common::Output& out);

} // namespace d88raw

#endif
