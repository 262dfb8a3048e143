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

// Bytes of the disk file that no sector's data may change, so that the file is read the same
// way again: `image` is the index of the image whose header they are, or -1 for record headers.
struct Span {
    int64_t begin = 0, end = 0;
    int image = -1;
    bool operator<(const Span& o) const { return begin < o.begin; }
};

// The header of every image of the file, as the reader counts the chain, with the header of every
// record of the selected image's tracks, of every record laid before a track's bytes end (what
// its records are judged by), and of every record that a search of a present track walks past;
// sorted, record headers merged where they touch (a track may begin inside the header, or inside
// another record).
std::vector<Span> headerBytes(d88::D88File& disk, const std::vector<int32_t>& imageOffsets,
                              const d88layout::ImageTracks& image,
                              const d88layout::Searches& searched)
{
    std::vector<Span> records;
    std::vector<d88::Record> laid(256); // grown for the walks that fill it
    auto add = [&records](const d88::Record& record) {
        records.push_back({record.dataOffset - d88::recordHeaderSize, record.dataOffset, -1});
    };
    for (const d88layout::Track& track : image.tracks) {
        if (track.sameAs >= 0)
            continue;
        for (const d88::Record& record : track.listing->records)
            add(record);
        // Every header a search reads, the first one included where its count of 0 ends the
        // search at once: the track's first record, or where it has none of its own, the one
        // read here.
        const d88layout::Records walked = searched.of(track);
        for (const d88::Record& record : walked)
            add(record);
        // And the header where the search gave up, at a count of 0: changed, the search would
        // walk on.
        if (!walked.empty()) {
            const d88::Record& last = walked[walked.size() - 1];
            const int64_t next = last.dataOffset + last.dataSize;
            records.push_back({next, next + d88::recordHeaderSize, -1});
        }
        // Every header that the track's records are judged by: those laid from its offset to
        // where its bytes end, and the one past them (its count, size and ID say where the
        // track's records end).
        const int64_t fileSize = disk.getFileSize();
        const int64_t bound = track.listing->endSlot < 0 && fileSize > track.listing->end
                                  ? fileSize
                                  : track.listing->end;
        int32_t got = disk.readLaidRecords(track.slot, laid.data(), int32_t(laid.size()), bound);
        while (size_t(got) == laid.size() && laid.size() < size_t(d88::maxRecords)) {
            laid.resize(std::min(laid.size() * 4, size_t(d88::maxRecords)));
            got = disk.readLaidRecords(track.slot, laid.data(), int32_t(laid.size()), bound);
        }
        for (int32_t i = 0; i < got; ++i)
            add(laid[size_t(i)]);
    }
    std::sort(records.begin(), records.end());
    std::vector<Span> spans;
    for (const Span& span : records)
        if (!spans.empty() && span.begin <= spans.back().end)
            spans.back().end = std::max(spans.back().end, span.end);
        else
            spans.push_back(span);
    for (size_t i = 0; i < imageOffsets.size(); ++i)
        spans.push_back({imageOffsets[i], int64_t(imageOffsets[i]) + d88::imageHeaderSize, int(i)});
    std::stable_sort(spans.begin(), spans.end());
    return spans;
}

// The bytes of the disk file that the patches give, in runs that do not touch one another. A run
// of one patch is the raw image's own bytes; only runs that join patches hold a copy.
struct Run {
    int64_t offset = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::vector<uint8_t> joined;
    int64_t end() const { return offset + int64_t(size); }
};

// Lays `patches`, sorted by offset, into runs. Two sectors may stand on the same bytes of the
// disk (slots that share a track): the raw image must then say the same of them. False with
// `reason` set where it does not.
bool layPatches(const std::vector<Patch>& patches, const d88common::FileBytes& raw,
                std::vector<Run>& runs, std::string& reason)
{
    for (const Patch& p : patches) {
        const int64_t end = p.offset + int64_t(p.size);
        if (runs.empty() || p.offset > runs.back().end()) {
            runs.push_back({p.offset, raw.data() + p.from, p.size, {}});
            continue;
        }
        Run& run = runs.back();
        // What the run holds already of these bytes must be what the patch says.
        const size_t shared = size_t(std::min(run.end(), end) - p.offset);
        const uint8_t* held = run.data + (p.offset - run.offset);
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
        if (end > run.end()) {
            if (run.joined.empty())
                run.joined.assign(run.data, run.data + run.size);
            run.joined.insert(run.joined.end(), raw.data() + p.from + shared,
                              raw.data() + p.from + p.size);
            run.data = run.joined.data();
            run.size = run.joined.size();
        }
    }
    return true;
}

// The first span of `spans` of which `run` changes a byte from what `disk` holds there, or null.
// False when the disk could not be read.
// Spans begin in order, and none is longer than `longest`: the first that can reach the run
// begins no earlier than that before it.
bool changedHeader(d88::D88File& disk, const std::vector<Span>& spans, int64_t longest,
                   const Run& run, const Span*& changed)
{
    changed = nullptr;
    const int64_t end = run.end();
    auto first = std::lower_bound(spans.begin(), spans.end(), Span{run.offset - longest, 0, -1});
    std::vector<uint8_t> held;
    for (auto at = first; at != spans.end() && at->begin < end; ++at) {
        const Span& span = *at;
        const int64_t from = std::max(span.begin, run.offset), to = std::min(span.end, end);
        if (from >= to)
            continue;
        held.resize(size_t(to - from));
        const int32_t got = disk.readBytes(from, held.data(), int32_t(held.size()));
        if (disk.getReadError() != 0)
            return false;
        if (std::memcmp(held.data(), run.data + (from - run.offset), size_t(got)) != 0) {
            changed = &span;
            return true;
        }
    }
    return true;
}

} // namespace

int packLike(const Options& o)
{
    d88::D88File disk;
    d88common::Input input;
    std::string reason;
    if (!d88common::openInput(disk, o.like, input, reason))
        return fail(o.like, reason);
    // The disk is read once, whole: its listings, searches and copy all come from these bytes.
    // They are not cleared first: every one of them is read over.
    d88common::FileBytes whole;
    const bool held = input.size >= 0 && input.size <= INT32_MAX;
    if (held) {
        if (!whole.resize(size_t(input.size)))
            return fail(o.like, "out of memory");
        const int32_t got = disk.readBytes(0, whole.data(), int32_t(input.size));
        if (d88common::readFailed(disk, reason))
            return fail(o.like, reason);
        if (got != int32_t(input.size))
            return fail(o.like, "the file changed while it was read");
        disk.readFrom(whole.data(), input.size);
    }
    // Where every image of the chain begins, as the reader counts it: no sector of the selected
    // image may change another's header.
    std::vector<int32_t> imageOffsets;
    for (int32_t i = 0; i < disk.getImageCount(); ++i)
        if (disk.selectImage(i))
            imageOffsets.push_back(disk.getImageOffset());
    if (!d88common::selectInputImage(disk, o.image, input, reason))
        return fail(o.like, reason);
    if (!o.force) {
        const std::string refusal = d88layout::notD88Refusal(disk, input.size, o.image);
        if (!refusal.empty())
            return fail(o.like, refusal);
    }
    const char* rawPath = o.raws[0];
    d88common::FileBytes raw;
    struct stat rawIdentity;
    if (!d88common::readWholeFile(rawPath, raw, rawIdentity, reason))
        return fail(rawPath, reason);

    d88layout::Listings listings;
    const d88layout::ImageTracks image = d88layout::readImage(disk, input.size, listings);
    d88layout::Geometry g;
    if (!d88layout::chooseGeometry(o.geometry, image.layout, g, reason))
        return fail(o.like, reason);
    // Where each sector's data lies, not the data: the raw image's bytes replace it.
    d88layout::RawImage tracks(disk, image, g, o.perTrack, uint8_t(o.fill), false);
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
    const std::vector<Span> spans = headerBytes(disk, imageOffsets, image, tracks.searched());
    int64_t longest = 0;
    for (const Span& span : spans)
        longest = std::max(longest, span.end - span.begin);
    for (const Run& run : runs) {
        const Span* changed = nullptr;
        if (!changedHeader(disk, spans, longest, run, changed) &&
            d88common::readFailed(disk, reason))
            return fail(o.like, reason);
        if (!changed)
            continue;
        std::string sectors;
        for (const Patch& p : patches)
            if (p.offset < run.end() && p.offset + int64_t(p.size) > changed->begin &&
                p.offset < changed->end)
                sectors += (sectors.empty() ? "" : ", ") + p.sector;
        return fail(rawPath, sectors + ": their data in the disk runs over " +
                                 (changed->image < 0
                                      ? std::string("record headers")
                                      : "the header of image " + std::to_string(changed->image)) +
                                 ", and the raw image changes them; nothing written");
    }

    d88common::Output out;
    std::vector<struct stat> inputs = input.identities;
    inputs.push_back(rawIdentity);
    if (!out.open(o.output, d88common::isInputOf(inputs), reason))
        return fail(out.name(), reason);
    // The disk file copied whole, each patch laid over its bytes on the way: over the bytes held,
    // written at once, where they are.
    if (held) {
        for (const Run& run : runs) {
            const int64_t from = std::max<int64_t>(run.offset, 0),
                          to = std::min(run.end(), input.size);
            if (to > from)
                std::memcpy(whole.data() + from, run.data + (from - run.offset), size_t(to - from));
        }
        if (!out.write(whole.data(), size_t(input.size), reason))
            return fail(out.name(), reason);
    }
    std::vector<uint8_t> chunk(held ? 0 : size_t(1) << 16);
    size_t next = 0; // the first run that may still reach the chunk
    for (int64_t offset = 0; !held && offset < input.size; offset += int64_t(chunk.size())) {
        const int32_t got = disk.readBytes(offset, chunk.data(), int32_t(chunk.size()));
        if (d88common::readFailed(disk, reason))
            return fail(o.like, reason);
        const int64_t end = offset + got;
        while (next < runs.size() && runs[next].end() <= offset)
            ++next;
        for (size_t i = next; i < runs.size() && runs[i].offset < end; ++i) {
            const Run& run = runs[i];
            const int64_t from = std::max(run.offset, offset), to = std::min(run.end(), end);
            std::memcpy(chunk.data() + (from - offset), run.data + (from - run.offset),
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
