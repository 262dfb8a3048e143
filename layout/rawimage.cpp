#include "layout/rawimage.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "layout/meaning.h"

namespace d88layout {

const char missingWords[] = "not found, filled";
const char shortWords[] = "shorter than the sector, padded";
const char longWords[] = "longer than the sector, cut";
const char twiceWords[] = "stored more than once, the first used";
const char suspectWords[] = "copied as the dump holds them, not a clean read";
const char beyondWords[] =
    "found by the search past the track's own records, where its walk runs on";

bool TrackNotes::empty() const
{
    return missing.empty() && shortData.empty() && longData.empty() && twice.empty() &&
           suspect.empty() && beyond.empty() && track.empty();
}

bool TrackNotes::notClean() const
{
    return !missing.empty() || !shortData.empty() || !longData.empty() || !suspect.empty() ||
           !beyond.empty() || !track.empty();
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
    add(beyond, beyondWords);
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

RawImage::RawImage(d88::D88File& file, const ImageTracks& tracks, const Geometry& geometry,
                   bool eachOwn, uint8_t fillByte, bool readData)
    : disk(file), image(tracks), g(geometry), perTrack(eachOwn), fill(fillByte), withData(readData),
      fileSize(file.getFileSize()), searches(file, tracks)
{
}

bool RawImage::readTrack(int c, int h, RawTrack& track)
{
    track.bytes.clear();
    track.sectors.clear();
    track.notes = TrackNotes();
    if (disk.getReadError() != 0)
        return false;
    return perTrack ? readOwn(c, h, track) : readByLayout(c, h, track);
}

bool RawImage::readData(const std::vector<const d88::Record*>& records,
                        const std::vector<size_t>& capacities)
{
    at.assign(records.size() + 1, 0);
    for (size_t i = 0; i < records.size(); ++i)
        at[i + 1] = at[i] + (withData && records[i] ? capacities[i] : 0);
    data.assign(at.back(), 0);
    got.assign(records.size(), 0);
    // What a read of each gives: its data size, as much as fits, as far as the file holds it.
    int64_t low = INT64_MAX, high = 0, wanted = 0;
    std::vector<int64_t> sizes(records.size(), 0);
    for (size_t i = 0; i < records.size(); ++i) {
        const d88::Record* r = records[i];
        if (!r)
            continue;
        int64_t size = std::min<int64_t>(r->dataSize, int64_t(capacities[i]));
        if (fileSize >= 0)
            size = std::max<int64_t>(0, std::min(size, fileSize - r->dataOffset));
        sizes[i] = size;
        if (size == 0)
            continue;
        low = std::min(low, r->dataOffset);
        high = std::max(high, r->dataOffset + size);
        wanted += size;
    }
    if (!withData && fileSize >= 0) {
        for (size_t i = 0; i < records.size(); ++i)
            got[i] = size_t(sizes[i]);
        return true;
    }
    // A track's sectors lie together: one read of them all, unless they are scattered.
    if (wanted > 0 && high - low <= std::max<int64_t>(2 * wanted, 65536)) {
        span.resize(size_t(high - low));
        const int32_t arrived = disk.readBytes(low, span.data(), int32_t(span.size()));
        if (disk.getReadError() != 0)
            return false;
        for (size_t i = 0; i < records.size(); ++i) {
            if (sizes[i] == 0)
                continue;
            const int64_t from = records[i]->dataOffset - low;
            const int64_t size = std::max<int64_t>(0, std::min<int64_t>(sizes[i], arrived - from));
            got[i] = size_t(size);
            if (withData && size > 0)
                std::memcpy(data.data() + at[i], span.data() + from, size_t(size));
        }
        return true;
    }
    for (size_t i = 0; i < records.size(); ++i) {
        if (sizes[i] == 0)
            continue;
        span.resize(size_t(sizes[i]));
        const int32_t arrived =
            disk.readBytes(records[i]->dataOffset, span.data(), int32_t(sizes[i]));
        if (disk.getReadError() != 0)
            return false;
        got[i] = size_t(std::max(arrived, 0));
        if (withData)
            std::memcpy(data.data() + at[i], span.data(), got[i]);
    }
    return true;
}

bool RawImage::readByLayout(int c, int h, RawTrack& track)
{
    const int slot = slotOf(c, h);
    const size_t sectorSize = g.sectorSize();
    const Track* listed = trackAt(image, slot);
    // Each R's first record in the search's walk, as readSector finds it.
    std::vector<const d88::Record*> found(g.sectors(), nullptr);
    if (listed)
        for (const d88::Record& record : searches.of(*listed))
            if (record.c == c && record.h == h && record.n == g.n && record.r >= g.first &&
                record.r <= g.last && !found[size_t(record.r - g.first)])
                found[size_t(record.r - g.first)] = &record;
    if (!readData(found, std::vector<size_t>(found.size(), sectorSize + 1)))
        return false;
    int copies[256];
    countCopies(listed, c, h, g.n, copies);
    const d88::Record none;
    for (int r = g.first; r <= g.last; ++r) {
        const size_t i = size_t(r - g.first);
        const SectorName name{r, "", ""};
        const d88::Record* record = found[i] ? found[i] : &none;
        // Not found when no record was read: data never starts at the file's first byte.
        addSector(track, name, sectorSize, withData ? data.data() + at[i] : nullptr, got[i],
                  record->dataOffset, fill, record);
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
    const Track* listed = trackAt(image, slot);
    const Records walk = listed ? searches.of(*listed) : Records();
    const Records own = listed ? listed->listing->records : Records();
    if (walk.empty() && own.empty()) {
        for (int r = g.first; r <= g.last; ++r)
            addSector(track, {r, "", ""}, g.sectorSize(), nullptr, 0, 0, fill, nullptr);
        track.notes = TrackNotes();
        track.notes.track = "no track: written as " + std::to_string(g.sectors()) + " sectors of " +
                            std::to_string(g.sectorSize()) + " bytes of the fill byte";
        return true;
    }
    const bool shaped = listed->listing->shaped;
    // The records the search walks, then the track's own that it does not reach (after a count of
    // 0): each ID once, the first the search finds, in ascending R.
    struct Entry {
        const d88::Record* record;
        bool reached; // by the search
        bool ownRecord;
    };
    std::vector<Entry> entries;
    entries.reserve(std::max(walk.size(), own.size()));
    for (size_t i = 0; i < walk.size(); ++i)
        entries.push_back({&walk[i], true, i < own.size()});
    for (size_t i = walk.size(); i < own.size(); ++i)
        entries.push_back({&own[i], false, true});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.record->r < b.record->r; });
    std::set<uint32_t> seen; // the IDs written, as one number each
    std::vector<const d88::Record*> read;
    std::vector<size_t> sizes;
    std::vector<SectorName> names;
    std::vector<bool> beyond;
    for (const Entry& e : entries) {
        const d88::Record& record = *e.record;
        const uint32_t id = uint32_t(record.c) << 24 | uint32_t(record.h) << 16 |
                            uint32_t(record.r) << 8 | record.n;
        const bool ownId = record.c == c && record.h == h;
        const SectorName name{
            record.r,
            ownId ? "" : "C" + std::to_string(record.c) + " H" + std::to_string(record.h) + " ",
            shaped && record.n == own[0].n ? "" : " N" + std::to_string(record.n)};
        if (!seen.insert(id).second) {
            track.notes.twice.push_back(name);
            continue;
        }
        // Of a size code above 8 no record holds the sector whole: its data is written as stored.
        const size_t sectorSize =
            record.n <= 8 ? size_t(128) << record.n : size_t(std::max(record.dataSize, 0));
        read.push_back(e.reached ? &record : nullptr);
        sizes.push_back(sectorSize);
        names.push_back(name);
        beyond.push_back(e.reached && !e.ownRecord);
    }
    // The bytes a search by each ID gives: its first record's data, as far as the file holds.
    std::vector<size_t> capacities(sizes);
    for (size_t& capacity : capacities)
        ++capacity;
    if (!readData(read, capacities))
        return false;
    for (size_t i = 0; i < read.size(); ++i) {
        const d88::Record* record = read[i];
        addSector(track, names[i], sizes[i], withData && record ? data.data() + at[i] : nullptr,
                  got[i], record ? record->dataOffset : 0, fill, record);
        if (beyond[i])
            track.notes.beyond.push_back(names[i]);
        if (record && record->n > 8)
            track.notes.track = "size code " + std::to_string(record->n) +
                                " is larger than a record can hold: its data is written as stored";
    }
    if (!own.empty() && !shaped)
        track.notes.track = "its records form no one shape (a gap in R, an ID stored twice, or "
                            "sizes or densities mixed): written in ascending R, each at its own "
                            "size";
    return true;
}

} // namespace d88layout
