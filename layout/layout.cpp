#include "layout/layout.h"

#include <algorithm>
#include <bitset>
#include <tuple>

namespace d88layout {

bool Shape::operator<(const Shape& o) const
{
    return std::tie(first, last, n, density) < std::tie(o.first, o.last, o.n, o.density);
}

bool Shape::operator==(const Shape& o) const
{
    return first == o.first && last == o.last && n == o.n && density == o.density;
}

bool shapeOf(const std::vector<d88::Record>& records, Shape& shape)
{
    if (records.empty())
        return false;
    std::bitset<256> seen;
    int first = 255, last = 0;
    for (const d88::Record& r : records) {
        if (r.n != records[0].n || r.density != records[0].density || seen[r.r])
            return false;
        seen[r.r] = true;
        first = std::min<int>(first, r.r);
        last = std::max<int>(last, r.r);
    }
    if (size_t(last - first + 1) != records.size())
        return false;
    shape = {first, last, records[0].n, records[0].density};
    return true;
}

const Listing* Listings::read(d88::D88File& disk, int slot, int64_t start, int64_t end, int endSlot)
{
    std::unique_ptr<Listing>& entry = known[{start, end}];
    if (entry)
        return entry.get();
    // Read in growing pieces until the walk ends or leaves the track: a walk that a count of 0
    // carries through a whole file is followed only as far as the track's own bytes.
    static std::vector<d88::Record> walk;
    auto listing = std::make_unique<Listing>();
    listing->end = end;
    listing->endSlot = endSlot;
    int32_t capacity = 32, got = 0, own = 0;
    for (;;) {
        if (walk.size() < size_t(capacity))
            walk.resize(size_t(capacity));
        got = disk.readRecords(slot, walk.data(), capacity);
        // Headers stand one after another at rising offsets, so a track's own records come first.
        own = 0;
        while (own < got && walk[size_t(own)].dataOffset - d88::recordHeaderSize < end)
            ++own;
        if (got < capacity || own < got || capacity == d88::maxRecords)
            break;
        capacity = capacity > d88::maxRecords / 2 ? d88::maxRecords : capacity * 2;
    }
    listing->overrun = got > own;
    listing->records.assign(walk.begin(), walk.begin() + own);
    listing->shaped = shapeOf(listing->records, listing->shape);
    entry = std::move(listing);
    return entry.get();
}

ImageTracks readImage(d88::D88File& disk, int64_t fileSize, Listings& listings)
{
    ImageTracks image;
    const int64_t base = disk.getImageOffset();
    const int32_t size = disk.getImageSize();
    std::vector<std::pair<int64_t, int>> starts; // of the present tracks, with their slots
    for (int slot = 0; slot < d88::trackSlots; ++slot) {
        const int32_t offset = disk.getTrackOffset(slot);
        // As the reader takes them: an offset equal to the disk size is a track.
        if (offset > 0 && offset <= size)
            starts.push_back({base + offset, slot});
    }
    int64_t imageEnd = base + size;
    if (fileSize >= 0 && fileSize < imageEnd)
        imageEnd = fileSize;
    std::sort(starts.begin(), starts.end());
    for (size_t i = 0; i < starts.size(); ++i) {
        const auto [start, slot] = starts[i];
        // The next track that begins after this one ends its own bytes.
        size_t next = i + 1;
        while (next < starts.size() && starts[next].first == start)
            ++next;
        const int64_t end = next == starts.size() ? std::max(imageEnd, start) : starts[next].first;
        const int endSlot = next == starts.size() ? -1 : starts[next].second;
        Track track;
        track.slot = slot;
        track.offset = int32_t(start - base);
        track.listing = listings.read(disk, slot, start, end, endSlot);
        // Slots of one start stand together, the lowest first.
        if (i > 0 && starts[i - 1].first == start)
            track.sameAs = image.tracks.back().sameAs >= 0 ? image.tracks.back().sameAs
                                                           : image.tracks.back().slot;
        image.tracks.push_back(track);
    }
    std::sort(image.tracks.begin(), image.tracks.end(),
              [](const Track& a, const Track& b) { return a.slot < b.slot; });
    image.layout = summarise(image.tracks);
    return image;
}

Layout summarise(const std::vector<Track>& tracks)
{
    Layout layout;
    if (tracks.empty())
        return layout;

    // Slot k read as cylinder k, head 0, where more tracks say so than say k / 2, k % 2.
    int perSlot = 0, standard = 0;
    for (const Track& t : tracks) {
        const std::vector<d88::Record>& records = t.listing->records;
        if (records.empty())
            continue;
        perSlot += std::all_of(records.begin(), records.end(),
                               [&](const d88::Record& r) { return r.c == t.slot && r.h == 0; });
        standard += std::all_of(records.begin(), records.end(), [&](const d88::Record& r) {
            return r.c == t.slot / 2 && r.h == t.slot % 2;
        });
    }
    layout.cylinderPerSlot = perSlot >= 2 && perSlot > standard;

    // The most common shape; of shapes as common, the one met first.
    std::map<Shape, std::pair<int, int>> shapes; // count, and the first slot of it
    for (const Track& t : tracks)
        if (t.listing->shaped)
            ++shapes.try_emplace(t.listing->shape, 0, t.slot).first->second.first;
    int bestFirst = 0;
    for (const auto& [shape, seen] : shapes) {
        const auto [count, first] = seen;
        if (!layout.found || count > layout.agreeing ||
            (count == layout.agreeing && first < bestFirst)) {
            layout.found = true;
            layout.shape = shape;
            layout.agreeing = count;
            bestFirst = first;
        }
    }
    for (const Track& t : tracks)
        if (!layout.found || !t.listing->shaped || !(t.listing->shape == layout.shape))
            layout.differing.push_back(t.slot);

    const int lastSlot = tracks.back().slot;
    bool oddSlot =
        std::any_of(tracks.begin(), tracks.end(), [](const Track& t) { return t.slot % 2 == 1; });
    layout.cylinders = layout.cylinderPerSlot ? lastSlot + 1 : lastSlot / 2 + 1;
    layout.heads = layout.cylinderPerSlot || !oddSlot ? 1 : 2;
    return layout;
}

} // namespace d88layout
