// d88pack of raw images: each one a D88 image of its geometry, chained in one file.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/cli.h"
#include "common/input.h"
#include "common/output.h"
#include "common/text.h"
#include "d88/writer.h"
#include "layout/meaning.h"
#include "pack/command.h"

namespace d88pack {

namespace {

// Where a track holds more than this, it is a high-density one: 2D and 2DD tracks hold some
// 6250 bytes in all, sectors and gaps.
constexpr size_t doubleDensityTrack = 6000;

std::string tableText()
{
    std::string out;
    for (size_t i = 0; i < d88layout::formatCount; ++i)
        if (d88layout::formats[i].bySize)
            out += (out.empty() ? "" : ", ") + std::string(d88layout::formats[i].name) + " " +
                   std::to_string(d88layout::formats[i].geometry.bytes());
    return out;
}

// The geometry of `raw`, `size` bytes, by the options or the table: `format` is the table's row,
// or null for a geometry given by options, whose media byte is `media`. Returns -1 to go on, or
// the exit status with the reason said.
int geometryOf(const Options& o, const char* raw, size_t size, d88layout::Geometry& g,
               const Format*& format, int& media)
{
    const std::string sizeText = std::to_string(size) + " bytes";
    if (o.format || o.geometry.first < 0) {
        format = o.format ? d88layout::formatNamed(o.format) : d88layout::formatOfSize(size);
        if (format) {
            g = format->geometry;
            media = format->media;
            return -1;
        }
        say(raw, sizeText + " is the size of no format of the table (" + tableText() +
                     "): give --format, or --sectors and --size");
        return d88common::usageStatus;
    }
    format = nullptr;
    g = d88layout::Geometry();
    g.first = o.geometry.first;
    g.last = o.geometry.last;
    g.n = o.geometry.n;
    g.heads = o.geometry.heads > 0 ? o.geometry.heads : 2;
    g.fm = o.fm;
    // Cylinder 1 head 0 stands for any track: a given geometry has no track of its own shape.
    const size_t track = g.trackBytes(1, 0);
    const size_t cylinder = size_t(g.heads) * track;
    if (o.geometry.cylinders > 0) {
        g.cylinders = o.geometry.cylinders;
    } else {
        // As many as the track table holds with these heads; more is the geometry's to refuse.
        g.cylinders = d88::trackSlots;
        while (g.cylinders > 1 && !d88layout::checkGeometry(g).empty())
            --g.cylinders;
        const int most = g.cylinders;
        const size_t whole = (size + cylinder - 1) / cylinder;
        if ((size % cylinder != 0 && !o.pad) || whole == 0 || whole > size_t(most))
            return fail(raw, sizeText + " is not a whole number from 1 to " + std::to_string(most) +
                                 " of cylinders of " + std::to_string(cylinder) +
                                 " bytes; give --cylinders");
        g.cylinders = int(whole);
    }
    if (const std::string reason = d88layout::checkGeometry(g); !reason.empty())
        return fail(raw, reason);
    const bool high = track > doubleDensityTrack;
    media = high ? 0x20 : g.cylinders > 42 ? 0x10 : 0x00;
    return -1;
}

// The image of `bytes` by `g`: every track's records in R order, their data in `bytes`.
d88::ImageOut imageOf(const d88layout::Geometry& g, const std::vector<uint8_t>& bytes)
{
    d88::ImageOut image;
    size_t at = 0;
    for (int c = 0; c < g.cylinders; ++c)
        for (int h = 0; h < g.heads; ++h) {
            d88::TrackOut& track = image.tracks.emplace_back();
            track.slot = g.slotOf(c, h);
            const bool fmTrack0 = c == 0 && h == 0 && g.fmTrack0N >= 0;
            const int n = fmTrack0 ? g.fmTrack0N : g.n;
            for (int r = g.first; r <= g.last; ++r) {
                d88::RecordOut& record = track.records.emplace_back();
                record.c = uint8_t(c);
                record.h = uint8_t(h);
                record.r = uint8_t(r);
                record.n = uint8_t(n);
                record.count = uint16_t(g.last - g.first + 1);
                record.density = g.fm || fmTrack0 ? d88::densityFm : d88::densityMfm;
                record.data = bytes.data() + at;
                record.dataSize = size_t(128) << n;
                at += record.dataSize;
            }
        }
    return image;
}

} // namespace

int packRaws(const Options& o)
{
    std::string nameField, reason;
    if (o.name && !encodeName(o.name, nameField, reason))
        return fail(std::string("--name '") + o.name + "'", reason);
    std::vector<uint8_t> file, bytes;
    std::vector<struct stat> inputs;
    int status = ok;
    for (const char* raw : o.raws) {
        struct stat identity;
        if (!d88common::readWholeFile(raw, bytes, identity, reason))
            return fail(raw, reason);
        inputs.push_back(identity);
        d88layout::Geometry g;
        const Format* format = nullptr;
        int media = 0;
        if (const int chosen = geometryOf(o, raw, bytes.size(), g, format, media); chosen >= 0)
            return chosen;
        const size_t wanted = g.bytes();
        const std::string sizes =
            std::to_string(bytes.size()) + " bytes, but " +
            (format ? std::string("the format ") + format->name : std::string("the geometry")) +
            " holds " + std::to_string(wanted);
        if (bytes.size() > wanted)
            return fail(raw, "is " + sizes + "; nothing written");
        if (bytes.size() < wanted) {
            if (!o.pad)
                return fail(raw, "is " + sizes + "; --pad fills the rest");
            say(raw, "is " + sizes + ": the rest filled with " + d88layout::hexByte(o.fill));
            bytes.resize(wanted, uint8_t(o.fill));
            status = notClean;
        }
        d88::ImageOut image = imageOf(g, bytes);
        std::copy(nameField.begin(), nameField.end(), image.nameField);
        image.mediaType = uint8_t(o.media >= 0 ? o.media : media);
        image.writeProtect = o.writeProtect ? d88::writeProtected : 0;
        if (!d88::appendImage(image, file))
            return fail(raw, "its image would end 2 GiB or more into the file, past what a D88 "
                             "file can hold");
    }
    d88common::Output out;
    if (!out.open(o.output, d88common::isInputOf(inputs), reason) ||
        !out.write(file.data(), file.size(), reason) || !out.commit(reason))
        return fail(out.name(), reason);
    return status;
}

} // namespace d88pack
