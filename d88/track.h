// What the records of a track are, and which of them a search can reach: decided here once, for
// the listings, the layouts, raw images, the mends and the fuzz models alike.
//
// A track's records are laid end to end from its table offset. Where the next track of the image
// begins (in file order) is only an upper bound: a writer may leave padding there, and a damaged
// track may end well before it. The last track of an image is bounded by the end of the file, not
// by the disk size, which may itself be the broken field. Inside that bound the records end
//
//  - where a record count says, when most of the records it spans give it and the track holds
//    that many (of such counts, the one most records give): a count is evidence, not the
//    boundary. One damaged count among sixteen does not cut the track, counts of 0 or
//    byte-swapped ones say nothing, and records past a count's span have no say in it, so that
//    what follows a track does not move its end;
//  - otherwise at the first record that cannot be one of the track's: a size code above 8, a data
//    size that is neither 128 << N nor the bytes left to where the next track begins (never the
//    image's end: a disk size may be what is wrong), or the first of a run of records of another
//    C and H than the track's first (the look of the next track's records where its table entry
//    was lost);
//
// and never past a header or data that runs past the bound. A record whose data the end of the
// file cuts short is still the track's where no track begins at the file's end: it is the last
// one, and its bytes are what a read gets. Where a count settles it, the records are taken as the
// dump gives them, odd sizes included: copy-protected tracks hold such sectors, and every reader
// walks them.
//
// Records after a track's own and before the bound are not the track's: what follows a track of
// agreeing counts, or what a lost table entry's track left behind.
//
// The search (D88File::readSector) is not changed by any of this: it walks from the track's
// offset, gives up at a record count of 0, and ends after the record whose place is one less than
// its count, wherever that leads. Which records it examines is `searchReach`.
#ifndef D88_TRACK_H
#define D88_TRACK_H

#include <cstddef>
#include <cstdint>

#include "d88/d88file.h"

namespace d88 {

// Why a track's records end where they do.
enum class TrackEnd {
    count,       // the record count the records agree on
    implausible, // a record that cannot be the track's
    bound,       // the next track, the end of the image or of the file
};

struct TrackExtent {
    size_t records = 0;       // how many of the records laid from the track's offset are its own
    int32_t count = -1;       // the record count most of its records give; -1 where none does
    bool countsAgree = false; // that count is the number of its records
    TrackEnd end = TrackEnd::bound;
};

// Judges the records laid end to end from a track's offset (`laid`, `n` of them, as
// D88File::readLaidRecords gives them), where `bound` is the file offset past which no record of
// the track can lie, `expectedEnd` where the next track begins (-1 where none does: the last
// track of an image), and `fileSize` the file's size (-1 when unknown).
TrackExtent trackExtent(const Record* laid, size_t n, int64_t bound, int64_t expectedEnd,
                        int64_t fileSize);

// How many of the records laid from a track's offset a search examines, from the first; `n` + 1
// when it would go on past the `n` given, and `n` when the walk given ended where the file does.
size_t searchReach(const Record* laid, size_t n, bool walkEnded);

// The data bytes that a whole read of a sector of size code `n` needs; above 8 no record can
// hold them.
inline int64_t sectorSize(int32_t n)
{
    return n >= 0 && n <= 23 ? int64_t(128) << n : INT64_MAX;
}

} // namespace d88

#endif
