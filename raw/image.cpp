// d88raw's raw sector image: for each cylinder and head, the track's sectors found by their IDs,
// by the layout the tracks agree on (or the one given), or with --per-track each track at its own
// shape.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "layout/layout.h"
#include "raw/command.h"

namespace d88raw {

namespace {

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

const d88layout::Track* trackAt(const d88layout::ImageTracks& image, int slot)
{
    for (const d88layout::Track& t : image.tracks)
        if (t.slot == slot)
            return &t;
    return nullptr;
}

std::string shapeText(const d88layout::Shape& s)
{
    return "R" + std::to_string(s.first) + (s.last > s.first ? "-" + std::to_string(s.last) : "") +
           " of " + (s.n <= 23 ? std::to_string(int64_t(128) << s.n) : "128 << N") + " bytes (N " +
           std::to_string(s.n) + (s.density == 0x40 ? ", FM" : "") + ")";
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

// Puts `got` bytes read of a sector of `sectorSize` at `at`, padded with `fill` or cut, and says
// so in `notes` under `name`.
void placeSector(uint8_t* at, const uint8_t* data, size_t got, size_t sectorSize, uint8_t fill,
                 const d88::Record& record, const std::string& name, TrackNotes& notes)
{
    // A sector of no bytes (a size code above 8 with a data size of 0) has no buffer at all.
    const size_t kept = std::min(got, sectorSize);
    if (kept > 0)
        std::memcpy(at, data, kept);
    if (sectorSize > kept)
        std::memset(at + kept, fill, sectorSize - kept);
    if (got < sectorSize)
        notes.shortData.push_back(name + " (" + std::to_string(got) + " bytes)");
    else if (got > sectorSize)
        notes.longData.push_back(name + " (" + std::to_string(record.dataSize) + " bytes)");
    const std::string suspect = suspectText(record);
    if (!suspect.empty())
        notes.suspect.push_back(name + " (" + suspect + ")");
}

// Reads cylinder c, head h of the geometry into `track`, each sector at its place, and says in
// `notes` what was not a clean copy. False when the file could not be read.
bool readLayoutTrack(d88::D88File& disk, const d88layout::ImageTracks& image, const Geometry& g,
                     int c, int h, uint8_t fill, TrackRead& read, std::vector<uint8_t>& track,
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
    const d88layout::Track* listed = trackAt(image, slot);
    int copies[256];
    countCopies(listed, c, h, g.n, copies);
    for (int r = g.first; r <= g.last; ++r) {
        const size_t i = size_t(r - g.first);
        const d88::Record& record = read.records[i];
        uint8_t* at = track.data() + i * sectorSize;
        const std::string name = "R" + std::to_string(r);
        if (record.dataOffset == 0) { // not found: data never starts at the file's first byte
            std::memset(at, fill, sectorSize);
            notes.missing.push_back(name);
        } else {
            placeSector(at, read.data.data() + i * (sectorSize + 1), size_t(read.sizes[i]),
                        sectorSize, fill, record, name, notes);
        }
        if (copies[r] > 1)
            notes.twice.push_back(name);
    }
    // A track of another shape loses its sectors to this one: say which option takes it whole.
    if (listed && listed->listing->shaped) {
        const d88layout::Shape& s = listed->listing->shape;
        if (s.first != g.first || s.last != g.last || s.n != g.n)
            notes.track = "the track holds " + shapeText(s) +
                          ", not of this layout: --per-track writes it at its own shape";
    }
    return true;
}

// Which of a track's own records a search can reach: it gives up at a record count of 0, and
// ends after the record whose place is its count.
size_t reachable(const d88layout::Records& records)
{
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].count == 0)
            return i;
        if (int64_t(i) == int64_t(records[i].count) - 1)
            return i + 1;
    }
    return records.size();
}

// Appends the sectors that the track of cylinder c, head h holds, in ascending R, each at its own
// size, to `track`, and says in `notes` what was not a clean copy. False when the file could not
// be read.
bool readOwnTrack(d88::D88File& disk, const d88layout::ImageTracks& image, const Geometry& g, int c,
                  int h, uint8_t fill, std::vector<uint8_t>& track, TrackNotes& notes)
{
    const int slot = image.layout.slotOf(c, h);
    const d88layout::Track* listed = slot < d88::trackSlots ? trackAt(image, slot) : nullptr;
    if (!listed || listed->listing->records.empty()) {
        track.assign(g.sectors() * g.sectorSize(), fill);
        notes.track = "no track: written as " + std::to_string(g.sectors()) + " sectors of " +
                      std::to_string(g.sectorSize()) + " bytes of the fill byte";
        return true;
    }
    const d88layout::Listing& listing = *listed->listing;
    const d88layout::Records& records = listing.records;
    const size_t searched = reachable(records);
    std::vector<size_t> order(records.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return records[a].r < records[b].r; });
    std::vector<uint32_t> seen; // the IDs written, as one number each
    std::vector<uint8_t> data;
    track.clear();
    for (size_t i : order) {
        const d88::Record& record = records[i];
        const uint32_t id = uint32_t(record.c) << 24 | uint32_t(record.h) << 16 |
                            uint32_t(record.r) << 8 | record.n;
        const bool own = record.c == c && record.h == h;
        const std::string name =
            (own ? "" : "C" + std::to_string(record.c) + " H" + std::to_string(record.h) + " ") +
            "R" + std::to_string(record.r) +
            (record.n == listing.records[0].n && listing.shaped ? ""
                                                                : " N" + std::to_string(record.n));
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
            notes.twice.push_back(name);
            continue;
        }
        seen.push_back(id);
        // Of a size code above 8 no record holds the sector whole: its data is written as stored.
        const size_t sectorSize =
            record.n <= 8 ? size_t(128) << record.n : size_t(std::max(record.dataSize, 0));
        const size_t at = track.size();
        track.resize(at + sectorSize);
        if (i >= searched) {
            std::fill(track.begin() + std::ptrdiff_t(at), track.end(), fill);
            notes.missing.push_back(name);
            continue;
        }
        // The bytes a search by this ID gives: its first record's data, as far as the file holds.
        const size_t wanted = std::min(size_t(record.dataSize), sectorSize + 1);
        data.resize(wanted);
        const int32_t got = disk.readBytes(record.dataOffset, data.data(), int32_t(wanted));
        if (disk.getReadError() != 0)
            return false;
        placeSector(track.data() + at, data.data(), size_t(std::max(got, 0)), sectorSize, fill,
                    record, name, notes);
        if (record.n > 8)
            notes.track = "size code " + std::to_string(record.n) +
                          " is larger than a record can hold: its data is written as stored";
    }
    if (!listing.shaped)
        notes.track = "its records form no one shape (a gap in R, an ID stored twice, or sizes "
                      "or densities mixed): written in ascending R, each at its own size";
    return true;
}

// Writes every cylinder and head of the geometry as `readTrack(c, h, track, notes)` gives it,
// and says what was not a clean copy.
template <typename ReadTrack>
int writeTracks(d88::D88File& disk, const Options& o, const d88layout::ImageTracks& image,
                const Geometry& g, d88common::Output& out, ReadTrack readTrack)
{
    std::vector<uint8_t> track;
    Report report(o);
    std::string reason;
    for (int c = 0; c < g.cylinders; ++c)
        for (int h = 0; h < g.heads; ++h) {
            TrackNotes notes;
            if (!readTrack(c, h, track, notes) && d88common::readFailed(disk, reason))
                return fail(o.path, reason);
            if (!out.write(track.data(), track.size(), reason))
                return fail(out.name(), reason);
            report.track(c, h, image.layout.slotOf(c, h), notes);
        }
    if (!out.commit(reason))
        return fail(out.name(), reason);
    return report.finish();
}

} // namespace

int writeImage(d88::D88File& disk, const Options& o, const d88common::Input& input,
               d88common::Output& out)
{
    d88layout::Listings listings;
    const d88layout::ImageTracks image = d88layout::readImage(disk, input.size, listings);
    Geometry g;
    std::string reason;
    if (!chooseGeometry(o, image.layout, g, reason))
        return fail(o.path, reason);
    const uint8_t fill = uint8_t(o.fill);
    if (o.perTrack)
        return writeTracks(disk, o, image, g, out,
                           [&](int c, int h, std::vector<uint8_t>& track, TrackNotes& notes) {
                               return readOwnTrack(disk, image, g, c, h, fill, track, notes);
                           });
    TrackRead read(g);
    return writeTracks(disk, o, image, g, out,
                       [&](int c, int h, std::vector<uint8_t>& track, TrackNotes& notes) {
                           track.resize(g.sectors() * g.sectorSize());
                           return readLayoutTrack(disk, image, g, c, h, fill, read, track, notes);
                       });
}

} // namespace d88raw
