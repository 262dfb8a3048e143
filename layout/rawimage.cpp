#include "layout/rawimage.h"

#include <algorithm>
#include <cstring>

#include "layout/meaning.h"

namespace d88layout {

const char missingWords[] = "not found, filled";
const char shortWords[] = "shorter than the sector, padded";
const char longWords[] = "longer than the sector, cut";
const char twiceWords[] = "stored more than once, the first used";
const char suspectWords[] = "copied as the dump holds them, not a clean read";

bool chooseGeometry(const RawChoice& choice, const Layout& layout, RawGeometry& g,
                    std::string& reason)
{
    if (!layout.found && (choice.first < 0 || choice.n < 0)) {
        reason = "the tracks agree on no layout; give --sectors and --size";
        return false;
    }
    g.first = choice.first >= 0 ? choice.first : layout.shape.first;
    g.last = choice.first >= 0 ? choice.last : layout.shape.last;
    g.n = choice.n >= 0 ? choice.n : layout.shape.n;
    // A record's data size is 16 bits: no sector of a size code above 8 is ever whole.
    if (g.n > 8) {
        reason = "the tracks hold sectors of size code " + std::to_string(g.n) +
                 ", larger than a record can hold; give --size";
        return false;
    }
    g.heads = choice.heads >= 0 ? choice.heads : std::max(layout.heads, 1);
    g.cylinders = choice.cylinders >= 0 ? choice.cylinders : layout.cylinders;
    if (g.cylinders <= 0) {
        reason = "the image holds no track; give --cylinders";
        return false;
    }
    return true;
}

bool TrackNotes::empty() const
{
    return missing.empty() && shortData.empty() && longData.empty() && twice.empty() &&
           suspect.empty() && track.empty();
}

bool TrackNotes::notClean() const
{
    return !missing.empty() || !shortData.empty() || !longData.empty() || !suspect.empty() ||
           !track.empty();
}

std::string TrackNotes::text() const
{
    std::string line = track;
    auto add = [&line](const std::vector<SectorName>& names, const char* what) {
        if (!names.empty())
            line += (line.empty() ? "" : "; ") + sectorRanges(names) + " " + what;
    };
    add(missing, missingWords);
    add(shortData, shortWords);
    add(longData, longWords);
    add(twice, twiceWords);
    add(suspect, suspectWords);
    return line;
}

std::string suspectText(const d88::Record& record)
{
    std::string out;
    if (record.deletedMark != 0)
        out = "deleted data";
    // Normal with deleted data is the status that a deleted-data mark gives: said by the mark.
    if (record.status != 0 && !(record.status == 0x10 && record.deletedMark != 0)) {
        const char* meaning = statusName(record.status);
        out += (out.empty() ? "" : ", ") + std::string("status ") + hexByte(record.status) + " (" +
               (meaning ? meaning : "unknown") + ")";
    }
    return out;
}

namespace {

const Track* trackAt(const ImageTracks& image, int slot)
{
    for (const Track& t : image.tracks)
        if (t.slot == slot)
            return &t;
    return nullptr;
}

std::string shapeText(const Shape& s)
{
    return "R" + std::to_string(s.first) + (s.last > s.first ? "-" + std::to_string(s.last) : "") +
           " of " + (s.n <= 23 ? std::to_string(int64_t(128) << s.n) : "128 << N") + " bytes (N " +
           std::to_string(s.n) + (s.density == 0x40 ? ", FM" : "") + ")";
}

// How many of a track's own records have each R with the given C, H and N: a search finds the
// first, and a copy past it is worth a word.
void countCopies(const Track* track, int c, int h, int n, int (&copies)[256])
{
    std::fill(std::begin(copies), std::end(copies), 0);
    if (track)
        for (const d88::Record& record : track->listing->records)
            if (record.c == c && record.h == h && record.n == n)
                ++copies[record.r];
}

// Adds a sector of `size` bytes at the end of `track`: `got` bytes read of it at `data` from
// file offset `offset` (0: not found), padded with `fill` or cut, and says what was not a clean
// copy under `name`.
void addSector(RawTrack& track, const SectorName& name, size_t size, const uint8_t* data,
               size_t got, int64_t offset, uint8_t fill, const d88::Record* record)
{
    RawSector sector;
    sector.at = track.bytes.size();
    sector.size = size;
    sector.dataOffset = offset;
    sector.copied = offset == 0 ? 0 : std::min(got, size);
    sector.name = name.before + "R" + std::to_string(name.r) + name.after;
    track.bytes.resize(sector.at + size, fill);
    // A sector of no bytes (a size code above 8 with a data size of 0) has no buffer at all.
    if (sector.copied > 0 && data)
        std::memcpy(track.bytes.data() + sector.at, data, sector.copied);
    TrackNotes& notes = track.notes;
    if (offset == 0) {
        notes.missing.push_back(name);
    } else {
        auto with = [&name](const std::string& what) {
            return SectorName{name.r, name.before, name.after + " (" + what + ")"};
        };
        if (got < size)
            notes.shortData.push_back(with(std::to_string(got) + " bytes"));
        else if (got > size)
            notes.longData.push_back(with(std::to_string(record->dataSize) + " bytes"));
        const std::string suspect = suspectText(*record);
        if (!suspect.empty())
            notes.suspect.push_back(with(suspect));
    }
    track.sectors.push_back(sector);
}

} // namespace

RawImage::RawImage(d88::D88File& file, const ImageTracks& tracks, const RawGeometry& geometry,
                   bool eachOwn, uint8_t fillByte)
    : disk(file), image(tracks), g(geometry), perTrack(eachOwn), fill(fillByte)
{
    if (!perTrack) {
        data.resize(g.sectors() * (g.sectorSize() + 1));
        sizes.resize(g.sectors());
        records.resize(g.sectors());
    }
}

bool RawImage::readTrack(int c, int h, RawTrack& track)
{
    track.bytes.clear();
    track.sectors.clear();
    track.notes = TrackNotes();
    return perTrack ? readOwn(c, h, track) : readByLayout(c, h, track);
}

bool RawImage::readByLayout(int c, int h, RawTrack& track)
{
    const int slot = slotOf(c, h);
    const size_t sectorSize = g.sectorSize();
    std::fill(records.begin(), records.end(), d88::Record());
    std::fill(sizes.begin(), sizes.end(), 0);
    if (slot < d88::trackSlots)
        disk.readTrack(slot, c, h, g.first, g.last, g.n, data.data(), int32_t(sectorSize + 1),
                       sizes.data(), records.data());
    if (disk.getReadError() != 0)
        return false;
    const Track* listed = trackAt(image, slot);
    int copies[256];
    countCopies(listed, c, h, g.n, copies);
    for (int r = g.first; r <= g.last; ++r) {
        const size_t i = size_t(r - g.first);
        const SectorName name{r, "", ""};
        // Not found when no record was read: data never starts at the file's first byte.
        addSector(track, name, sectorSize, data.data() + i * (sectorSize + 1), size_t(sizes[i]),
                  records[i].dataOffset, fill, &records[i]);
        if (copies[r] > 1)
            track.notes.twice.push_back(name);
    }
    // A track of another shape loses its sectors to this one: say which option takes it whole.
    if (listed && listed->listing->shaped) {
        const Shape& s = listed->listing->shape;
        if (s.first != g.first || s.last != g.last || s.n != g.n)
            track.notes.track = "the track holds " + shapeText(s) +
                                ", not of this layout: --per-track writes it at its own shape";
    }
    return true;
}

bool RawImage::readOwn(int c, int h, RawTrack& track)
{
    const int slot = slotOf(c, h);
    const Track* listed = slot < d88::trackSlots ? trackAt(image, slot) : nullptr;
    if (!listed || listed->listing->records.empty()) {
        for (int r = g.first; r <= g.last; ++r)
            addSector(track, {r, "", ""}, g.sectorSize(), nullptr, 0, 0, fill, nullptr);
        track.notes = TrackNotes();
        track.notes.track = "no track: written as " + std::to_string(g.sectors()) + " sectors of " +
                            std::to_string(g.sectorSize()) + " bytes of the fill byte";
        return true;
    }
    const Listing& listing = *listed->listing;
    const Records& own = listing.records;
    const size_t searched = listing.searched;
    std::vector<size_t> order(own.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return own[a].r < own[b].r; });
    std::vector<uint32_t> seen; // the IDs written, as one number each
    std::vector<uint8_t> bytes;
    for (size_t i : order) {
        const d88::Record& record = own[i];
        const uint32_t id = uint32_t(record.c) << 24 | uint32_t(record.h) << 16 |
                            uint32_t(record.r) << 8 | record.n;
        const bool ownId = record.c == c && record.h == h;
        const SectorName name{
            record.r,
            ownId ? "" : "C" + std::to_string(record.c) + " H" + std::to_string(record.h) + " ",
            record.n == own[0].n && listing.shaped ? "" : " N" + std::to_string(record.n)};
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
            track.notes.twice.push_back(name);
            continue;
        }
        seen.push_back(id);
        // Of a size code above 8 no record holds the sector whole: its data is written as stored.
        const size_t sectorSize =
            record.n <= 8 ? size_t(128) << record.n : size_t(std::max(record.dataSize, 0));
        if (i >= searched) {
            addSector(track, name, sectorSize, nullptr, 0, 0, fill, nullptr);
            continue;
        }
        // The bytes a search by this ID gives: its first record's data, as far as the file holds.
        const size_t wanted = std::min(size_t(record.dataSize), sectorSize + 1);
        bytes.resize(wanted);
        const int32_t got = disk.readBytes(record.dataOffset, bytes.data(), int32_t(wanted));
        if (disk.getReadError() != 0)
            return false;
        addSector(track, name, sectorSize, bytes.data(), size_t(std::max(got, 0)),
                  record.dataOffset, fill, &record);
        if (record.n > 8)
            track.notes.track = "size code " + std::to_string(record.n) +
                                " is larger than a record can hold: its data is written as stored";
    }
    if (!listing.shaped)
        track.notes.track = "its records form no one shape (a gap in R, an ID stored twice, or "
                            "sizes or densities mixed): written in ascending R, each at its own "
                            "size";
    return true;
}

} // namespace d88layout
