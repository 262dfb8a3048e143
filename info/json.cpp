// d88info's report for scripts: one JSON document a line for each file.
#include "info/render.h"

#include <algorithm>
#include <string>

#include "common/json.h"
#include "info/display.h"
#include "info/out.h"

namespace d88info {

namespace {

using d88::Record;
using d88common::jsonString;
using d88common::validUtf8;
using d88layout::ImageTracks;
using d88layout::Layout;
using d88layout::Shape;
using d88layout::Track;

// A record's fields past its ID as an array, in the order of "recordFields": a disk holds
// thousands, and their names once per document keep the JSON a few times smaller.
const char recordFields[] =
    "[\"count\",\"density\",\"deletedMark\",\"status\",\"dataSize\",\"dataOffset\"]";

// The IDs of the records, and their other fields, as arrays in stored order; the most of a
// disk's JSON.
void jsonRecords(Out& out, const d88layout::Records& records)
{
    // Room for the longest array of either kind is made for a run of records at a time: four
    // bytes of an ID; a 16-bit count, three bytes and a 16-bit data size, and a 64-bit offset.
    constexpr size_t run = 256;
    constexpr size_t idBytes = sizeof "[255,255,255,255]," - 1;
    constexpr size_t recordBytes = sizeof "[65535,255,255,255,65535,9223372036854775807]," - 1;
    static_assert(run * recordBytes <= Out::capacity && run * idBytes <= Out::capacity,
                  "a run of records fits the output's buffer");
    out << "\"ids\":[";
    for (size_t j = 0; j < records.size(); j += run) {
        const size_t end = std::min(records.size(), j + run);
        char* p = out.reserve((end - j) * idBytes);
        for (size_t k = j; k < end; ++k) {
            const Record& r = records[k];
            if (k)
                *p++ = ',';
            *p++ = '[';
            p = Out::number(p, r.c);
            *p++ = ',';
            p = Out::number(p, r.h);
            *p++ = ',';
            p = Out::number(p, r.r);
            *p++ = ',';
            p = Out::number(p, r.n);
            *p++ = ']';
        }
        out.commit(p);
    }
    out << "],\"records\":[";
    for (size_t j = 0; j < records.size(); j += run) {
        const size_t end = std::min(records.size(), j + run);
        char* p = out.reserve((end - j) * recordBytes);
        char* const limit = p + (end - j) * recordBytes;
        for (size_t k = j; k < end; ++k) {
            const Record& r = records[k];
            if (k)
                *p++ = ',';
            *p++ = '[';
            p = Out::number(p, limit, r.count);
            *p++ = ',';
            p = Out::number(p, r.density);
            *p++ = ',';
            p = Out::number(p, r.deletedMark);
            *p++ = ',';
            p = Out::number(p, r.status);
            *p++ = ',';
            p = Out::number(p, limit, r.dataSize);
            *p++ = ',';
            p = Out::number(p, limit, r.dataOffset);
            *p++ = ']';
        }
        out.commit(p);
    }
    out << ']';
}

void jsonLayout(Out& out, const ImageTracks& image)
{
    const Layout& layout = image.layout;
    out << "{\"tracks\":" << image.tracks.size() << ",\"agreeing\":" << layout.agreeing
        << ",\"cylinderPerSlot\":" << (layout.cylinderPerSlot ? "true" : "false")
        << ",\"cylinders\":" << layout.cylinders << ",\"heads\":" << layout.heads << ",\"shape\":";
    if (layout.found) {
        const Shape& s = layout.shape;
        out << "{\"first\":" << s.first << ",\"last\":" << s.last << ",\"sectors\":" << s.sectors()
            << ",\"n\":" << s.n << ",\"sectorSize\":";
        if (s.n <= 23)
            out << (int64_t(128) << s.n);
        else
            out << "null";
        out << ",\"density\":" << s.density << '}';
    } else {
        out << "null";
    }
    out << ",\"differing\":[";
    for (size_t i = 0; i < layout.differing.size(); ++i)
        out << (i ? "," : "") << layout.differing[i];
    out << "]}";
}

void jsonWarning(Out& out, const Warning& w, bool first);

void jsonImage(Out& out, const ImageFacts& image, TrackRecords& records)
{
    out << "{\"index\":" << image.index << ",\"offset\":" << image.offset;
    if (image.sameAs >= 0) {
        out << ",\"sameAs\":" << image.sameAs << '}';
        return;
    }
    const char* media = mediaName(image.mediaType);
    const char* protect = writeProtectName(image.writeProtect);
    out << ",\"name\":" << jsonString(displayText(image.name, "CP932")) << ",\"nameHex\":\""
        << hexBytes(image.nameField) << "\",\"mediaType\":" << image.mediaType
        << ",\"media\":" << (media ? jsonString(media) : "null")
        << ",\"writeProtect\":" << image.writeProtect << ",\"writeProtected\":"
        << (protect ? (image.writeProtect == 0x10 ? "true" : "false") : "null")
        << ",\"diskSize\":" << storedText(image.diskSize)
        << ",\"trackCount\":" << image.tracks.tracks.size() << ",\"layout\":";
    jsonLayout(out, image.tracks);
    out << ",\"tracks\":[";
    const Layout& layout = image.tracks.layout;
    for (size_t k = 0; k < image.tracks.tracks.size(); ++k) {
        const Track& t = image.tracks.tracks[k];
        out << (k ? "," : "") << "{\"slot\":" << t.slot
            << ",\"cylinder\":" << layout.cylinderOf(t.slot)
            << ",\"head\":" << layout.headOf(t.slot) << ",\"offset\":" << t.offset;
        if (t.sameAs >= 0) {
            out << ",\"sameAs\":" << t.sameAs << '}';
            continue;
        }
        out << ",\"overrun\":" << (t.listing->overrun ? "true," : "false,");
        jsonRecords(out, records.of(t));
        out << '}';
    }
    out << "],\"warnings\":[";
    bool first = true;
    slotWarnings(image, records, [&](const std::vector<Warning>& slot) {
        for (const Warning& w : slot) {
            jsonWarning(out, w, first);
            first = false;
        }
    });
    out << "]}";
}

void jsonWarning(Out& out, const Warning& w, bool first)
{
    {
        out << (first ? "" : ",") << "{\"kind\":\"" << w.kind << "\",\"slot\":";
        if (w.slot >= 0)
            out << w.slot;
        else
            out << "null";
        out << ",\"message\":" << jsonString(messageOf(w));
        if (!w.reasons.empty()) {
            out << ",\"reasons\":[";
            for (size_t r = 0; r < w.reasons.size(); ++r)
                out << (r ? "," : "") << jsonString(w.reasons[r]);
            out << ']';
        }
        if (!w.slots.empty()) {
            out << ",\"slots\":[";
            for (size_t r = 0; r < w.slots.size(); ++r)
                out << (r ? "," : "") << w.slots[r];
            out << ']';
        }
        out << '}';
    }
}

} // namespace

bool printJson(std::FILE* file, const FileFacts& facts)
{
    Out out(file);
    out << "{\"file\":" << jsonString(validUtf8(facts.path)) << ",\"fileSize\":";
    if (facts.size >= 0)
        out << facts.size;
    else
        out << "null";
    out << ",\"imageCount\":" << facts.imageCount
        << ",\"moreImages\":" << (facts.moreImages ? "true" : "false")
        << ",\"recordFields\":" << recordFields << ",\"images\":[";
    TrackRecords records(facts);
    for (size_t i = 0; i < facts.images.size(); ++i) {
        if (i)
            out << ',';
        jsonImage(out, facts.images[i], records);
    }
    out << "]}\n";
    return out.finish();
}

std::string checkJson(const FileFacts& file, const CheckResult& check)
{
    std::string line = "{\"file\":" + jsonString(validUtf8(file.path)) +
                       ",\"warnings\":" + std::to_string(check.warnings) + ",\"kinds\":[";
    for (size_t i = 0; i < check.kinds.size(); ++i)
        line += (i ? ",\"" : "\"") + check.kinds[i] + '"';
    return line + "]}";
}

} // namespace d88info
