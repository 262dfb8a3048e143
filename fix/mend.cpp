#include "fix/mend.h"

#include <algorithm>
#include <map>

#include "common/input.h"
#include "common/text.h"
#include "layout/header.h"
#include "layout/layout.h"
#include "layout/meaning.h"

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

// Record positions, counted from 1, as runs: "1-16", "3, 7".
std::string positions(const std::vector<size_t>& at)
{
    std::string out;
    for (size_t i = 0; i < at.size();) {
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
    if (broken) { // the tracks are taken as far as the file goes
        plan.tracksSize = int32_t(std::min<int64_t>(rest, INT32_MAX - offset));
        disk.selectImageAt(int32_t(offset), plan.tracksSize);
    }
    plan.offset = offset;
    plan.shortHeader = shortHeader;
    std::vector<FieldPatch> moved; // the track offsets of a short header, moved on by 16
    bool absent[d88::trackSlots] = {};
    for (int slot = 0; slot < tableSlots; ++slot) {
        const uint32_t e = d88::readLE32(header + d88::trackTableOffset + 4 * slot);
        if (e == 0)
            continue;
        const std::string why =
            e < headerSize             ? "points into the header"
            : e >= twoGiB              ? "is 2 GiB or more"
            : !broken && e >= diskSize ? "lies at or past the disk size " + std::to_string(diskSize)
            : offset + int64_t(e) >= fileSize ? "lies at or past the end of the file"
                                              : "";
        const int64_t at = offset + d88::trackTableOffset + 4 * slot;
        if (!why.empty()) {
            absent[slot] = true;
            add({index, slot, "", "track-absent",
                 "track offset " + std::to_string(e) + " " + why + ": made absent"},
                {{at, 0, 4}}, false);
        } else if (shortHeader) {
            moved.push_back({at, e + uint32_t(headerGrowth), 4});
        }
    }
    const size_t headerChange = planned.size();
    if (shortHeader)
        add({index, -1, "", "header-160",
             "a header of 160 track entries (672 bytes): written as one of 164 (688 bytes), "
             "its track offsets moved on by 16"},
            moved, false);

    // One image's listings at a time: what is held stays within a small multiple of an image.
    d88layout::Listings listings;
    const d88layout::ImageTracks tracks =
        d88layout::readImage(disk, fileSize, listings, tableSlots);
    int64_t extent = offset + headerSize;
    for (const d88layout::Track& track : tracks.tracks) {
        if (absent[track.slot] || track.sameAs >= 0)
            continue;
        const d88layout::Records& records = track.listing->records;
        const uint32_t own = uint32_t(records.size());
        std::map<int32_t, std::vector<size_t>> byCount;
        std::vector<size_t> sizesKept;
        for (size_t i = 0; i < records.size(); ++i) {
            const d88::Record& r = records[i];
            const int64_t header16 = r.dataOffset - d88::recordHeaderSize;
            const int64_t end = r.dataOffset + r.dataSize;
            extent = std::max(extent, std::min(end, fileSize));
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
            } else if (r.n > 8 || r.dataSize != (int32_t(128) << r.n)) {
                sizesKept.push_back(i);
            }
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
    extents.push_back(extent);
    stated.push_back(diskSize);
    plan.size = broken ? extent - offset : int64_t(diskSize);
    // A track that begins where the mended image ends holds none of its records.
    if (broken)
        for (int slot = 0; slot < tableSlots; ++slot) {
            const uint32_t e = d88::readLE32(header + d88::trackTableOffset + 4 * slot);
            if (absent[slot] || e == 0 || int64_t(e) < plan.size)
                continue;
            absent[slot] = true;
            const int64_t at = offset + d88::trackTableOffset + 4 * slot;
            add({index, slot, "", "track-absent",
                 "track offset " + std::to_string(e) + " lies at or past the image's extent " +
                     std::to_string(plan.size) + ": made absent"},
                {{at, 0, 4}}, false);
            // Not moved on with the others: it is absent.
            if (shortHeader)
                for (FieldPatch& m : planned[headerChange].patches)
                    if (m.at == at)
                        m.value = 0;
        }
    if (broken)
        add({index, -1, "", "disk-size",
             "disk size " + std::to_string(diskSize) + " set to " +
                 std::to_string(plan.size + (shortHeader ? headerGrowth : 0)) +
                 ", the image's extent"},
            {}, false);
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
        return true;
    }
}

} // namespace d88fix
