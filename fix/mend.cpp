#include "fix/mend.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "common/input.h"
#include "common/text.h"
#include "layout/header.h"
#include "layout/layout.h"
#include "layout/meaning.h"
#include "layout/ranges.h"

namespace d88fix {

bool Plan::mended() const
{
    for (const Change& c : changes)
        if (!c.note)
            return true;
    return false;
}

namespace {

constexpr uint32_t twoGiB = 0x80000000u;
// The header variant of 160 track entries: its first track begins where a 164th entry would end.
constexpr int32_t shortHeaderSize = 672;
constexpr int shortTableSlots = 160;
constexpr int32_t headerGrowth = d88::imageHeaderSize - shortHeaderSize;

// Record positions, counted from 1, as runs: "1-16", "3, 7"; past the first 16 runs, only how
// many more records there are, so that a track of thousands of alike records does not fill a
// line with them.
std::string positions(const std::vector<size_t>& at)
{
    constexpr size_t shownRuns = 16;
    std::string out;
    size_t runs = 0;
    for (size_t i = 0; i < at.size(); ++runs) {
        if (runs == shownRuns) {
            out += ", and " + std::to_string(at.size() - i) + " more";
            break;
        }
        size_t j = i;
        while (j + 1 < at.size() && at[j + 1] == at[j] + 1)
            ++j;
        out += (out.empty() ? "" : ", ") + std::to_string(at[i] + 1) +
               (j > i ? "-" + std::to_string(at[j] + 1) : "");
        i = j + 1;
    }
    return (at.size() == 1 ? "record " : "records ") + out;
}

// The bytes of the file that records stand on, each from its header to the end of its data:
// where one record's field may be set without changing another's bytes.
class Coverage {
public:
    void add(int64_t start, int64_t end)
    {
        if (end > start)
            spans.emplace_back(start, end);
    }
    // Sorts out where one record and where more than one stand.
    void settle()
    {
        std::vector<std::pair<int64_t, int>> events;
        for (const auto& [start, end] : spans) {
            events.emplace_back(start, 1);
            events.emplace_back(end, -1);
        }
        std::sort(events.begin(), events.end()); // at one offset, ends before starts
        int depth = 0;
        int64_t onceFrom = 0, twiceFrom = 0;
        for (const auto& [at, step] : events) {
            const int before = depth;
            depth += step;
            if (before == 0 && depth == 1)
                onceFrom = at;
            if (before == 1 && depth == 0)
                push(once, onceFrom, at);
            if (before == 1 && depth == 2)
                twiceFrom = at;
            if (before == 2 && depth == 1)
                push(twice, twiceFrom, at);
        }
    }
    // Whether bytes [at, at + width) are any record's.
    bool anyRecord(int64_t at, int width) const { return meets(once, at, at + width); }
    // Whether bytes [at, at + width) of a record are also another record's.
    bool another(int64_t at, int width) const { return meets(twice, at, at + width); }

private:
    using Segments = std::vector<std::pair<int64_t, int64_t>>;
    static void push(Segments& segments, int64_t from, int64_t to)
    {
        if (to <= from)
            return;
        if (!segments.empty() && segments.back().second >= from)
            segments.back().second = std::max(segments.back().second, to);
        else
            segments.emplace_back(from, to);
    }
    static bool meets(const Segments& segments, int64_t from, int64_t to)
    {
        auto it = std::upper_bound(segments.begin(), segments.end(), std::make_pair(to, INT64_MIN));
        return it != segments.begin() && std::prev(it)->second > from;
    }

    Segments spans, once, twice;
};

// A change and the fields it sets.
struct Planned {
    Change change;
    std::vector<FieldPatch> patches;
    bool ofRecords = false; // fields of record headers, else of the image's header
    int64_t track = -1;     // the track whose record counts these are: mended all or none
};

class Mender {
public:
    Mender(d88::D88File& file, int64_t size, bool mendMedia)
        : disk(file), fileSize(size), setMedia(mendMedia)
    {
    }

    // Plans the images from the start of the file up to image `limit`. Returns -1 when done,
    // or the index of an image whose header fields stand on another image's records, at which
    // the plan must stop.
    int walk(int limit, const std::string& limitText, std::string& reason);

    std::vector<ImagePlan> images;
    std::vector<Planned> planned; // notes among them, with no fields
    std::vector<Change> remains;  // what a reader will still find wrong once mended
    Coverage coverage;
    bool readFailed = false;

private:
    void image(int index, int64_t offset, bool& stop, std::string& stopText);
    void add(Change change, std::vector<FieldPatch> patches, bool ofRecords, int64_t track = -1)
    {
        planned.push_back({std::move(change), std::move(patches), ofRecords, track});
    }

    d88::D88File& disk;
    int64_t fileSize;
    bool setMedia;                // the media byte set to the one the tracks make
    std::vector<int64_t> extents; // where each image's data ends
    std::vector<uint32_t> stated; // each image's disk size as its header gives it
};

std::string imageName(int index)
{
    return "image " + std::to_string(index);
}

// Where the records of `listing` end in the file: past the last one's data, as far as the file
// holds it; `from` where it holds none.
int64_t recordsEnd(const d88layout::Listing& listing, int64_t from, int64_t fileSize)
{
    if (listing.records.empty())
        return from;
    const d88::Record& last = listing.records[listing.records.size() - 1];
    return std::min(last.dataOffset + last.dataSize, fileSize);
}

// Whether `listing` is a track of cylinder c, head h: its first record and most of the rest
// name them (a copy-protected track may hold a sector of another ID).
bool ofSlot(const d88layout::Listing& listing, int c, int h)
{
    const d88layout::Records& records = listing.records;
    if (records.empty() || records[0].c != c || records[0].h != h)
        return false;
    const size_t naming =
        size_t(std::count_if(records.begin(), records.end(),
                             [&](const d88::Record& r) { return r.c == c && r.h == h; }));
    return 2 * naming > records.size();
}

// Whether every record of `listing` names cylinder c, head h.
bool allOf(const d88layout::Listing& listing, int c, int h)
{
    return !listing.records.empty() &&
           std::all_of(listing.records.begin(), listing.records.end(),
                       [&](const d88::Record& r) { return r.c == c && r.h == h; });
}

void Mender::image(int index, int64_t offset, bool& stop, std::string& stopText)
{
    const std::string name = imageName(index);
    const uint8_t* header = disk.getHeaderBytes();
    const std::string refusal = d88layout::notD88Refusal(disk, fileSize, index);
    if (!refusal.empty()) {
        stop = true;
        stopText = refusal + ": not written";
        return;
    }
    const uint32_t diskSize = d88::readLE32(header + d88::diskSizeOffset);
    if (diskSize == 0) {
        stop = true;
        stopText = name + " has a disk size of 0, which chains it to itself: not written";
        return;
    }
    // A track that begins at 672 would begin within a header of 688 bytes: the header is of 160
    // entries, and what would be the last four are the first record's header.
    bool shortHeader = false;
    for (int slot = 0; slot < shortTableSlots; ++slot)
        shortHeader = shortHeader || d88::readLE32(header + d88::trackTableOffset + 4 * slot) ==
                                         uint32_t(shortHeaderSize);
    const uint32_t headerSize = shortHeader ? shortHeaderSize : d88::imageHeaderSize;
    const int tableSlots = shortHeader ? shortTableSlots : d88::trackSlots;
    const int64_t rest = fileSize - offset;
    const bool broken = diskSize < headerSize || diskSize >= twoGiB || int64_t(diskSize) > rest;
    ImagePlan plan;
    // Every track is read as far as the file goes, whatever the disk size says: whether the disk
    // size or a table entry is the broken field is decided by what lies where they point.
    const int32_t view = int32_t(std::min<int64_t>(rest, INT32_MAX - offset));
    disk.selectImageAt(int32_t(offset), view);
    plan.offset = offset;
    plan.shortHeader = shortHeader;

    // The table as it is to be written (before a short header's entries move on), and the
    // change that made each entry absent.
    int32_t table[d88::trackSlots] = {};
    size_t absentChange[d88::trackSlots];
    std::fill(std::begin(absentChange), std::end(absentChange), SIZE_MAX);
    auto entryAt = [&](int slot) { return offset + d88::trackTableOffset + 4 * slot; };
    auto makeAbsent = [&](int slot, uint32_t e, const std::string& why) {
        table[slot] = 0;
        absentChange[slot] = planned.size();
        add({index, slot, "", "track-absent",
             "track offset " + std::to_string(e) + " " + why + ": made absent"},
            {{entryAt(slot), 0, 4}}, false);
    };
    for (int slot = 0; slot < tableSlots; ++slot) {
        const uint32_t e = d88::readLE32(header + d88::trackTableOffset + 4 * slot);
        if (e == 0)
            continue;
        // A track at the disk size is a track, as the reader takes it, even at the file's end.
        const std::string why = e < headerSize       ? "points into the header"
                                : e >= twoGiB        ? "is 2 GiB or more"
                                : e == diskSize      ? ""
                                : int64_t(e) >= rest ? "lies at or past the end of the file"
                                                     : "";
        if (why.empty())
            table[slot] = int32_t(e);
        else
            makeAbsent(slot, e, why);
    }

    const size_t headerChange = planned.size();
    if (shortHeader) // its fields are set once the table is settled
        add({index, -1, "", "header-160",
             "a header of 160 track entries (672 bytes): written as one of 164 (688 bytes), "
             "its track offsets moved on by 16"},
            {}, false);

    // One image's listings at a time: what is held stays within a small multiple of an image.
    d88layout::Listings listings;
    const int64_t viewEnd = std::min<int64_t>(offset + view, fileSize);
    const int64_t statedEnd =
        broken ? viewEnd : std::min<int64_t>(offset + int64_t(diskSize), fileSize);
    // The distinct starts of the tracks the table now holds, in file order, with a slot of each.
    auto starts = [&] {
        std::vector<std::pair<int64_t, int>> out;
        for (int slot = 0; slot < tableSlots; ++slot)
            if (table[slot] > 0)
                out.push_back({offset + table[slot], slot});
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  out.end());
        return out;
    };
    // Whether some entry still points at `start`.
    auto live = [&](int64_t start) {
        for (int slot = 0; slot < tableSlots; ++slot)
            if (table[slot] > 0 && offset + table[slot] == start)
                return true;
        return false;
    };
    // The listing of the track at `start` as the tracks at `starts` that are still pointed at
    // bound it, skipping `skip`.
    auto listingAt = [&](int64_t start, const std::vector<std::pair<int64_t, int>>& at,
                         int64_t skip) {
        // As the layout takes it: the last track's bytes end where the disk size ends the image.
        int64_t end = std::max(statedEnd, start);
        int endSlot = -1;
        for (const auto& [s, slot] : at)
            if (s > start && s != skip && live(s)) {
                end = s;
                endSlot = slot;
                break;
            }
        return listings.read(disk, start, end, endSlot);
    };
    // The tracks as the file's own table has them: a track whose records the mends would judge
    // fewer (an entry made absent no longer bounds it, and what lies after its records now says
    // they end sooner) keeps those the file gave it, so that no sector a search found is lost.
    const d88layout::ImageTracks firstTracks =
        d88layout::readImage(disk, fileSize, listings, tableSlots, table);
    const int cylinderPerSlot = firstTracks.layout.cylinderPerSlot;
    auto recordsOf = [&](const d88layout::Track& track) -> const d88layout::Records& {
        const d88layout::Records* records = &track.listing->records;
        for (const d88layout::Track& t : firstTracks.tracks)
            if (t.slot == track.slot && t.offset == track.offset &&
                t.listing->records.size() > records->size())
                records = &t.listing->records;
        return *records;
    };
    auto cylinderOf = [&](int slot) { return cylinderPerSlot ? slot : slot / 2; };
    auto headOf = [&](int slot) { return cylinderPerSlot ? 0 : slot % 2; };

    // An entry that points within the records of the track before it is the broken field, and
    // so is one past the disk size where no track of its slot is laid on from the tracks before.
    // Entries past the disk size that point at nothing are decided once the image's extent is.
    // An entry made absent or a track linked again changes what bounds the tracks around it: the
    // entries are judged again until nothing more changes.
    std::vector<int> pastAtNothing;
    for (bool changed = true; changed;) {
        changed = false;
        const auto at = starts();
        int64_t before = -1; // the start of the last track kept
        for (const auto& entry : at) {
            const int64_t start = entry.first;
            std::vector<int> slots;
            for (int slot = 0; slot < tableSlots; ++slot)
                if (table[slot] > 0 && offset + table[slot] == start)
                    slots.push_back(slot);
            const int64_t prevEnd =
                before >= 0 ? recordsEnd(*listingAt(before, at, start), before, fileSize) : -1;
            // Where the entry points at records of its own slot's cylinder and head, it is the
            // track before it whose records run on over them.
            const bool ownRecords = std::all_of(slots.begin(), slots.end(), [&](int slot) {
                return ofSlot(*listingAt(start, at, -1), cylinderOf(slot), headOf(slot));
            });
            if (before >= 0 && prevEnd > start && !ownRecords) {
                int prevSlot = -1;
                for (int slot = 0; slot < tableSlots; ++slot)
                    if (table[slot] > 0 && offset + table[slot] == before) {
                        prevSlot = slot;
                        break;
                    }
                for (int slot : slots)
                    makeAbsent(slot, uint32_t(table[slot]),
                               "points within the records of slot " + std::to_string(prevSlot));
                changed = true;
                continue;
            }
            if (!broken && start - offset > int64_t(diskSize)) {
                const d88layout::Listing& own = *listingAt(start, at, -1);
                for (int slot : slots) {
                    const uint32_t e = uint32_t(table[slot]);
                    if (own.records.empty()) {
                        // Decided once the extent is; till then it bounds no track.
                        pastAtNothing.push_back(slot);
                        table[slot] = 0;
                        changed = true;
                    } else if (start != prevEnd || !ofSlot(own, cylinderOf(slot), headOf(slot))) {
                        makeAbsent(slot, e,
                                   "lies past the disk size " + std::to_string(diskSize) +
                                       ", where no track of its slot's cylinder and head is laid "
                                       "on from the tracks before it");
                        changed = true;
                    }
                }
                if (std::none_of(slots.begin(), slots.end(),
                                 [&](int slot) { return table[slot] > 0; }))
                    continue;
            }
            before = start;
        }

        // A track whose entry is lost or broken, whose records lie intact where the slot before it
        // ends, of its own cylinder and head, and where no other entry points: linked again.
        for (int slot = 0; slot < tableSlots; ++slot) {
            // The first slot's records lie where the header ends, the others' where the slot
            // before them ends.
            if (table[slot] != 0 || (slot > 0 && table[slot - 1] <= 0))
                continue;
            const auto now = starts();
            const int64_t prevStart = slot > 0 ? offset + table[slot - 1] : offset;
            const int64_t there =
                slot > 0 ? recordsEnd(*listingAt(prevStart, now, -1), prevStart, fileSize)
                         : offset + headerSize;
            if (there <= prevStart || there >= viewEnd ||
                std::any_of(now.begin(), now.end(),
                            [&](const auto& s) { return s.first == there; }))
                continue;
            if (!allOf(*listingAt(there, now, -1), cylinderOf(slot), headOf(slot)))
                continue;
            const uint32_t e = d88::readLE32(header + d88::trackTableOffset + 4 * slot);
            const uint32_t linked = uint32_t(there - offset);
            table[slot] = int32_t(linked);
            const std::string text =
                "track offset " + std::to_string(e) + " set to " + std::to_string(linked) +
                ": the slot's records lie there intact, after " +
                (slot > 0 ? "slot " + std::to_string(slot - 1) + "'s" : std::string("the header"));
            if (absentChange[slot] != SIZE_MAX) {
                Planned& p = planned[absentChange[slot]];
                p.change.kind = "track-linked";
                p.change.text = p.change.text.substr(0, p.change.text.rfind(": made absent")) +
                                "; " + text.substr(text.find("set to"));
                p.patches = {{entryAt(slot), linked, 4}};
            } else {
                add({index, slot, "", "track-linked", text}, {{entryAt(slot), linked, 4}}, false);
            }
            changed = true;
        }
    }

    // Where the image ends, and which entries lie at or past that: they are settled together,
    // since an entry bounds the track before it. Entries past the old disk size that point at
    // nothing are tracks at the disk size where it now ends there; elsewhere they are the broken
    // field, and so is an entry at or past a mended disk size.
    auto extentOf = [&](const d88layout::ImageTracks& t) {
        int64_t end = offset + headerSize;
        for (const d88layout::Track& track : t.tracks) {
            for (const d88::Record& r : recordsOf(track))
                end = std::max(end, std::min(r.dataOffset + r.dataSize, fileSize));
            // With no disk size to go by, a track's bytes are the image's, records or not: bytes
            // that an entry points at are not dropped for holding nothing a rule calls a record.
            if (broken)
                end = std::max(end, std::min(track.listing->end, fileSize));
        }
        return end;
    };
    std::vector<int> pastExtent;
    int64_t extent = 0;
    for (int round = 0; round < 8; ++round) {
        extent = extentOf(d88layout::readImage(disk, fileSize, listings, tableSlots, table));
        bool settled = true;
        for (int slot = 0; broken && slot < tableSlots; ++slot)
            if (table[slot] > 0 && offset + table[slot] >= extent) {
                pastExtent.push_back(slot);
                table[slot] = 0;
                settled = false;
            }
        if (settled)
            break;
    }
    extents.push_back(extent);
    stated.push_back(diskSize);
    const bool grown = !broken && extent - offset > int64_t(diskSize);
    plan.size = broken || grown ? extent - offset : int64_t(diskSize);
    for (int slot : pastAtNothing) {
        if (table[slot] != 0)
            continue; // linked again
        const uint32_t e = d88::readLE32(header + d88::trackTableOffset + 4 * slot);
        if (int64_t(e) == plan.size)
            table[slot] = int32_t(e);
        else
            makeAbsent(slot, e,
                       "lies past the disk size " + std::to_string(diskSize) +
                           ", where no track of its slot's cylinder and head is laid on from the "
                           "tracks before it");
    }
    std::sort(pastExtent.begin(), pastExtent.end());
    for (int slot : pastExtent)
        makeAbsent(slot, d88::readLE32(header + d88::trackTableOffset + 4 * slot),
                   "lies at or past the image's extent " + std::to_string(plan.size));

    const d88layout::ImageTracks tracks =
        d88layout::readImage(disk, fileSize, listings, tableSlots, table);
    // Where every track's records stand: a sector that a search finds among them is found
    // again on the slot they are the records of.
    std::set<int64_t> recordHeaders;
    for (const d88layout::Track& track : tracks.tracks)
        for (const d88::Record& r : recordsOf(track))
            recordHeaders.insert(r.dataOffset - d88::recordHeaderSize);
    std::vector<d88::Record> searched;
    for (const d88layout::Track& track : tracks.tracks) {
        if (track.sameAs >= 0)
            continue;
        const d88layout::Records& records = recordsOf(track);
        const uint32_t own = uint32_t(records.size());
        std::map<int32_t, std::vector<size_t>> byCount;
        std::vector<size_t> sizesKept;
        std::vector<std::pair<size_t, int64_t>> shortData; // records, and the bytes they hold
        for (size_t i = 0; i < records.size(); ++i) {
            const d88::Record& r = records[i];
            const int64_t header16 = r.dataOffset - d88::recordHeaderSize;
            const int64_t end = r.dataOffset + r.dataSize;
            coverage.add(header16, std::min(end, fileSize) > r.dataOffset ? std::min(end, fileSize)
                                                                          : r.dataOffset);
            if (uint32_t(r.count) != own)
                byCount[r.count].push_back(i);
            if (end > fileSize) {
                const int64_t held = std::max<int64_t>(0, fileSize - r.dataOffset);
                add({index, track.slot, positions({i}), "data-size",
                     "data size " + std::to_string(r.dataSize) + " set to " + std::to_string(held) +
                         ", the bytes the file holds"},
                    {{header16 + d88::dataSizeOffset, uint32_t(held), 2}}, true);
                // Above N 8 no record holds the sector whole: its size is said as other sizes.
                if (r.n <= 8 && held < d88::sectorSize(r.n))
                    shortData.push_back({i, held});
            } else if (r.n <= 8 && r.dataSize < (int32_t(128) << r.n)) {
                shortData.push_back({i, r.dataSize});
            } else if (r.n > 8 || r.dataSize != (int32_t(128) << r.n)) {
                sizesKept.push_back(i);
            }
        }
        // A mended count ends the search at the track's own records: where it finds sectors
        // past them that no track holds (gap bytes, a track's data read as headers), they would
        // no longer be found, and the counts stay as they are.
        bool losesSectors = false;
        const uint32_t fileEntry = d88::readLE32(header + d88::trackTableOffset + 4 * track.slot);
        if (!byCount.empty() && fileEntry == uint32_t(table[track.slot])) {
            searched.resize(256);
            int32_t got = 0;
            for (;;) {
                got =
                    disk.readSearchedRecords(track.slot, searched.data(), int32_t(searched.size()));
                if (size_t(got) < searched.size() || searched.size() >= size_t(d88::maxRecords))
                    break;
                searched.resize(std::min(searched.size() * 4, size_t(d88::maxRecords)));
            }
            auto idOf = [](const d88::Record& r) {
                return uint32_t(r.c) << 24 | uint32_t(r.h) << 16 | uint32_t(r.r) << 8 | r.n;
            };
            std::set<uint32_t> kept, seen;
            for (const d88::Record& r : records)
                kept.insert(idOf(r));
            for (int32_t i = 0; i < got && !losesSectors; ++i) {
                const d88::Record& w = searched[size_t(i)];
                if (seen.insert(idOf(w)).second && !kept.count(idOf(w)))
                    losesSectors = !recordHeaders.count(w.dataOffset - d88::recordHeaderSize);
            }
        }
        if (losesSectors) {
            add({index, track.slot, "", "record-count",
                 "record counts not mended: a search of the track finds sectors past its " +
                     d88common::counted(own, "record") + " that no track holds",
                 true},
                {}, true);
            remains.push_back(
                {index, track.slot, "", "counts-disagree",
                 "its record counts are not the " + std::to_string(own) + " records it holds",
                 true});
            byCount.clear();
        }
        for (const auto& [count, at] : byCount) {
            std::vector<FieldPatch> patches;
            for (size_t i : at)
                patches.push_back(
                    {records[i].dataOffset - d88::recordHeaderSize + d88::recordCountOffset, own,
                     2});
            const int32_t swapped = ((count & 0xFF) << 8) | (count >> 8);
            add({index, track.slot, positions(at), "record-count",
                 "record count " + std::to_string(count) + " set to " + std::to_string(own) +
                     ", the number of records the track holds" +
                     (swapped == int32_t(own) && count != swapped ? " (it was that, byte-swapped)"
                                                                  : "")},
                patches, true, records[0].dataOffset);
        }
        // What stays short once mended: a read of the whole sector fails.
        if (shortData.size() == 1) {
            const auto [i, held] = shortData[0];
            remains.push_back({index, track.slot, positions({i}), "data-short",
                               "holds " + std::to_string(held) + " of " +
                                   std::to_string(d88::sectorSize(records[i].n)) +
                                   " bytes, fewer than its size code says",
                               true});
        } else if (!shortData.empty()) {
            std::vector<size_t> at;
            for (const auto& [i, held] : shortData)
                at.push_back(i);
            remains.push_back({index, track.slot, positions(at), "data-short",
                               "hold fewer bytes than their size codes say", true});
        }
        if (!sizesKept.empty())
            add({index, track.slot, positions(sizesKept), "data-size-other",
                 "data sizes other than 128 << N, kept: readers take them either as they are "
                 "or as 128 << N",
                 true},
                {}, true);
    }
    const int media = d88layout::mediaOfTracks(tracks.layout);
    const int stored = header[d88::mediaTypeOffset];
    if (setMedia && media >= 0 && media != stored) {
        const d88layout::Shape& shape = tracks.layout.shape;
        const char* was = d88layout::mediaName(stored);
        add({index, -1, "", "media",
             "media " + d88layout::hexByte(stored) + " (" + (was ? was : "unknown") + ") set to " +
                 d88layout::hexByte(media) + " (" + d88layout::mediaName(media) +
                 "), the media of the tracks: " + std::to_string(tracks.layout.cylinders) +
                 " cylinders x 2 heads of " + std::to_string(shape.sectors()) + " x " +
                 std::to_string(128 << shape.n) + " bytes"},
            {{offset + d88::mediaTypeOffset, uint32_t(media), 1}}, false);
    }
    // The header as it is to be written must still pass as a D88 header: making entries absent
    // can tip its table over the test (fewer entries, more of them falling back). Where it does,
    // the entries are kept as they are, and said.
    auto written = [&] {
        uint8_t bytes[d88::imageHeaderSize];
        std::copy(header, header + d88::imageHeaderSize, bytes);
        const int64_t growth = shortHeader ? headerGrowth : 0;
        for (int slot = 0; slot < d88::trackSlots; ++slot) {
            const int64_t e = slot < tableSlots ? table[slot] : 0;
            d88::writeLE32(bytes + d88::trackTableOffset + 4 * slot,
                           uint32_t(e > 0 && e >= shortHeaderSize ? e + growth : e));
        }
        d88::writeLE32(bytes + d88::diskSizeOffset, uint32_t(plan.size + growth));
        return d88layout::notD88Reasons(bytes, offset, plan.size + growth);
    };
    if (!written().empty()) {
        for (int slot = 0; slot < tableSlots; ++slot) {
            if (absentChange[slot] == SIZE_MAX || table[slot] != 0)
                continue;
            Planned& p = planned[absentChange[slot]];
            if (std::strcmp(p.change.kind, "track-absent") != 0)
                continue;
            table[slot] = int32_t(d88::readLE32(header + d88::trackTableOffset + 4 * slot));
            p.change.note = true;
            p.change.text = "not made absent (" + p.change.text +
                            "): the header would then not pass as a D88 image's";
            p.patches.clear();
        }
    }

    // The entries of a short header that are tracks move on with the header.
    if (shortHeader) {
        std::vector<FieldPatch> moved;
        for (int slot = 0; slot < tableSlots; ++slot)
            if (table[slot] >= shortHeaderSize)
                moved.push_back({entryAt(slot), uint32_t(table[slot]) + uint32_t(headerGrowth), 4});
        // Where an entry is set already, the header's move sets it instead.
        for (Planned& p : planned)
            if (p.change.image == index && !p.ofRecords)
                p.patches.erase(std::remove_if(p.patches.begin(), p.patches.end(),
                                               [&](const FieldPatch& f) {
                                                   return std::any_of(moved.begin(), moved.end(),
                                                                      [&](const FieldPatch& m) {
                                                                          return m.at == f.at;
                                                                      });
                                               }),
                                p.patches.end());
        planned[headerChange].patches = moved;
    }
    if (broken || grown)
        add({index, -1, "", "disk-size",
             "disk size " + std::to_string(diskSize) + " set to " +
                 std::to_string(plan.size + (shortHeader ? headerGrowth : 0)) +
                 (grown ? ": the image's tracks run on past it" : ", the image's extent")},
            {}, false);

    // What a reader will still find wrong: tracks missing within the layout.
    const d88layout::ImageTracks final =
        d88layout::readImage(disk, fileSize, listings, tableSlots, table);
    for (const d88layout::Track& t : final.tracks) {
        const std::vector<int> lacking =
            t.sameAs >= 0 ? std::vector<int>() : d88layout::lackedSectors(t, final.layout);
        std::vector<d88layout::SectorName> names;
        for (int r : lacking)
            names.push_back({r, "", ""});
        if (!lacking.empty())
            remains.push_back({index, t.slot, "", "sectors-missing",
                               d88layout::sectorRanges(names) + " of the layout's R" +
                                   std::to_string(final.layout.shape.first) + "-" +
                                   std::to_string(final.layout.shape.last) +
                                   (lacking.size() == 1 ? " is" : " are") + " missing",
                               true});
    }
    const std::vector<int> missing = d88layout::absentSlots(final);
    if (!missing.empty())
        remains.push_back({index, -1, "", "tracks-missing",
                           (missing.size() == 1 ? "slot " : "slots ") +
                               d88layout::slotRanges(missing) +
                               (missing.size() == 1 ? " holds" : " hold") +
                               " no track, within the tracks of the layout",
                           true});
    images.push_back(plan);
}

int Mender::walk(int limit, const std::string& limitText, std::string& reason)
{
    int64_t offset = 0;
    bool stop = false;
    std::string stopText;
    for (int index = 0; !stop; ++index) {
        if (offset + d88::imageHeaderSize > fileSize)
            break; // what is left is no image
        if (index == limit) {
            stopText = limitText;
            break;
        }
        if (index == d88::maxImages) {
            stopText = "more images follow the 64 that readers take: not written";
            break;
        }
        if (offset > INT32_MAX - d88::imageHeaderSize) {
            stopText = "the images that follow begin 2 GiB or more into the file, past what "
                       "readers take: not written";
            break;
        }
        if (!disk.selectImageAt(int32_t(offset))) {
            if (!d88common::readFailed(disk, reason))
                reason = "the file changed while it was read";
            readFailed = true;
            return -1;
        }
        image(index, offset, stop, stopText);
        if (!stop)
            offset += images.back().size;
    }
    if (readFailed || d88common::readFailed(disk, reason)) {
        readFailed = true;
        return -1;
    }
    // The last image written takes in all of its data, and what an earlier image's data runs on
    // into: no image follows that holds the rest.
    if (!images.empty()) {
        ImagePlan& last = images.back();
        const int64_t end = *std::max_element(extents.begin(), extents.end());
        if (end - last.offset > last.size) {
            const int64_t growth = last.shortHeader ? headerGrowth : 0;
            add({int(images.size() - 1), -1, "", "disk-size",
                 "disk size " + std::to_string(stated.back()) + " set to " +
                     std::to_string(end - last.offset + growth) +
                     ": data runs on past it, and no image follows"},
                {}, false);
            last.size = end - last.offset;
        }
        offset = last.offset + last.size;
    }
    if (offset < fileSize) {
        const std::string bytes = d88common::counted(fileSize - offset, "byte");
        add({-1, -1, "", "bytes-dropped",
             stopText.empty() ? "the " + bytes + " after the last image dropped"
                              : stopText + "; the " + bytes + " from offset " +
                                    std::to_string(offset) + " to the end dropped"},
            {}, false);
    }
    // The disk sizes as written.
    for (size_t i = 0; i < images.size(); ++i) {
        ImagePlan& image = images[i];
        const uint32_t written = uint32_t(image.size + (image.shortHeader ? headerGrowth : 0));
        if (written != stated[i])
            image.patches.push_back({image.offset + d88::diskSizeOffset, written, 4});
    }
    coverage.settle();
    for (size_t i = 0; i < images.size(); ++i)
        for (const FieldPatch& p : images[i].patches)
            if (coverage.anyRecord(p.at, p.width))
                return int(i);
    for (const Planned& p : planned)
        if (!p.ofRecords && p.change.image >= 0)
            for (const FieldPatch& f : p.patches)
                if (coverage.anyRecord(f.at, f.width))
                    return p.change.image;
    return -1;
}

} // namespace

bool planMends(d88::D88File& disk, int64_t fileSize, bool setMedia, Plan& plan, std::string& reason)
{
    int limit = d88::maxImages + 1;
    std::string limitText;
    for (;;) {
        Mender mender(disk, fileSize, setMedia);
        const int stopAt = mender.walk(limit, limitText, reason);
        if (mender.readFailed)
            return false;
        if (stopAt >= 0) {
            limit = stopAt;
            limitText = imageName(stopAt) +
                        " has its header within the data of an earlier image's records: not "
                        "written";
            continue;
        }
        plan = Plan();
        // A field within another record's bytes cannot be set without changing them; the counts
        // of a track are set all or none, so that the track reads the same way once mended.
        std::vector<bool> stands(mender.planned.size(), true);
        std::vector<int64_t> heldBack;
        for (size_t i = 0; i < mender.planned.size(); ++i) {
            const Planned& p = mender.planned[i];
            if (p.ofRecords)
                for (const FieldPatch& f : p.patches)
                    stands[i] = stands[i] && !mender.coverage.another(f.at, f.width);
            if (!stands[i] && p.track >= 0)
                heldBack.push_back(p.track);
        }
        for (size_t i = 0; i < mender.planned.size(); ++i) {
            Planned& p = mender.planned[i];
            if (p.track >= 0 &&
                std::find(heldBack.begin(), heldBack.end(), p.track) != heldBack.end())
                stands[i] = false;
            if (!stands[i]) {
                p.change.note = true;
                p.change.text = "not mended (" + p.change.text +
                                "): the track's record headers lie within other records' bytes";
                p.patches.clear();
            }
            if (p.change.image >= 0 && size_t(p.change.image) < mender.images.size())
                for (const FieldPatch& f : p.patches)
                    mender.images[size_t(p.change.image)].patches.push_back(f);
            plan.changes.push_back(p.change);
        }
        plan.images = mender.images;
        for (const Change& c : mender.remains)
            if (c.image < int(plan.images.size()))
                plan.remains.push_back(c);
        return true;
    }
}

} // namespace d88fix
