#include "layout/facts.h"

#include "common/text.h"
#include "layout/header.h"
#include "layout/ranges.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

namespace d88info {

using d88common::counted;

namespace {

using d88::Record;
using d88layout::Layout;
using d88layout::Listing;
using d88layout::Records;
using d88layout::Track;

constexpr size_t shownNames = 16;

// The first names of a list of `total`, joined by `separator`; past them, how many more.
std::string cappedList(const std::vector<std::string>& names, size_t total, const char* separator)
{
    std::string out;
    for (size_t i = 0; i < names.size() && i < shownNames; ++i)
        out += (i ? separator : "") + names[i];
    if (total > shownNames)
        out += " and " + std::to_string(total - shownNames) + " more";
    return out;
}

// A list of names to be shown, of which only the first are made: a track of thousands of alike
// records makes a line of 16.
struct Names {
    std::vector<std::string> shown;
    size_t total = 0;
    bool wants() const { return shown.size() < shownNames; }
    void add(std::string name)
    {
        if (wants())
            shown.push_back(std::move(name));
        ++total;
    }
    bool empty() const { return total == 0; }
    std::string text() const { return cappedList(shown, total, ", "); }
};

std::string idText(const Record& r)
{
    return "C" + std::to_string(r.c) + " H" + std::to_string(r.h) + " N" + std::to_string(r.n) +
           " R" + std::to_string(r.r);
}

void warn(std::vector<Warning>& out, const char* kind, int slot, const std::string& text)
{
    out.push_back({kind, slot, text, {}, {}});
}

std::string joined(const std::vector<std::string>& parts)
{
    return nameList(parts, ", ");
}

// Why the search of a track runs on past its own records: a count whose bytes were swapped by an
// old converter (0x1000 for 16) runs far on, and so does a count larger than the records held.
void checkWalk(std::vector<Warning>& out, const Track& track, const Records& records)
{
    const Listing& listing = *track.listing;
    const int64_t own = int64_t(records.size());
    if (!listing.overrun)
        return;
    std::string where = !listing.pastEnd ? "its own records, into bytes that are none of them"
                        : listing.endSlot >= 0
                            ? "the start of slot " + std::to_string(listing.endSlot) +
                                  " at file offset " + std::to_string(listing.end)
                            : "the end of the image";
    std::string message = "the walk of the track runs on past " + where +
                          ": searches of this track can find sectors that are not its own; " +
                          counted(own, "record") + (own == 1 ? " fits" : " fit");
    if (own > 0) {
        const int32_t count = records[0].count;
        const int32_t swapped = ((count & 0xFF) << 8) | (count >> 8);
        if (count != own && swapped == own)
            message += ", and the record count " + std::to_string(count) + " is " +
                       std::to_string(own) + " byte-swapped";
    }
    warn(out, "walk-overrun", track.slot, message);
}

void checkCounts(std::vector<Warning>& out, const Track& track, const Records& records)
{
    bool disagree = false;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].count != 0)
            continue;
        const std::string rest = counted(int64_t(records.size() - i), "record");
        warn(out, "count-zero", track.slot,
             i == 0 ? "the first record has a record count of 0: no search of this track finds "
                      "anything"
                    : "record " + std::to_string(i + 1) +
                          " has a record count of 0: a search ends there, so the " + rest +
                          " from it on cannot be found");
        break;
    }
    for (const Record& r : records)
        disagree = disagree || r.count != records[0].count;
    if (disagree) {
        std::map<int32_t, int> counts;
        for (const Record& r : records)
            ++counts[r.count];
        std::vector<std::string> parts;
        for (const auto& [count, how] : counts)
            parts.push_back(std::to_string(count) + " (" + counted(how, "record") + ")");
        warn(out, "counts-disagree", track.slot,
             "the records disagree on the record count: " + joined(parts) +
                 "; a walk ends at the first record whose count is its place");
    }
}

void checkData(std::vector<Warning>& out, const Track& track, const Records& records,
               const Layout& layout, int64_t fileSize)
{
    Names empty, shortData, cut;
    for (const Record& r : records) {
        const bool isShort = r.dataSize > 0 && r.dataSize < sectorBytes(r);
        const bool isCut = fileSize >= 0 && r.dataOffset + r.dataSize > fileSize;
        if (r.dataSize != 0 && !isShort && !isCut)
            continue;
        const bool named = (r.dataSize == 0 && empty.wants()) || (isShort && shortData.wants()) ||
                           (isCut && cut.wants());
        const std::string name = named ? sectorName(r, layout, track.slot) : "";
        if (r.dataSize == 0)
            empty.add(name);
        if (isShort)
            shortData.add(shortData.wants()
                              ? name + " holds " + std::to_string(r.dataSize) + " of " +
                                    (r.n <= 23 ? std::to_string(sectorBytes(r)) : "128 << N") +
                                    " bytes"
                              : "");
        if (isCut)
            cut.add(cut.wants()
                        ? name + " (" +
                              std::to_string(std::max<int64_t>(0, fileSize - r.dataOffset)) +
                              " of " + std::to_string(r.dataSize) + " bytes)"
                        : "");
    }
    if (!empty.empty())
        warn(out, "data-empty", track.slot,
             empty.text() + (empty.total == 1 ? " holds" : " hold") +
                 " no data: a read finds nothing");
    if (!shortData.empty())
        warn(out, "data-short", track.slot,
             shortData.text() + ": fewer than the size code says, so a whole-sector read fails");
    if (!cut.empty())
        warn(out, "data-past-file", track.slot,
             "the data of " + cut.text() + " is cut short by the end of the file");
}

void checkIds(std::vector<Warning>& out, const Track& track, const Records& records,
              const Layout& layout)
{
    const int c = layout.cylinderOf(track.slot), h = layout.headOf(track.slot);
    size_t foreign = 0;
    for (const Record& r : records)
        foreign += r.c != c || r.h != h;
    if (foreign)
        warn(out, "foreign-ids", track.slot,
             std::to_string(foreign) + " of " + counted(int64_t(records.size()), "sector ID") +
                 " name another cylinder or head than C " + std::to_string(c) + " H " +
                 std::to_string(h));
    if (track.sameAs >= 0 || track.listing->shaped)
        return; // said of the first slot of these records, or no ID can be stored twice
    // Each ID stored more than once, in the order of its first copy.
    std::vector<std::pair<uint32_t, size_t>> ids; // the ID as one number, and its place
    ids.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        ids.push_back({uint32_t(r.c) << 24 | uint32_t(r.h) << 16 | uint32_t(r.r) << 8 | r.n, i});
    }
    std::sort(ids.begin(), ids.end());
    std::vector<size_t> repeated;
    for (size_t i = 1; i < ids.size(); ++i)
        if (ids[i].first == ids[i - 1].first && (i == 1 || ids[i - 1].first != ids[i - 2].first))
            repeated.push_back(ids[i - 1].second);
    std::sort(repeated.begin(), repeated.end());
    for (size_t at : repeated)
        warn(out, "duplicate-id", track.slot,
             "sector ID " + idText(records[at]) +
                 " is stored more than once; reads find the first");
}

// Sectors that a track lacks: fewer records than the layout's shape has sectors, or than the
// track's own record count says (a dump cut short by its writer, with the counts it began with).
// The R that no record holds are named, from the layout's first on, or from the track's lowest.
void sayMissing(std::vector<Warning>& out, const Track& track,
                const std::vector<d88layout::SectorName>& missing, const std::string& of)
{
    warn(out, "sectors-missing", track.slot,
         (missing.empty() ? std::string("sectors") : d88layout::sectorRanges(missing)) +
             " missing: the track holds " +
             counted(int64_t(track.listing->extent.records), "record") + " of " + of);
}

// A track of the layout's sectors that lacks some of them (`lacking`, as lackedSectors finds
// them); true where it does.
bool checkLacking(std::vector<Warning>& out, const Track& track, const std::vector<int>& lacking,
                  const Layout& layout)
{
    if (lacking.empty())
        return false;
    std::vector<d88layout::SectorName> missing;
    for (int r : lacking)
        missing.push_back({r, "", ""});
    sayMissing(out, track, missing, "the layout's " + std::to_string(layout.shape.sectors()));
    return true;
}

void checkMissing(std::vector<Warning>& out, const Track& track, const Records& records,
                  const Layout& layout)
{
    const Listing& listing = *track.listing;
    if (records.empty())
        return; // said as a track where no record can be read
    if (checkLacking(out, track, d88layout::lackedSectors(records, layout), layout))
        return;
    // A track that holds fewer records than its count says; a walk that runs on is said as
    // such, and a count of 0 as such.
    const int64_t held = int64_t(records.size());
    const int64_t wanted = listing.overrun ? 0 : records[0].count;
    if (held >= wanted)
        return;
    bool has[256] = {};
    int lowest = 255;
    for (const Record& r : records) {
        has[r.r] = true;
        lowest = std::min<int>(lowest, r.r);
    }
    const int first = layout.found ? layout.shape.first : lowest;
    std::vector<d88layout::SectorName> missing;
    for (int64_t r = first; r < first + wanted && r <= 255; ++r)
        if (!has[r])
            missing.push_back({int(r), "", ""});
    sayMissing(out, track, missing, "the " + std::to_string(wanted) + " its record count says");
}

// The records of the track are read only where something may be said of them: an ordinary track
// agrees with its count, and its shape says what it lacks.
void checkTrack(std::vector<Warning>& out, const Track& track, TrackRecords& read,
                const Layout& layout, int64_t fileSize)
{
    const Listing& listing = *track.listing;
    if (track.sameAs < 0 && listing.ordinary)
        checkLacking(out, track, d88layout::lackedSectors(listing.shape, layout), layout);
    if (d88layout::isOrdinary(track, layout))
        return; // a well-formed track: no read of it fails
    const Records& records = read.of(track);
    if (records.empty() && !listing.overrun)
        warn(out, "track-unreadable", track.slot, "no record header can be read");
    checkIds(out, track, records, layout);
    if (track.sameAs >= 0)
        return;
    checkCounts(out, track, records);
    checkWalk(out, track, records);
    checkData(out, track, records, layout, fileSize);
    if (!listing.ordinary)
        checkMissing(out, track, records, layout);
}

// Slots absent within the layout the present tracks span: between present ones, or where a
// cylinder below the last lacks a head (on a single-sided disk, its odd slots are none of it).
void checkAbsent(ImageFacts& facts)
{
    const Layout& layout = facts.tracks.layout;
    const std::vector<int> absent = d88layout::absentSlots(facts.tracks);
    if (absent.empty())
        return;
    warn(facts.warnings, "tracks-missing", -1,
         (absent.size() == 1 ? "slot " : "slots ") + d88layout::slotRanges(absent) +
             " absent, inside the layout of " + counted(layout.cylinders, "cylinder") + " x " +
             counted(layout.heads, "head"));
    facts.warnings.back().slots = absent;
}

// A media byte that is not the one these tracks make: readers that trust it refuse the disk or
// read it at another speed.
void checkMedia(ImageFacts& facts)
{
    const int media = d88layout::mediaOfTracks(facts.tracks.layout);
    if (media < 0 || media == facts.mediaType)
        return;
    const d88layout::Layout& layout = facts.tracks.layout;
    const char* said = mediaName(facts.mediaType);
    warn(facts.warnings, "media-disagrees", -1,
         "media " + d88layout::hexByte(facts.mediaType) + " (" + (said ? said : "unknown") +
             ") disagrees with the tracks, " + counted(layout.cylinders, "cylinder") + " x " +
             counted(layout.heads, "head") + " of " + std::to_string(layout.shape.sectors()) +
             " x " + std::to_string(128 << layout.shape.n) + " bytes: those of media " +
             d88layout::hexByte(media) + " (" + mediaName(media) + ")");
}

void checkTable(ImageFacts& facts, const d88::D88File& disk)
{
    if (facts.diskSize < 0)
        return; // the disk size's own warning says that no track can be read
    for (int slot = 0; slot < d88::trackSlots; ++slot) {
        const int32_t offset = disk.getTrackOffset(slot);
        if (offset == 0)
            continue; // absent
        if (offset < 0)
            warn(facts.tableWarnings, "track-offset-invalid", slot,
                 "track offset " + storedText(offset) +
                     " is 2 GiB or more; the track is taken as absent");
        else if (offset > facts.diskSize)
            warn(facts.tableWarnings, "track-past-disk-size", slot,
                 "track offset " + storedText(offset) + " lies past the disk size " +
                     storedText(facts.diskSize) + "; the track is taken as absent");
    }
}

void checkSize(ImageFacts& facts, int64_t fileSize, bool last, bool moreImages)
{
    const int64_t size = facts.diskSize;
    if (size < 0) {
        warn(facts.warnings, "disk-size-invalid", -1,
             "disk size " + storedText(facts.diskSize) + " is 2 GiB or more; no track can be read");
        return;
    }
    if (size == 0)
        warn(facts.warnings, "disk-size-zero", -1, "disk size 0: the image chains to itself");
    else if (size < d88::imageHeaderSize)
        warn(facts.warnings, "disk-size-small", -1,
             "disk size " + std::to_string(size) + " is smaller than the 688-byte header");
    if (!last || fileSize < 0 || moreImages)
        return;
    const int64_t end = int64_t(facts.offset) + size;
    if (end > fileSize)
        warn(facts.warnings, "disk-size-past-file", -1,
             "disk size " + std::to_string(size) + " runs " + counted(end - fileSize, "byte") +
                 " past the end of the file");
    else if (end < fileSize)
        warn(facts.warnings, "bytes-after-image", -1,
             counted(fileSize - end, "byte") + " of the file " +
                 (fileSize - end == 1 ? "follows" : "follow") + " the last image read");
}

// Selects image `index` and gathers its facts; an image at the offset of one gathered before is
// only referred to it.
void gatherImage(d88::D88File& disk, int index, const std::vector<std::string>& notD88,
                 FileFacts& file, std::map<int32_t, int>& firstAt, ImageFacts& facts)
{
    facts.index = index;
    facts.fileSize = file.size;
    facts.offset = disk.getImageOffset();
    auto [first, isNew] = firstAt.try_emplace(facts.offset, index);
    if (!isNew) {
        facts.sameAs = first->second;
        return;
    }
    facts.name = disk.getName();
    facts.nameField.assign(reinterpret_cast<const char*>(disk.getNameField()),
                           size_t(d88::nameFieldSize));
    facts.mediaType = disk.getMediaType();
    facts.writeProtect = disk.getWriteProtect();
    facts.diskSize = disk.getImageSize();
    if (!notD88.empty()) {
        // What the header would say is not to be trusted: it is shown, and said to be no D88's.
        facts.notD88 = true;
        warn(facts.warnings, "not-d88", -1,
             "not a D88 image: " + d88layout::joinedReasons(notD88) +
                 (disk.getImageCount() > index + 1 ? "; the chain is not followed past it" : ""));
        facts.warnings.back().reasons = notD88;
        return;
    }
    checkSize(facts, file.size, index == disk.getImageCount() - 1, file.moreImages);
    checkTable(facts, disk);
    facts.tracks = d88layout::readImage(disk, file.size, file.listings);
    checkAbsent(facts);
    checkMedia(facts);
}

// The reason of the first read of the file that failed, where one did.
bool readFailed(const d88::D88File& disk, std::string& reason)
{
    if (disk.getReadError() == 0)
        return false;
    reason = std::strerror(disk.getReadError());
    return true;
}

} // namespace

void trackWarnings(const ImageFacts& image, const Track& track, TrackRecords& records,
                   std::vector<Warning>& out)
{
    checkTrack(out, track, records, image.tracks.layout, image.fileSize);
}

const Records& TrackRecords::of(const Track& track)
{
    const Listing& listing = *track.listing;
    if (&listing == last)
        return held;
    last = &listing;
    held = d88layout::recordsOf(*file.disk, listing, buffer);
    // A file that changed since its tracks were listed reads otherwise: what was gathered of the
    // track no longer holds, and the report says so.
    const Record& a = held.empty() ? listing.first : held[0];
    const Record& b = listing.first;
    if (held.size() != listing.extent.records || a.c != b.c || a.h != b.h || a.r != b.r ||
        a.n != b.n || a.count != b.count || a.dataSize != b.dataSize ||
        a.dataOffset != b.dataOffset)
        file.changed = true;
    return held;
}

bool moreImagesFollow(d88::D88File& disk, int64_t fileSize)
{
    if (disk.getImageCount() < d88::maxImages || fileSize < 0 ||
        !disk.selectImage(d88::maxImages - 1))
        return false;
    const int64_t size = disk.getImageSize();
    const int64_t next = int64_t(disk.getImageOffset()) + size;
    return size > 0 && next <= INT32_MAX && next + d88::imageHeaderSize <= fileSize;
}

bool gatherImages(d88::D88File& disk, const char* path, int64_t size, int only, FileFacts& file,
                  std::string& reason)
{
    file.path = path;
    file.disk = &disk;
    file.size = size;
    file.moreImages = moreImagesFollow(disk, size);
    file.imageCount = disk.getImageCount();
    if (only >= file.imageCount) {
        reason = "no image " + std::to_string(only) + ": the file holds " +
                 counted(file.imageCount, "image");
        return false;
    }

    std::map<int32_t, int> firstAt; // the images gathered, by offset
    for (int i = 0; i < file.imageCount; ++i) {
        if (!disk.selectImage(i)) {
            if (!readFailed(disk, reason))
                reason = "the file changed while it was read";
            return false;
        }
        // The chain is taken up to its first header that cannot be a D88 header.
        const std::vector<std::string> notD88 = d88layout::notD88Reasons(disk, file.size);
        if (!notD88.empty()) {
            file.chainStopped = true;
            file.imageCount = i + 1;
            file.moreImages = false;
        }
        if (only < 0 || i == only) {
            file.images.emplace_back();
            gatherImage(disk, i, notD88, file, firstAt, file.images.back());
        }
    }
    if (only >= file.imageCount) {
        reason = "no image " + std::to_string(only) + ": the file holds " +
                 counted(file.imageCount, "image") + ", the last of which is not a D88 image";
        return false;
    }
    return !readFailed(disk, reason);
}

size_t countWarnings(const FileFacts& file)
{
    TrackRecords records(file);
    size_t count = 0;
    for (const ImageFacts& image : file.images)
        slotWarnings(image, records,
                     [&](const std::vector<Warning>& slot) { count += slot.size(); });
    return count;
}

std::string nameList(const std::vector<std::string>& names, const char* separator)
{
    return cappedList(names, names.size(), separator);
}

std::string messageOf(const Warning& w)
{
    return w.slot >= 0 ? "slot " + std::to_string(w.slot) + ": " + w.text : w.text;
}

int64_t sectorBytes(const d88::Record& record)
{
    return record.n <= 23 ? int64_t(128) << record.n : INT64_MAX;
}

std::string storedText(int32_t value)
{
    return std::to_string(uint32_t(value));
}

std::string sectorName(const d88::Record& record, const d88layout::Layout& layout, int slot)
{
    if (record.c == layout.cylinderOf(slot) && record.h == layout.headOf(slot))
        return "R" + std::to_string(record.r);
    return "C" + std::to_string(record.c) + " H" + std::to_string(record.h) + " R" +
           std::to_string(record.r);
}

} // namespace d88info
