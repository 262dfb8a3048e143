#include "info/facts.h"

#include <set>

namespace d88info {

namespace {

// Room for the longest listing a track can give.
uint8_t listing[d88::maxRecords * 4];

std::string idText(const SectorId& id)
{
    return std::to_string(id[0]) + "-" + std::to_string(id[1]) + "-" + std::to_string(id[2]) + "-" +
           std::to_string(id[3]);
}

void warn(ImageFacts& facts, const char* kind, int slot, std::string message)
{
    if (slot >= 0)
        message = "slot " + std::to_string(slot) + ": " + message;
    facts.warnings.push_back({kind, slot, message});
}

void checkTrack(ImageFacts& facts, const TrackFacts& track)
{
    const int c = track.slot / 2, h = track.slot % 2;
    if (track.ids.empty())
        warn(facts, "track-unreadable", track.slot,
             "no record header can be read at offset " + std::to_string(track.offset));
    size_t foreign = 0;
    for (const SectorId& id : track.ids)
        foreign += id[0] != c || id[1] != h;
    if (foreign)
        warn(facts, "foreign-ids", track.slot,
             std::to_string(foreign) + " of " + std::to_string(track.ids.size()) +
                 " sector IDs name another cylinder or head than C " + std::to_string(c) + " H " +
                 std::to_string(h));
    std::set<SectorId> seen, reported;
    for (const SectorId& id : track.ids)
        if (!seen.insert(id).second && reported.insert(id).second)
            warn(facts, "duplicate-id", track.slot,
                 "sector ID " + idText(id) + " is stored more than once; reads find the first");
}

void checkSize(ImageFacts& facts, int64_t fileSize, bool last)
{
    const int64_t size = facts.diskSize;
    if (size < 0) {
        warn(facts, "disk-size-invalid", -1,
             "disk size " + storedText(facts.diskSize) + " is 2 GiB or more; no track can be read");
        return;
    }
    if (size == 0)
        warn(facts, "disk-size-zero", -1, "disk size 0: the image chains to itself");
    else if (size < d88::imageHeaderSize)
        warn(facts, "disk-size-small", -1,
             "disk size " + std::to_string(size) + " is smaller than the 688-byte header");
    if (!last || fileSize < 0)
        return;
    const int64_t end = int64_t(facts.offset) + size;
    if (end > fileSize)
        warn(facts, "disk-size-past-file", -1,
             "disk size " + std::to_string(size) + " runs " + std::to_string(end - fileSize) +
                 " bytes past the end of the file");
    else if (end < fileSize)
        warn(facts, "bytes-after-image", -1,
             std::to_string(fileSize - end) + " bytes of the file follow the last image read");
}

} // namespace

std::string storedText(int32_t value)
{
    return std::to_string(uint32_t(value));
}

const char* mediaName(int mediaType)
{
    switch (mediaType) {
    case 0x00:
        return "2D";
    case 0x10:
        return "2DD";
    case 0x20:
        return "2HD";
    case 0x30:
        return "1D";
    case 0x40:
        return "1DD";
    default:
        return nullptr;
    }
}

bool gatherImage(d88::D88File& disk, int index, int64_t fileSize, bool last, Listings& listings,
                 ImageFacts& facts)
{
    if (!disk.selectImage(index))
        return false;
    facts = ImageFacts();
    facts.index = index;
    facts.offset = disk.getImageOffset();
    facts.name = disk.getName();
    facts.mediaType = disk.getMediaType();
    facts.diskSize = disk.getImageSize();
    checkSize(facts, fileSize, last);

    for (int slot = 0; slot < d88::trackSlots; ++slot) {
        const int32_t offset = disk.getTrackOffset(slot);
        if (offset == 0)
            continue;
        if (offset < 0) {
            warn(facts, "track-offset-invalid", slot,
                 "track offset " + storedText(offset) +
                     " is 2 GiB or more; the track is taken as absent");
            continue;
        }
        if (offset > facts.diskSize) {
            warn(facts, "track-past-disk-size", slot,
                 "track offset " + storedText(offset) + " lies past the disk size " +
                     storedText(facts.diskSize) + "; the track is taken as absent");
            continue;
        }
        TrackFacts track;
        track.slot = slot;
        track.offset = offset;
        auto [known, isNew] = listings.try_emplace(int64_t(facts.offset) + offset);
        if (isNew) {
            const int32_t bytes = disk.readSectorIds(slot, listing, int32_t(sizeof listing));
            for (int32_t at = 0; at + 4 <= bytes; at += 4)
                known->second.push_back(
                    {listing[at], listing[at + 1], listing[at + 2], listing[at + 3]});
        }
        track.ids = known->second;
        checkTrack(facts, track);
        facts.tracks.push_back(std::move(track));
    }
    return true;
}

} // namespace d88info
