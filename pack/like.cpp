// d88pack --like: a raw image that d88raw wrote of a disk, put back into a copy of that disk.
// The raw image is read by the same description of it that d88raw writes by, so every sector's
// bytes go back to where d88raw took them from, and nothing else of the disk changes.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/input.h"
#include "common/output.h"
#include "common/text.h"
#include "layout/header.h"
#include "layout/layout.h"
#include "layout/meaning.h"
#include "layout/rawimage.h"
#include "pack/command.h"

namespace d88pack {

namespace {

// Bytes of the raw image that go back into the disk.
struct Patch {
    int64_t offset = 0; // in the disk file
    size_t from = 0;    // in the raw image
    size_t size = 0;
    std::string sector; // "C1 H0 (slot 2) R3", for what is said of it
};

// The bytes of the disk file that no sector's data may change, so that the disk is read the
// same way again: the image's header, the header of every record of its tracks, and of every
// record that a search of a present track walks past.
std::vector<std::pair<int64_t, int64_t>> headerBytes(d88::D88File& disk,
                                                     const d88layout::ImageTracks& image)
{
    std::vector<std::pair<int64_t, int64_t>> spans;
    const int64_t base = disk.getImageOffset();
    spans.emplace_back(base, base + d88::imageHeaderSize);
    auto add = [&spans](const d88::Record& record) {
        spans.emplace_back(record.dataOffset - d88::recordHeaderSize, record.dataOffset);
    };
    for (const d88layout::Track& track : image.tracks)
        if (track.sameAs < 0)
            for (const d88::Record& record : track.listing->records)
                add(record);
    // Every header a search of a present track reads, the first one included where its count
    // of 0 ends the search at once.
    std::vector<d88::Record> walked(256); // grown for the walks that fill it
    for (const d88layout::Track& track : image.tracks) {
        if (track.sameAs >= 0)
            continue;
        d88::Record first;
        if (disk.readLaidRecords(track.slot, &first, 1, INT64_MAX) == 1)
            add(first);
        int32_t count = disk.readSearchedRecords(track.slot, walked.data(), int32_t(walked.size()));
        while (size_t(count) == walked.size() && walked.size() < size_t(d88::maxRecords)) {
            walked.resize(std::min(walked.size() * 4, size_t(d88::maxRecords)));
            count = disk.readSearchedRecords(track.slot, walked.data(), int32_t(walked.size()));
        }
        for (int32_t i = 0; i < count; ++i)
            add(walked[size_t(i)]);
    }
    // Merged into spans apart from one another: a track may begin inside the header, or inside
    // another record.
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (const auto& span : spans)
        if (!merged.empty() && span.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, span.second);
        else
            merged.push_back(span);
    return merged;
}

// The bytes of the disk file that the patches give, in runs that do not touch one another.
struct Run {
    int64_t offset = 0;
    std::vector<uint8_t> bytes;
    int64_t end() const { return offset + int64_t(bytes.size()); }
};

// Lays `patches`, sorted by offset, into runs. Two sectors may stand on the same bytes of the
// disk (slots that share a track): the raw image must then say the same of them. False with
// `reason` set where it does not.
bool layPatches(const std::vector<Patch>& patches, const std::vector<uint8_t>& raw,
                std::vector<Run>& runs, std::string& reason)
{
    for (const Patch& p : patches) {
        const int64_t end = p.offset + int64_t(p.size);
        if (runs.empty() || p.offset > runs.back().end())
            runs.push_back({p.offset, {}});
        Run& run = runs.back();
        // What the run holds already of these bytes must be what the patch says.
        const size_t shared = size_t(std::min(run.end(), end) - p.offset);
        const uint8_t* held = run.bytes.data() + (p.offset - run.offset);
        if (shared > 0 && std::memcmp(held, raw.data() + p.from, shared) != 0) {
            std::string other;
            for (const Patch& q : patches)
                if (q.offset < p.offset + int64_t(shared) &&
                    q.offset + int64_t(q.size) > p.offset && &q != &p)
                    other = other.empty() ? q.sector : other;
            reason = other + " and " + p.sector +
                     " are the same bytes of the disk, and the raw image holds them "
                     "differently; nothing written";
            return false;
        }
        if (end > run.end())
            run.bytes.insert(run.bytes.end(), raw.begin() + std::ptrdiff_t(p.from + shared),
                             raw.begin() + std::ptrdiff_t(p.from + p.size));
    }
    return true;
}

// Whether `run` changes a byte of `spans` from what `disk` holds there.
bool changesHeader(d88::D88File& disk, const std::vector<std::pair<int64_t, int64_t>>& spans,
                   const Run& run)
{
    const int64_t end = run.end();
    auto at = std::upper_bound(spans.begin(), spans.end(), std::make_pair(run.offset, INT64_MAX));
    if (at != spans.begin())
        --at;
    for (; at != spans.end() && at->first < end; ++at)
        for (int64_t i = std::max(at->first, run.offset); i < std::min(at->second, end); ++i) {
            uint8_t held = 0;
            if (disk.readBytes(i, &held, 1) == 1 && held != run.bytes[size_t(i - run.offset)])
                return true;
        }
    return false;
}

} // namespace

int packLike(const Options& o)
{
    d88::D88File disk;
    d88common::Input input;
    std::string reason;
    if (!d88common::openInput(disk, o.like, input, reason) ||
        !d88common::selectInputImage(disk, o.image, input, reason))
        return fail(o.like, reason);
    if (!o.force) {
        const std::string refusal = d88layout::notD88Refusal(disk, input.size, o.image);
        if (!refusal.empty())
            return fail(o.like, refusal);
    }
    const char* rawPath = o.raws[0];
    std::vector<uint8_t> raw;
    struct stat rawIdentity;
    if (!d88common::readWholeFile(rawPath, raw, rawIdentity, reason))
        return fail(rawPath, reason);

    d88layout::Listings listings;
    const d88layout::ImageTracks image = d88layout::readImage(disk, input.size, listings);
    d88layout::Geometry g;
    if (!d88layout::chooseGeometry(o.geometry, image.layout, g, reason))
        return fail(o.like, reason);
    d88layout::RawImage tracks(disk, image, g, o.perTrack, uint8_t(o.fill));
    d88layout::RawTrack track;
    std::vector<Patch> patches;
    std::vector<std::string> lost; // sectors whose bytes in the raw image have no place
    size_t at = 0;
    for (int c = 0; c < g.cylinders; ++c)
        for (int h = 0; h < g.heads; ++h) {
            if (!tracks.readTrack(c, h, track) && d88common::readFailed(disk, reason))
                return fail(o.like, reason);
            const std::string where = "C" + std::to_string(c) + " H" + std::to_string(h) +
                                      " (slot " + std::to_string(tracks.slotOf(c, h)) + ") ";
            for (const d88layout::RawSector& s : track.sectors) {
                const size_t start = at + s.at;
                if (s.copied > 0)
                    patches.push_back({s.dataOffset, start, s.copied, where + s.name});
                // What d88raw filled has no place; it is lost only where the raw image holds
                // something else.
                bool differs = false;
                for (size_t i = s.copied; i < s.size && start + i < raw.size() && !differs; ++i)
                    differs = raw[start + i] != track.bytes[s.at + i];
                if (differs)
                    lost.push_back(where + s.name);
            }
            at += track.bytes.size();
        }
    if (raw.size() != at)
        return fail(rawPath, "is " + std::to_string(raw.size()) + " bytes, but d88raw writes " +
                                 std::to_string(at) + " of " + o.like +
                                 " with these options; nothing written");

    std::sort(patches.begin(), patches.end(),
              [](const Patch& a, const Patch& b) { return a.offset < b.offset; });
    std::vector<Run> runs;
    if (!layPatches(patches, raw, runs, reason))
        return fail(rawPath, reason);
    const auto spans = headerBytes(disk, image);
    for (const Run& run : runs)
        if (changesHeader(disk, spans, run)) {
            std::string sectors;
            for (const Patch& p : patches)
                if (p.offset >= run.offset && p.offset < run.end())
                    sectors += (sectors.empty() ? "" : ", ") + p.sector;
            return fail(rawPath, sectors + ": their data in the disk runs over record headers, "
                                           "and the raw image changes them; nothing written");
        }

    d88common::Output out;
    const auto isInput = [&](const struct stat& st) {
        return disk.isOpenFile(st) || d88common::isSameFile(rawIdentity, st);
    };
    if (!out.open(o.output, isInput, reason))
        return fail(out.name(), reason);
    // The disk file copied whole, each patch laid over its bytes on the way.
    std::vector<uint8_t> chunk(size_t(1) << 16);
    size_t next = 0; // the first run that may still reach the chunk
    for (int64_t offset = 0; offset < input.size; offset += int64_t(chunk.size())) {
        const int32_t got = disk.readBytes(offset, chunk.data(), int32_t(chunk.size()));
        if (d88common::readFailed(disk, reason))
            return fail(o.like, reason);
        const int64_t end = offset + got;
        while (next < runs.size() && runs[next].end() <= offset)
            ++next;
        for (size_t i = next; i < runs.size() && runs[i].offset < end; ++i) {
            const Run& run = runs[i];
            const int64_t from = std::max(run.offset, offset), to = std::min(run.end(), end);
            std::memcpy(chunk.data() + (from - offset), run.bytes.data() + (from - run.offset),
                        size_t(to - from));
        }
        if (!out.write(chunk.data(), size_t(got), reason))
            return fail(out.name(), reason);
        if (got < int32_t(chunk.size()))
            break;
    }
    if (!out.commit(reason))
        return fail(out.name(), reason);
    if (!lost.empty()) {
        // As d88info's lists, at most 16 names.
        std::string list =
            lost.size() > 16 ? d88common::counted(int64_t(lost.size()), "sector") + " (" : "";
        for (size_t i = 0; i < lost.size() && i < 16; ++i)
            list += (i ? ", " : "") + lost[i];
        if (lost.size() > 16)
            list += " and " + std::to_string(lost.size() - 16) + " more)";
        say(rawPath, list + ": the raw image holds bytes there that d88raw filled, which have no "
                            "place in the disk: not written");
        return notClean;
    }
    return ok;
}

} // namespace d88pack
