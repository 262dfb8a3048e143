// The raw sector image of a D88 image, track by track: for each cylinder and head, the sectors
// found by their IDs, by the layout the tracks agree on (or one given), or each track at its own
// shape. What each sector's bytes are and where in the file they come from, and what was not a
// clean copy: d88raw writes the bytes, d88pack puts bytes back where they came from.
#ifndef D88_LAYOUT_RAWIMAGE_H
#define D88_LAYOUT_RAWIMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "d88/d88file.h"
#include "layout/geometry.h"
#include "layout/layout.h"
#include "layout/ranges.h"

namespace d88layout {

// What was not a clean copy of one track's sectors, by kind, naming the sectors, and what is said
// of the track as a whole. Each kind is said with its sectors as ranges in R order.
struct TrackNotes {
    std::vector<SectorName> missing, shortData, longData, twice, suspect;
    std::vector<SectorName> beyond; // found by the search past the track's own records
    std::string track;              // of the track as a whole: no shape, no track, another shape

    bool empty() const;
    // Whether the track's bytes are not a clean copy of whole sectors: filled, padded, cut, or
    // from records that say their read failed or carry a deleted-data mark (a duplicate alone is
    // not: the first is used, as a search does).
    bool notClean() const;
    std::string text() const;
};

// The words of each kind of note, as a track's line and a sum of them name it.
extern const char missingWords[], shortWords[], longWords[], twiceWords[], suspectWords[],
    beyondWords[];

// What a suspect record carries, in d88info's words ("deleted data", "status 0xB0 (CRC error in
// the data field)"); "" when it carries nothing of the kind.
std::string suspectText(const d88::Record& record);

// One sector of a raw track: where it stands in the track's bytes, and what of it came from the
// file. Past `copied` bytes it is fill.
struct RawSector {
    size_t at = 0;          // its place in the track's bytes
    size_t size = 0;        // its bytes there
    int64_t dataOffset = 0; // the file offset of what was copied; 0 when the sector was not found
    size_t copied = 0;      // the bytes copied from there, at most `size`
    std::string name;       // as the notes name it: "R3", "C5 H0 R2 N2"
};

struct RawTrack {
    std::vector<uint8_t> bytes;
    std::vector<RawSector> sectors;
    TrackNotes notes;
};

// Reads the raw tracks of the selected image of `disk`, whose tracks are `image`. Every sector is
// taken as a search finds it. Without `readData` no sector's data is read, only where it lies and
// how much of it there is: for putting bytes back.
class RawImage {
public:
    RawImage(d88::D88File& disk, const ImageTracks& image, const Geometry& g, bool perTrack,
             uint8_t fill, bool readData = true);
    // Reads cylinder c, head h into `track`. False when the file could not be read.
    bool readTrack(int c, int h, RawTrack& track);
    // The slot where cylinder c, head h is stored.
    int slotOf(int c, int h) const { return g.slotOf(c, h); }
    const Geometry& geometry() const { return g; }
    // The records that the searches of each present track examine.
    const Searches& searched() const { return searches; }

private:
    bool readByLayout(int c, int h, RawTrack& track);
    bool readOwn(int c, int h, RawTrack& track);
    // Reads the data of `records` (null where none) into `data`, at most `capacities[i]` bytes
    // of each, at `at[i]`, and what arrived of each into `got`. False when the file could not be
    // read.
    bool readData(const std::vector<const d88::Record*>& records,
                  const std::vector<size_t>& capacities);

    d88::D88File& disk;
    const ImageTracks& image;
    Geometry g;
    bool perTrack;
    uint8_t fill;
    bool withData;
    int64_t fileSize;
    Searches searches;
    // A track's sectors as the searches give them: each one's data (one byte past the sector,
    // so that a longer data size shows) and the bytes of it that arrived.
    std::vector<uint8_t> data;
    std::vector<size_t> at, got;
    std::vector<uint8_t> span; // the bytes of a track read at once
};

} // namespace d88layout

#endif
