#include "layout/layout.h"

#include <algorithm>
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

namespace {

// Sets what a listing's records `records` are: their shape, if any, and whether they are
// ordinary. One pass, since every track of every disk comes this way.
void describe(Listing& listing, const Records& records)
{
    if (records.empty())
        return;
    const d88::Record& first = records[0];
    listing.first = first;
    const int32_t own = int32_t(records.size());
    const int32_t size = first.n <= 23 ? int32_t(128) << first.n : -1;
    uint64_t seen[4] = {};
    int low = 255, high = 0;
    bool ordinary = !listing.overrun && listing.extent.countsAgree;
    bool shaped = true, oneId = true;
    for (const d88::Record& r : records) {
        oneId = oneId && r.c == first.c && r.h == first.h;
        if (!shaped)
            continue;
        const uint64_t bit = uint64_t(1) << (r.r & 63);
        if (r.n != first.n || r.density != first.density || (seen[r.r >> 6] & bit) != 0) {
            shaped = false; // so nothing ordinary either
            continue;
        }
        seen[r.r >> 6] |= bit;
        low = std::min<int>(low, r.r);
        high = std::max<int>(high, r.r);
        ordinary = ordinary && r.c == first.c && r.h == first.h && r.count == own &&
                   r.dataSize == size && r.dataOffset + r.dataSize <= listing.end &&
                   r.deletedMark == 0 && r.status == 0;
    }
    listing.oneId = oneId;
    if (!shaped || high - low + 1 != own)
        return;
    listing.shaped = true;
    listing.shape = {low, high, first.n, first.density};
    listing.ordinary = ordinary;
}

} // namespace

const Listing* Listings::read(d88::D88File& disk, int64_t start, int64_t end, int endSlot)
{
    auto [entry, isNew] = known.try_emplace({start, end, endSlot});
    Listing* listing = &entry->second;
    if (!isNew)
        return listing;
    // Read in growing pieces until the walk leaves the track's bytes: a walk that a count of 0
    // carries through a whole file is followed only as far as one record past them.
    listing->start = start;
    listing->end = end;
    listing->endSlot = endSlot;
    const int64_t fileSize = disk.getFileSize();
    // The last track of an image is bounded by the file, not by the disk size: a disk size that
    // cuts a track is itself the broken field, and the records say where the track ends.
    const int64_t bound = endSlot < 0 && fileSize > end ? fileSize : end;
    listing->bound = bound;
    int32_t capacity = 32, got = 0;
    bool ended = false;
    for (;;) {
        if (walk.size() < size_t(capacity))
            walk.resize(size_t(capacity));
        got = disk.readLaidRecordsAt(start, walk.data(), capacity, bound, &ended);
        if (got < capacity || capacity == d88::maxRecords)
            break;
        capacity = capacity > d88::maxRecords / 2 ? d88::maxRecords : capacity * 2;
    }
    // Headers stand one after another at rising offsets: those within the track's bytes first.
    int32_t within = got;
    while (within > 0 && walk[size_t(within - 1)].dataOffset - d88::recordHeaderSize >= bound)
        --within;
    // Only the next track's start explains a record's odd size: where the image ends is a disk
    // size, which may itself be what is wrong.
    listing->extent =
        d88::trackExtent(walk.data(), size_t(within), bound, endSlot >= 0 ? end : -1, fileSize);
    const int32_t own = int32_t(listing->extent.records);
    const size_t reach = d88::searchReach(walk.data(), size_t(got), ended);
    listing->searched = std::min(reach, size_t(own));
    listing->overrun = reach > size_t(own);
    listing->pastEnd = reach > size_t(got) ||
                       (reach > 0 && walk[reach - 1].dataOffset - d88::recordHeaderSize >= end);
    if (size_t(own) > budget) {
        describe(*listing, {walk.data(), size_t(own)});
        return listing;
    }
    budget -= size_t(own);
    constexpr size_t blockSize = 16384;
    if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < size_t(own)) {
        blocks.emplace_back();
        blocks.back().reserve(std::max(blockSize, size_t(own)));
    }
    std::vector<d88::Record>& block = blocks.back();
    block.insert(block.end(), walk.begin(), walk.begin() + own);
    listing->records = {block.data() + block.size() - size_t(own), size_t(own)};
    describe(*listing, listing->records);
    return listing;
}

Records recordsOf(d88::D88File& disk, const Listing& listing, std::vector<d88::Record>& buffer)
{
    const size_t own = listing.extent.records;
    if (listing.records.size() == own)
        return listing.records;
    if (buffer.size() < own)
        buffer.resize(own);
    // The same walk as the listing's, from the same start within the same bound: the same
    // records, as long as the file is as it was.
    const int32_t got =
        disk.readLaidRecordsAt(listing.start, buffer.data(), int32_t(own), listing.bound);
    return {buffer.data(), size_t(got)};
}

ImageTracks readImage(d88::D88File& disk, int64_t fileSize, Listings& listings, int tableSlots,
                      const int32_t* table)
{
    ImageTracks image;
    const int64_t base = disk.getImageOffset();
    const int32_t size = disk.getImageSize();
    std::vector<std::pair<int64_t, int>> starts; // of the present tracks, with their slots
    starts.reserve(d88::trackSlots);
    image.tracks.reserve(d88::trackSlots);
    for (int slot = 0; slot < tableSlots; ++slot) {
        const int32_t offset = table ? table[slot] : disk.getTrackOffset(slot);
        // As the reader takes them: an offset equal to the disk size is a track.
        if (offset > 0 && offset <= size)
            starts.push_back({base + offset, slot});
    }
    // Where the image ends: by its header's disk size where a tool reads it with another that
    // holds it (d88fix reads every track as far as the file goes).
    const uint32_t stated = d88::readLE32(disk.getHeaderBytes() + d88::diskSizeOffset);
    int64_t imageEnd = base + (stated >= uint32_t(d88::imageHeaderSize) && stated < uint32_t(size)
                                   ? int32_t(stated)
                                   : size);
    if (fileSize >= 0 && fileSize < imageEnd)
        imageEnd = fileSize;
    if (!std::is_sorted(starts.begin(), starts.end())) // as most tables already are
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
        track.listing = listings.read(disk, start, end, endSlot);
        // Slots of one start stand together, the lowest first.
        if (i > 0 && starts[i - 1].first == start)
            track.sameAs = image.tracks.back().sameAs >= 0 ? image.tracks.back().sameAs
                                                           : image.tracks.back().slot;
        image.tracks.push_back(track);
    }
    auto bySlot = [](const Track& a, const Track& b) { return a.slot < b.slot; };
    if (!std::is_sorted(image.tracks.begin(), image.tracks.end(), bySlot))
        std::sort(image.tracks.begin(), image.tracks.end(), bySlot);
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
        const Listing& listing = *t.listing;
        if (listing.extent.records == 0 || !listing.oneId)
            continue;
        perSlot += listing.first.c == t.slot && listing.first.h == 0;
        standard += listing.first.c == t.slot / 2 && listing.first.h == t.slot % 2;
    }
    layout.cylinderPerSlot = perSlot >= 2 && perSlot > standard;

    // The shape of the most listings; of shapes as common, the one met first.
    std::map<Shape, std::pair<int, int>> shapes; // votes, and the first slot of it
    for (const Track& t : tracks)
        if (t.listing->shaped && t.sameAs < 0) // a slot that repeats an earlier one has voted
            ++shapes.try_emplace(t.listing->shape, 0, t.slot).first->second.first;
    int bestVotes = 0, bestFirst = 0;
    for (const auto& [shape, seen] : shapes) {
        const auto [votes, first] = seen;
        if (!layout.found || votes > bestVotes || (votes == bestVotes && first < bestFirst)) {
            layout.found = true;
            layout.shape = shape;
            bestVotes = votes;
            bestFirst = first;
        }
    }
    for (const Track& t : tracks) {
        if (layout.found && t.listing->shaped && t.listing->shape == layout.shape)
            ++layout.agreeing;
        else
            layout.differing.push_back(t.slot);
    }

    const int lastSlot = tracks.back().slot;
    bool oddSlot =
        std::any_of(tracks.begin(), tracks.end(), [](const Track& t) { return t.slot % 2 == 1; });
    layout.cylinders = layout.cylinderPerSlot ? lastSlot + 1 : lastSlot / 2 + 1;
    layout.heads = layout.cylinderPerSlot || !oddSlot ? 1 : 2;
    return layout;
}

} // namespace d88layout

namespace d88layout {

bool isOrdinary(const Track& track, const Layout& layout)
{
    const Listing& listing = *track.listing;
    const int density = layout.found ? layout.shape.density : 0x00;
    return listing.ordinary && listing.first.c == layout.cylinderOf(track.slot) &&
           listing.first.h == layout.headOf(track.slot) && listing.shape.density == density;
}

} // namespace d88layout

namespace d88layout {

Searches::Searches(d88::D88File& disk, const ImageTracks& image) : base(disk.getImageOffset())
{
    std::vector<std::pair<int64_t, int>> starts; // of the tracks whose walk runs on, and slots
    for (const Track& t : image.tracks)
        if (t.listing->overrun && t.sameAs < 0)
            starts.emplace_back(base + t.offset, t.slot);
    std::sort(starts.begin(), starts.end());
    for (const auto& [start, slot] : starts)
        walks[start] = walkFrom(disk, slot, start);
}

Records Searches::of(const Track& track) const
{
    const Listing& listing = *track.listing;
    if (!listing.overrun)
        return {listing.records.first, listing.searched};
    auto walk = walks.find(base + track.offset);
    return walk == walks.end() ? Records() : walk->second;
}

Records Searches::walkFrom(d88::D88File& disk, int slot, int64_t start)
{
    auto headerAt = [](const d88::Record& r) { return r.dataOffset - d88::recordHeaderSize; };
    // The rest of a chain already read, where the walk from `start` ends within it.
    for (const Chain& chain : chains) {
        auto at = std::lower_bound(
            chain.laid.begin(), chain.laid.end(), start,
            [&](const d88::Record& r, int64_t offset) { return headerAt(r) < offset; });
        if (at == chain.laid.end() || headerAt(*at) != start)
            continue;
        const size_t left = size_t(chain.laid.end() - at);
        const size_t reach = d88::searchReach(&*at, left, chain.ended);
        if (reach <= left)
            return {&*at, reach};
    }
    // Read in growing pieces until the walk ends within what was read.
    Chain chain;
    int32_t capacity = 256, got = 0;
    for (;;) {
        chain.laid.resize(size_t(capacity));
        got = disk.readLaidRecords(slot, chain.laid.data(), capacity, INT64_MAX, &chain.ended);
        if (got < capacity || capacity == d88::maxRecords ||
            d88::searchReach(chain.laid.data(), size_t(got), chain.ended) <= size_t(got))
            break;
        capacity = capacity > d88::maxRecords / 4 ? d88::maxRecords : capacity * 4;
    }
    chain.laid.resize(size_t(got));
    chain.laid.shrink_to_fit();
    const size_t reach =
        std::min(d88::searchReach(chain.laid.data(), size_t(got), chain.ended), size_t(got));
    chains.push_back(std::move(chain));
    return {chains.back().laid.data(), reach};
}

} // namespace d88layout

namespace d88layout {

std::vector<int> absentSlots(const ImageTracks& image)
{
    const Layout& layout = image.layout;
    int last = -1;
    for (const Track& t : image.tracks)
        if (t.listing->extent.records > 0)
            last = t.slot;
    const int step = layout.cylinderPerSlot || layout.heads == 2 ? 1 : 2;
    std::vector<int> absent;
    size_t next = 0;
    for (int slot = 0; slot < last; slot += step) {
        while (next < image.tracks.size() && image.tracks[next].slot < slot)
            ++next;
        if (next == image.tracks.size() || image.tracks[next].slot != slot)
            absent.push_back(slot);
    }
    return absent;
}

std::vector<int> lackedSectors(const Track& track, const Layout& layout)
{
    return lackedSectors(track.listing->records, layout);
}

std::vector<int> lackedSectors(const Records& records, const Layout& layout)
{
    if (!layout.found || records.empty())
        return {};
    const Shape& shape = layout.shape;
    bool held[256] = {};
    for (const d88::Record& r : records) {
        if (r.n != shape.n || r.density != shape.density || r.r < shape.first || r.r > shape.last)
            return {};
        held[r.r] = true;
    }
    std::vector<int> lacking;
    for (int r = shape.first; r <= shape.last; ++r)
        if (!held[r])
            lacking.push_back(r);
    return lacking;
}

std::vector<int> lackedSectors(const Shape& held, const Layout& layout)
{
    const Shape& shape = layout.shape;
    if (!layout.found || held.n != shape.n || held.density != shape.density ||
        held.first < shape.first || held.last > shape.last)
        return {};
    // A shape holds each of its numbers once: what it lacks lies outside them.
    std::vector<int> lacking;
    for (int r = shape.first; r <= shape.last; ++r)
        if (r < held.first || r > held.last)
            lacking.push_back(r);
    return lacking;
}

} // namespace d88layout
