#include "d88/track.h"

#include <map>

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
    const bool fileEndsFirst = fileSize >= 0 && fileSize <= bound;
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

    // The count most of them give, of those that say one: ties go to the one that the records
    // hold, then to the one met first.
    std::map<int32_t, std::pair<size_t, size_t>> votes; // count -> votes, first place
    for (size_t i = 0; i < sound; ++i)
        if (laid[i].count != 0)
            votes.try_emplace(laid[i].count, 0, i).first->second.first++;
    int32_t best = -1;
    size_t bestVotes = 0, bestFirst = 0;
    for (const auto& [count, seen] : votes) {
        const bool held = size_t(count) == sound;
        const bool bestHeld = best >= 0 && size_t(best) == sound;
        if (best < 0 || seen.first > bestVotes ||
            (seen.first == bestVotes &&
             (held > bestHeld || (held == bestHeld && seen.second < bestFirst)))) {
            best = count;
            bestVotes = seen.first;
            bestFirst = seen.second;
        }
    }
    // It is the track's count where most of the records it spans give it.
    if (best > 0) {
        const size_t spanned = size_t(best) < sound ? size_t(best) : sound;
        size_t agreeing = 0;
        for (size_t i = 0; i < spanned; ++i)
            agreeing += laid[i].count == best;
        if (2 * agreeing > spanned) {
            extent.count = best;
            if (size_t(best) <= sound) {
                extent.records = size_t(best);
                extent.countsAgree = true;
                extent.end = TrackEnd::count;
                return extent;
            }
        }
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
