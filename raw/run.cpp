// d88raw's run: the bytes of a run of sectors from --from on, as the reader's run gives them.
#include <algorithm>
#include <string>
#include <vector>

#include "common/cli.h"
#include "layout/layout.h"
#include "raw/command.h"

namespace d88raw {

namespace {

// Where a run is: the track slot it reads and the ID of its next sector.
struct RunAt {
    int32_t slot, c, h, r;
};

// Writes the bytes of one run as the reader's run gives them, a track at a time: each track
// the run visits is walked once for all the sectors it reads there, and only those sectors are
// held. Returns the exit status.
} // namespace

int writeRun(d88::D88File& disk, const Options& o, const d88common::Input& input,
             d88common::Output& out)
{
    int first = o.geometry.first, last = o.geometry.last;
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
    std::vector<d88::Record> used;
    Report report(o);
    std::string reason;
    while (n <= 23 && done < length && at.r <= 255) {
        // The sectors the run reads on this track: up to the last sector number, after which it
        // moves on to the next track; from past it, R only grows.
        const int end = at.r <= last ? last : 255;
        const int64_t stepsLeft = (length - done + sectorSize - 1) / sectorSize;
        const int count = int(std::min<int64_t>(end - at.r + 1, stepsLeft));
        data.resize(size_t(count) * size_t(held));
        sizes.assign(size_t(count), 0);
        used.assign(size_t(count), d88::Record());
        disk.readTrack(at.slot, at.c, at.h, at.r, at.r + count - 1, n, data.data(), int32_t(held),
                       sizes.data(), used.data());
        const RunAt visit = at;
        TrackNotes notes;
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
            const std::string suspect = d88layout::suspectText(used[size_t(i)]);
            if (!suspect.empty())
                notes.suspect.push_back({at.r, "", " (" + suspect + ")"});
            done += step;
            disk.nextSector(at.slot, at.c, at.h, at.r);
        }
        report.track(visit.c, visit.h, visit.slot, notes);
        if (stopped)
            break;
    }
    if (!out.commit(reason))
        return fail(out.name(), reason);
    const int status = report.finish();
    if (done == length)
        return status;
    d88common::say("d88raw", o.path,
                   "the run stopped at C" + std::to_string(at.c) + " H" + std::to_string(at.h) +
                       " R" + std::to_string(at.r) + " N" + std::to_string(n) + " (slot " +
                       std::to_string(at.slot) + "): " + std::to_string(done) + " of " +
                       std::to_string(length) + " bytes read");
    return notClean;
}

} // namespace d88raw
