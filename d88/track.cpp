#include "d88/track.h"

#include <algorithm>
#include <map>
#include <vector>

namespace d88 {

namespace {

uint32_t chOf(const Record& r)
{
    return uint32_t(r.c) << 8 | r.h;
}

} // namespace

TrackExtent trackExtent(const Record* laid, size_t n, int64_t bound, int64_t expectedEnd,
                        int64_t fileSize)
{
    TrackExtent extent;
    // Data past the end of the file is a record cut short where the file ends the track's bytes;
    // where the next track begins there, the data runs into it.
    const bool fileEndsFirst =
        fileSize >= 0 && (expectedEnd < 0 ? fileSize <= bound : fileSize < bound);
    // The records whose header and data lie within the bound; one whose data the end of the file
    // cuts short is the last of them.
    size_t sound = 0;
    bool overBound = false; // a record stands there whose header or data runs past the bound
    while (sound < n) {
        const Record& r = laid[sound];
        const int64_t end = r.dataOffset + r.dataSize;
        if (r.dataOffset > bound || (end > bound && !(fileEndsFirst && end > fileSize))) {
            overBound = true;
            break;
        }
        ++sound;
        if (fileSize >= 0 && end > fileSize)
            break;
    }

    // A count is the track's where most of the records it spans give it, and the track holds
    // that many: of such counts, the one most records give (ties to the smaller). Records past
    // a count's span have no say in it, so that what follows a track does not move its end.
    std::map<int32_t, std::vector<size_t>> givenAt; // each count, and the records that give it
    for (size_t i = 0; i < sound; ++i)
        if (laid[i].count != 0)
            givenAt[laid[i].count].push_back(i);
    int32_t best = -1;
    size_t bestAgreeing = 0;
    for (const auto& [count, at] : givenAt) {
        if (size_t(count) > sound)
            break; // the map is in ascending order
        const size_t agreeing =
            size_t(std::lower_bound(at.begin(), at.end(), size_t(count)) - at.begin());
        if (2 * agreeing > size_t(count) && agreeing > bestAgreeing) {
            best = count;
            bestAgreeing = agreeing;
        }
    }
    if (best > 0) {
        extent.count = best;
        extent.records = size_t(best);
        extent.countsAgree = true;
        extent.end = TrackEnd::count;
        return extent;
    }
    // A count larger than the records held that most of them give is said, not followed.
    for (auto it = givenAt.rbegin(); it != givenAt.rend() && size_t(it->first) > sound; ++it)
        if (2 * it->second.size() > sound) {
            extent.count = it->first;
            break;
        }

    // No count settles it: the records end at the first that cannot be the track's.
    for (size_t i = 0; i < sound; ++i) {
        const Record& r = laid[i];
        const int64_t end = r.dataOffset + r.dataSize;
        // The end of the file explains a record cut short, not its size: where the file is cut
        // no longer tells what the record is.
        const bool sized =
            r.n <= 8 && (int64_t(r.dataSize) == sectorSize(r.n) || end == expectedEnd);
        const bool otherTrack =
            i > 0 && chOf(r) != chOf(laid[0]) && i + 1 < sound && chOf(laid[i + 1]) == chOf(r);
        if (!sized || otherTrack) {
            extent.records = i;
            extent.end = TrackEnd::implausible;
            return extent;
        }
    }
    extent.records = sound;
    extent.end = overBound ? TrackEnd::implausible : TrackEnd::bound;
    return extent;
}

size_t searchReach(const Record* laid, size_t n, bool walkEnded)
{
    for (size_t i = 0; i < n; ++i) {
        if (laid[i].count == 0)
            return i;
        if (int64_t(i) == int64_t(laid[i].count) - 1)
            return i + 1;
    }
    return walkEnded || n >= size_t(maxRecords) ? n : n + 1;
}

} // namespace d88
