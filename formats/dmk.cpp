// DMK, the TRS-80 emulators' image of a disk's raw track bytes.
//
// A 16-byte header: write protect (0xFF protected), the cylinder count, the length of each track
// (little-endian, with its table), flags (bit 4 single-sided, bit 6 single density, bit 7
// density ignored) and at 12 a signature that marks a header of a real drive's, with no tracks
// behind it. Each track, cylinder by cylinder and side by side: 64 little-endian pointers to its
// ID marks' FE bytes, counted from the start of the track, bit 15 set for an MFM ID and 0 ending
// the table; then the track's bytes as a controller reads them, each FM byte stored twice unless
// the flags say otherwise. The clock bits are not kept: data marks are found by the bytes before
// them, and a status only by a CRC that fails.
#include "formats/formats.h"
#include "formats/track.h"

#include <algorithm>

namespace d88formats {

namespace {

constexpr size_t headerSize = 16;
constexpr size_t writeProtectOffset = 0;
constexpr size_t trackCountOffset = 1;
constexpr size_t trackLengthOffset = 2;
constexpr size_t flagsOffset = 4;
constexpr size_t nativeOffset = 12;
constexpr uint32_t nativeSignature = 0x12345678;

constexpr uint8_t flagSingleSided = 0x10;
constexpr uint8_t flagSingleDensity = 0x40;
constexpr uint8_t flagIgnoreDensity = 0x80;

constexpr size_t idTableSize = 128;
constexpr size_t idPointers = 64;
constexpr uint16_t pointerMfm = 0x8000;
constexpr uint16_t pointerOffsetMask = 0x3FFF;

// How far after an ID its data mark is looked for, in bytes of its encoding.
constexpr size_t mfmDataSearch = 60;
constexpr size_t fmDataSearch = 40;

class DmkSource : public ByteSource {
public:
    DmkSource(const uint8_t* track, size_t length) : track_(track), length_(length) {}
    int byteAt(const MarkHit& hit, size_t index) const override
    {
        const size_t at = hit.at + hit.unit * (index + 1);
        return at < length_ ? track_[at] : -1;
    }
    size_t trackBytes() const override { return length_; }

private:
    const uint8_t* track_;
    size_t length_;
};

struct Geometry {
    size_t tracks = 0, sides = 2, trackLength = 0;
    uint8_t flags = 0;
};

bool readGeometry(const uint8_t* bytes, size_t size, Geometry& g, std::string& reason)
{
    if (size < headerSize) {
        reason = "DMK header cut short: " + std::to_string(size) + " bytes";
        return false;
    }
    if (d88::readLE32(bytes + nativeOffset) == nativeSignature) {
        reason = "a DMK header of a real drive, with no tracks in the file";
        return false;
    }
    g.tracks = bytes[trackCountOffset];
    g.trackLength = d88::readLE16(bytes + trackLengthOffset);
    g.flags = bytes[flagsOffset];
    g.sides = (g.flags & flagSingleSided) ? 1 : 2;
    if (g.tracks == 0) {
        reason = "DMK file of no tracks";
        return false;
    }
    if (g.trackLength <= idTableSize) {
        reason = "DMK track length " + std::to_string(g.trackLength) + " leaves no room for bytes";
        return false;
    }
    const size_t need = g.tracks * g.sides * g.trackLength;
    if (size - headerSize < need) {
        reason = "DMK file of " + std::to_string(g.tracks) + " cylinders of " +
                 std::to_string(g.sides) + " sides of " + std::to_string(g.trackLength) +
                 " bytes runs past the end of the file (" + std::to_string(size) + " bytes)";
        return false;
    }
    return true;
}

// Whether bytes[at] is a data mark as a controller finds it: after three A1 in MFM, after the
// zeros of the sync in FM.
bool dataMarkAt(const uint8_t* track, size_t at, size_t unit, bool fm)
{
    const uint8_t b = track[at];
    if (b != markData && b != markDeleted)
        return false;
    if (fm)
        return at >= unit && track[at - unit] == 0x00;
    return at >= 3 && track[at - 1] == 0xA1 && track[at - 2] == 0xA1 && track[at - 3] == 0xA1;
}

} // namespace

int sniffDmk(const uint8_t* bytes, size_t size)
{
    Geometry g;
    std::string reason;
    if (!readGeometry(bytes, size, g, reason))
        return 0;
    if (bytes[writeProtectOffset] != 0x00 && bytes[writeProtectOffset] != 0xFF)
        return 0;
    if (size != headerSize + g.tracks * g.sides * g.trackLength)
        return 0;
    // The first track's first ID pointer at an FE says more than the sizes alone.
    const uint32_t first = d88::readLE16(bytes + headerSize);
    const size_t at = first & pointerOffsetMask;
    if (at >= idTableSize && at < g.trackLength && bytes[headerSize + at] == markId)
        return 80;
    return 40;
}

bool readDmk(const uint8_t* bytes, size_t size, const ReadOptions&, Disk& disk, Report& report)
{
    Geometry g;
    if (!readGeometry(bytes, size, g, report.reason))
        return false;
    Disk read;
    const size_t trackBytes = g.trackLength - idTableSize;
    if (trackBytes > 8000)
        read.mediaType = media2hd;
    else if (g.sides == 1)
        read.mediaType = g.tracks > 50 ? media1dd : media1d;
    else
        read.mediaType = g.tracks > 50 ? media2dd : media2d;
    read.writeProtect = bytes[writeProtectOffset] == 0xFF;
    const size_t fmUnit = (g.flags & (flagSingleDensity | flagIgnoreDensity)) ? 1 : 2;

    for (size_t c = 0; c < g.tracks; ++c)
        for (size_t h = 0; h < g.sides; ++h) {
            const uint8_t* track = bytes + headerSize + (c * g.sides + h) * g.trackLength;
            Track t;
            t.cylinder = int(c);
            t.head = int(h);
            std::vector<MarkHit> hits;
            // Said once for the track: a file that is no DMK would give a line for each pointer.
            std::string astray;
            size_t strays = 0;
            for (size_t i = 0; i < idPointers; ++i) {
                const uint32_t pointer = d88::readLE16(track + 2 * i);
                if (pointer == 0)
                    break;
                const size_t at = pointer & pointerOffsetMask;
                const bool fm = (pointer & pointerMfm) == 0;
                if (at < idTableSize || at >= g.trackLength || track[at] != markId) {
                    if (strays++ == 0)
                        astray = std::to_string(i) + " (" + std::to_string(at) + ")";
                    continue;
                }
                hits.push_back(MarkHit{at, fm ? fmUnit : 1, fm, markId});
            }
            if (strays > 0)
                report.notes.push_back(
                    "cylinder " + std::to_string(c) + " head " + std::to_string(h) +
                    (strays == 1 ? ": ID pointer " + astray + " is not at an ID mark; not read"
                                 : ": " + std::to_string(strays) + " ID pointers, the first " +
                                       astray + ", are not at an ID mark; not read"));
            std::sort(hits.begin(), hits.end(),
                      [](const MarkHit& a, const MarkHit& b) { return a.at < b.at; });
            const size_t ids = hits.size();
            for (size_t k = 0; k < ids; ++k) {
                const MarkHit id = hits[k];
                const size_t end = k + 1 < ids ? hits[k + 1].at : g.trackLength;
                const size_t search = (id.fm ? fmDataSearch : mfmDataSearch) * id.unit;
                for (size_t at = id.at + 7 * id.unit; at < end && at - id.at <= search;
                     at += id.unit)
                    if (dataMarkAt(track, at, id.unit, id.fm)) {
                        hits.push_back(MarkHit{at, id.unit, id.fm, track[at]});
                        break;
                    }
            }
            std::stable_sort(hits.begin(), hits.end(),
                             [](const MarkHit& a, const MarkHit& b) { return a.at < b.at; });
            assembleSectors(hits, DmkSource(track, g.trackLength), t, report);
            if (!t.sectors.empty())
                read.tracks.push_back(std::move(t));
        }
    disk = std::move(read);
    return true;
}

bool writeDmk(const Disk& disk, const WriteOptions&, std::vector<uint8_t>& out, Report& report)
{
    size_t cylinders = 0, sides = 1;
    bool anySector = false, onlyFm = true;
    for (const Track& t : disk.tracks) {
        if (t.cylinder < 0 || t.cylinder > 255 || t.head < 0 || t.head > 1) {
            report.reason = "DMK holds cylinders 0 to 255 of heads 0 and 1, not cylinder " +
                            std::to_string(t.cylinder) + " head " + std::to_string(t.head);
            return false;
        }
        cylinders = std::max(cylinders, size_t(t.cylinder) + 1);
        if (t.head == 1)
            sides = 2;
        for (const Sector& s : t.sectors) {
            anySector = true;
            onlyFm = onlyFm && s.density == d88::densityFm;
        }
    }
    if (cylinders == 0) {
        report.reason = "a disk of no tracks has no DMK file";
        return false;
    }
    const bool singleDensity = anySector && onlyFm;

    // The bit rate and speed the disk's media turns at, as HFE takes them.
    size_t revolution = cellsPerRevolution(250, 300);
    if (disk.mediaType == media2hd) {
        revolution = cellsPerRevolution(500, 360);
        for (const Track& t : disk.tracks) {
            size_t bytes = 0;
            for (const Sector& s : t.sectors)
                bytes += size_t(128) << (s.n > 7 ? 7 : s.n);
            if (bytes > 8192)
                revolution = cellsPerRevolution(500, 300);
        }
    }

    std::vector<std::vector<uint8_t>> tracks(cylinders * sides);
    size_t trackLength = idTableSize + revolution / 16;
    for (size_t c = 0; c < cylinders; ++c)
        for (size_t h = 0; h < sides; ++h) {
            const Track* found = nullptr;
            for (const Track& t : disk.tracks)
                if (size_t(t.cylinder) == c && size_t(t.head) == h)
                    found = &t;
            Track empty;
            empty.cylinder = int(c);
            empty.head = int(h);
            const Track& t = found ? *found : empty;
            std::vector<uint8_t>& bytes = tracks[c * sides + h];
            bytes.assign(idTableSize, 0x00);
            size_t ids = 0;
            for (const TrackByte& b : layTrack(t, revolution, report)) {
                if (b.idMark) {
                    const size_t at = bytes.size();
                    if (ids == idPointers || at > pointerOffsetMask) {
                        report.notes.push_back("cylinder " + std::to_string(c) + " head " +
                                               std::to_string(h) + ": an ID past the " +
                                               (ids == idPointers ? "64 a DMK track points at"
                                                                  : "offsets a DMK pointer holds") +
                                               " is not found by a reader");
                    } else {
                        d88::writeLE16(bytes.data() + 2 * ids,
                                       uint32_t(at) | (b.fm ? 0u : pointerMfm));
                        ++ids;
                    }
                }
                bytes.push_back(b.value);
                if (b.fm && !singleDensity)
                    bytes.push_back(b.value);
            }
            trackLength = std::max(trackLength, bytes.size());
        }
    if (trackLength > 0xFFFF) {
        report.reason = "a track of " + std::to_string(trackLength) +
                        " bytes is longer than DMK's track length holds";
        return false;
    }

    std::vector<uint8_t> file(headerSize, 0x00);
    file[writeProtectOffset] = disk.writeProtect ? 0xFF : 0x00;
    file[trackCountOffset] = uint8_t(cylinders);
    d88::writeLE16(file.data() + trackLengthOffset, uint32_t(trackLength));
    file[flagsOffset] =
        uint8_t((sides == 1 ? flagSingleSided : 0) | (singleDensity ? flagSingleDensity : 0));
    for (std::vector<uint8_t>& bytes : tracks) {
        const uint8_t fill = singleDensity ? 0xFF : 0x4E;
        bytes.resize(trackLength, fill);
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
    out.insert(out.end(), file.begin(), file.end());
    return true;
}

} // namespace d88formats
