#include "fs/disk.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "d88/format.h"

namespace d88fs {

std::string describe(const SectorId& id)
{
    return "C" + std::to_string(id.c) + " H" + std::to_string(id.h) + " R" + std::to_string(id.r) +
           " N" + std::to_string(id.n);
}

namespace {

// Enough records to tell a track's sectors by; a search past them still finds what it finds.
constexpr int32_t trackRecordsKept = 256;
// The records of each slot whose headers a write keeps clear of.
constexpr int32_t headerRecordsKept = 4096;

bool validId(const SectorId& id)
{
    return id.c >= 0 && id.c <= 255 && id.h >= 0 && id.h <= 1 && id.r >= 0 && id.r <= 255 &&
           id.n >= 0 && id.n <= 7 && Disk::slotOf(id.c, id.h) < d88::trackSlots;
}

} // namespace

Disk::Disk(d88::D88File& reader)
    : file(reader), tracks(size_t(d88::trackSlots)), read_(size_t(d88::trackSlots), false)
{
    for (int slot = 0; slot < d88::trackSlots; ++slot)
        if (file.getTrackOffset(slot) != 0)
            lastSlot = slot;
}

Disk::Disk(d88::D88File& reader, uint8_t* fileBytes, int64_t fileSize) : Disk(reader)
{
    held = fileBytes;
    heldSize = fileSize;
}

bool Disk::write(const SectorId& id, const uint8_t* data, std::string& problem)
{
    if (!held) {
        problem = "the disk is not open for writing";
        return false;
    }
    const int32_t sectorBytes = int32_t(128) << (id.n & 7);
    d88::Record used;
    int32_t got = 0;
    uint8_t scratch[1];
    if (!validId(id) || file.readTrack(slotOf(id.c, id.h), id.c, id.h, id.r, id.r, id.n, scratch, 0,
                                       &got, &used) != 1) {
        problem = "sector " + describe(id) + " is not found";
        return false;
    }
    if (used.dataSize < sectorBytes || used.dataOffset < 0 ||
        used.dataOffset > heldSize - sectorBytes) {
        problem = "sector " + describe(id) + " holds fewer bytes than its size code";
        return false;
    }
    if (overlapsHeaders(used.dataOffset, used.dataOffset + sectorBytes)) {
        problem = "sector " + describe(id) +
                  "'s data holds the image's header or another record's: it is not written";
        return false;
    }
    std::memcpy(held + used.dataOffset, data, size_t(sectorBytes));
    return true;
}

bool Disk::overlapsHeaders(int64_t start, int64_t end) const
{
    if (!headersKnown) {
        headersKnown = true;
        // Every header the reader walks, by the counts or by the search, on every slot: a damaged
        // table can lay one track's records over another's data.
        std::vector<d88::Record> records(static_cast<size_t>(headerRecordsKept));
        for (int slot = 0; slot < d88::trackSlots; ++slot) {
            if (file.getTrackOffset(slot) == 0)
                continue;
            int32_t got = file.readRecords(slot, records.data(), headerRecordsKept);
            for (int32_t i = 0; i < got; ++i)
                headers.push_back({records[size_t(i)].dataOffset - d88::recordHeaderSize,
                                   records[size_t(i)].dataOffset});
            got = file.readSearchedRecords(slot, records.data(), headerRecordsKept);
            for (int32_t i = 0; i < got; ++i)
                headers.push_back({records[size_t(i)].dataOffset - d88::recordHeaderSize,
                                   records[size_t(i)].dataOffset});
        }
        std::sort(headers.begin(), headers.end());
        headers.erase(std::unique(headers.begin(), headers.end()), headers.end());
    }
    const int64_t base = file.getImageOffset();
    if (start < base + d88::imageHeaderSize && end > base)
        return true;
    // Record headers are 16 bytes: one that overlaps the range begins at most 16 before it.
    for (auto it = std::lower_bound(
             headers.begin(), headers.end(),
             std::pair<int64_t, int64_t>{start - d88::recordHeaderSize, INT64_MIN});
         it != headers.end() && it->first < end; ++it)
        if (it->second > start)
            return true;
    return false;
}

SectorRead Disk::read(const SectorId& id, uint8_t* out) const
{
    SectorRead result;
    const int32_t size = int32_t(128) << (id.n & 7);
    std::memset(out, 0, size_t(size));
    if (!validId(id))
        return result;
    int32_t got = 0;
    d88::Record used;
    if (file.readTrack(slotOf(id.c, id.h), id.c, id.h, id.r, id.r, id.n, out, size, &got, &used) !=
        1)
        return result;
    result.bytes = got;
    result.status = used.status;
    result.deletedMark = used.deletedMark;
    if (got < size)
        result.state = SectorState::short_;
    else if (used.status != 0 || used.deletedMark != 0)
        result.state = SectorState::damaged;
    else
        result.state = SectorState::found;
    return result;
}

bool Disk::has(const SectorId& id) const
{
    if (!validId(id))
        return false;
    for (const d88::Record& record : track(id.c, id.h))
        if (record.c == id.c && record.h == id.h && record.r == id.r && record.n == id.n)
            return true;
    // Past the records kept, the reader's own search tells.
    if (track(id.c, id.h).size() < size_t(trackRecordsKept))
        return false;
    uint8_t scratch[1];
    int32_t got = 0;
    return file.readTrack(slotOf(id.c, id.h), id.c, id.h, id.r, id.r, id.n, scratch, 0, &got) == 1;
}

const std::vector<d88::Record>& Disk::track(int c, int h) const
{
    static const std::vector<d88::Record> none;
    if (c < 0 || h < 0 || h > 1 || slotOf(c, h) >= d88::trackSlots)
        return none;
    const size_t slot = size_t(slotOf(c, h));
    if (!read_[slot]) {
        read_[slot] = true;
        // Walked into one buffer, and kept as long as the records found: most tracks hold a few
        // dozen.
        walked.resize(size_t(trackRecordsKept));
        const int32_t got =
            file.readSearchedRecords(int32_t(slot), walked.data(), trackRecordsKept);
        tracks[slot].assign(walked.begin(), walked.begin() + got);
    }
    return tracks[slot];
}

int Disk::sectorsOf(int c, int h, int n) const
{
    bool seen[256] = {};
    int numbers = 0;
    for (const d88::Record& record : track(c, h))
        if (record.c == c && record.h == h && record.n == n && !seen[record.r]) {
            seen[record.r] = true;
            ++numbers;
        }
    return numbers;
}

bool Disk::reaches(int c) const
{
    return lastSlot >= 0 && lastSlot / 2 >= c;
}

} // namespace d88fs
