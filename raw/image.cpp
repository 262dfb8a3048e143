// d88raw's raw sector image: for each cylinder and head, the track's sectors found by their IDs,
// by the layout the tracks agree on (or the one given), or with --per-track each track at its own
// shape.
#include <string>

#include "layout/layout.h"
#include "layout/rawimage.h"
#include "raw/command.h"

namespace d88raw {

int writeImage(d88::D88File& disk, const Options& o, const d88common::Input& input,
               d88common::Output& out)
{
    d88layout::Listings listings;
    const d88layout::ImageTracks image = d88layout::readImage(disk, input.size, listings);
    d88layout::Geometry g;
    std::string reason;
    if (!d88layout::chooseGeometry(o.geometry, image.layout, g, reason))
        return fail(o.path, reason);
    d88layout::RawImage raw(disk, image, g, o.perTrack, uint8_t(o.fill));
    d88layout::RawTrack track;
    Report report(o);
    for (int c = 0; c < g.cylinders; ++c)
        for (int h = 0; h < g.heads; ++h) {
            if (!raw.readTrack(c, h, track) && d88common::readFailed(disk, reason))
                return fail(o.path, reason);
            if (!out.write(track.bytes.data(), track.bytes.size(), reason))
                return fail(out.name(), reason);
            report.track(c, h, raw.slotOf(c, h), track.notes);
        }
    if (!out.commit(reason))
        return fail(out.name(), reason);
    return report.finish();
}

} // namespace d88raw
