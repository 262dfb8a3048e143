// The PC-98 raw images: FDI (Anex86) and HDM.
//
// FDI is a header of little-endian 32-bit fields (a zero, the FDD type: 0x90 1.2 MB 2HD, 0x30
// 1.44 MB, 0x10 640 KB and 720 KB 2DD; the header size, normally 4096; the data size; the
// sector size in bytes; sectors a track; surfaces; cylinders) and then every sector, by
// cylinder, head and R from 1. HDM is the same sectors of a 1.2 MB 2HD disk, 77 x 2 x 8 x 1024,
// with no header at all.
//
// Neither holds an ID, a status, a deleted mark, a density or a second size: a disk read from
// one has the IDs of its places, R from 1, in MFM. The writers note every sector that is not
// such a sector, and every place that has none, which is written filled.
#include <algorithm>
#include <cstdio>
#include <map>

#include "formats/formats.h"

namespace d88formats {

namespace {

constexpr size_t fdiHeaderSize = 4096;
constexpr size_t zeroOffset = 0, fddTypeOffset = 4, headerSizeOffset = 8, dataSizeOffset = 12,
                 sectorSizeOffset = 16, sectorsOffset = 20, surfacesOffset = 24,
                 cylindersOffset = 28, fieldsEnd = 32;
constexpr uint32_t fdd2hd = 0x90, fdd144 = 0x30, fdd2dd = 0x10;
// A place with no sector is written as a freshly formatted sector reads.
constexpr uint8_t fillByte = 0xE5;

struct RawGeometry {
    int cylinders = 0, heads = 0, sectors = 0, n = 0;
    size_t sectorSize() const { return size_t(128) << n; }
    size_t bytes() const
    {
        return size_t(cylinders) * size_t(heads) * size_t(sectors) * sectorSize();
    }
};

const RawGeometry hdmGeometry = {77, 2, 8, 3};

std::string hex2(uint32_t v)
{
    char text[12];
    snprintf(text, sizeof text, "%02X", unsigned(v));
    return text;
}

// Media by the drive a geometry needs: 2HD where a track holds more than a double-density one
// can, 2D for 40-odd cylinders.
uint8_t mediaOfGeometry(const RawGeometry& g)
{
    if (size_t(g.sectors) * g.sectorSize() > 6144)
        return media2hd;
    return g.cylinders > 42 ? media2dd : media2d;
}

void readSectors(const uint8_t* data, const RawGeometry& g, Disk& disk)
{
    size_t at = 0;
    for (int c = 0; c < g.cylinders; ++c)
        for (int h = 0; h < g.heads; ++h) {
            Track track;
            track.cylinder = c;
            track.head = h;
            for (int r = 1; r <= g.sectors; ++r) {
                Sector s;
                s.c = uint8_t(c);
                s.h = uint8_t(h);
                s.r = uint8_t(r);
                s.n = uint8_t(g.n);
                s.data.assign(data + at, data + at + g.sectorSize());
                at += g.sectorSize();
                track.sectors.push_back(std::move(s));
            }
            disk.tracks.push_back(std::move(track));
        }
}

// The geometry most of the disk has: its cylinders and heads, and the most frequent sector
// count and size code.
bool geometryOfDisk(const Disk& disk, RawGeometry& g)
{
    std::map<size_t, int> counts;
    std::map<int, int> sizes;
    for (const Track& t : disk.tracks) {
        if (t.sectors.empty() || t.cylinder < 0 || t.head < 0 || t.head > 1)
            continue;
        g.cylinders = std::max(g.cylinders, t.cylinder + 1);
        g.heads = std::max(g.heads, t.head + 1);
        ++counts[t.sectors.size()];
        for (const Sector& s : t.sectors)
            ++sizes[s.n];
    }
    if (counts.empty())
        return false;
    auto best = [](const auto& m) {
        auto it = std::max_element(
            m.begin(), m.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        return it->first;
    };
    g.sectors = int(std::min<size_t>(best(counts), 255));
    g.n = best(sizes);
    return true;
}

// Appends the sectors of `disk` in the places of `g`, noting every sector that is not held as
// it stands and every place written filled.
void writeSectors(const Disk& disk, const RawGeometry& g, std::vector<uint8_t>& out, Report& report)
{
    std::map<std::pair<int, int>, const Track*> byPlace;
    for (const Track& t : disk.tracks) {
        if (t.cylinder < g.cylinders && t.head < g.heads && t.cylinder >= 0 && t.head >= 0) {
            byPlace[{t.cylinder, t.head}] = &t;
            continue;
        }
        for (const Sector& s : t.sectors)
            report.notes.push_back(sectorName(t, s) + ": dropped, outside the image's " +
                                   std::to_string(g.cylinders) + " cylinders and " +
                                   std::to_string(g.heads) + " heads");
    }
    const size_t size = g.sectorSize();
    for (int c = 0; c < g.cylinders; ++c)
        for (int h = 0; h < g.heads; ++h) {
            const auto found = byPlace.find({c, h});
            const Track* track = found == byPlace.end() ? nullptr : found->second;
            std::vector<bool> used(track ? track->sectors.size() : 0, false);
            for (int r = 1; r <= g.sectors; ++r) {
                const Sector* s = nullptr;
                for (size_t i = 0; track && i < track->sectors.size(); ++i)
                    if (!used[i] && track->sectors[i].r == r) {
                        s = &track->sectors[i];
                        used[i] = true;
                        break;
                    }
                if (!s) {
                    report.notes.push_back("C" + std::to_string(c) + " H" + std::to_string(h) +
                                           " R" + std::to_string(r) + " N" + std::to_string(g.n) +
                                           " (cylinder " + std::to_string(c) + " head " +
                                           std::to_string(h) +
                                           "): missing, written filled with 0x" + hex2(fillByte));
                    out.insert(out.end(), size, fillByte);
                    continue;
                }
                const std::string name = sectorName(*track, *s);
                if (s->c != c || s->h != h || s->n != g.n)
                    report.notes.push_back(name + ": its ID cannot be held; read back as C" +
                                           std::to_string(c) + " H" + std::to_string(h) + " R" +
                                           std::to_string(r) + " N" + std::to_string(g.n));
                if (s->status != statusNormal || s->deletedMark != 0)
                    report.notes.push_back(name + ": status 0x" + hex2(s->status) +
                                           (s->deletedMark ? " and its deleted mark" : "") +
                                           " cannot be held; read back as normal");
                if (s->density != d88::densityMfm)
                    report.notes.push_back(name + ": FM cannot be held; read back as MFM");
                const size_t have = std::min(s->data.size(), size);
                out.insert(out.end(), s->data.begin(), s->data.begin() + long(have));
                if (s->data.size() != size) {
                    report.notes.push_back(
                        name + ": " + std::to_string(s->data.size()) +
                        " bytes of data written as " + std::to_string(size) +
                        (have < size ? ", filled with 0x" + hex2(fillByte) : ", cut"));
                    out.insert(out.end(), size - have, fillByte);
                }
            }
            for (size_t i = 0; i < used.size(); ++i) {
                if (used[i])
                    continue;
                const Sector& s = track->sectors[i];
                report.notes.push_back(
                    sectorName(*track, s) + ": dropped, " +
                    (s.r >= 1 && s.r <= g.sectors
                         ? "a second R" + std::to_string(s.r) + " on its track"
                         : "not one of R 1 to " + std::to_string(g.sectors) + " of the image"));
            }
        }
}

bool fdiGeometry(const uint8_t* bytes, size_t size, RawGeometry& g, size_t& headerSize,
                 std::string& reason)
{
    if (size < fieldsEnd) {
        reason = "too short for an FDI header";
        return false;
    }
    if (d88::readLE32(bytes + zeroOffset) != 0) {
        reason = "not an FDI file (its first field is not 0)";
        return false;
    }
    headerSize = d88::readLE32(bytes + headerSizeOffset);
    const uint32_t sectorSize = d88::readLE32(bytes + sectorSizeOffset);
    const uint32_t sectors = d88::readLE32(bytes + sectorsOffset);
    const uint32_t surfaces = d88::readLE32(bytes + surfacesOffset);
    const uint32_t cylinders = d88::readLE32(bytes + cylindersOffset);
    if (headerSize < fieldsEnd || headerSize > size) {
        reason = "the header size " + std::to_string(headerSize) + " is outside the file";
        return false;
    }
    int n = 0;
    while (n <= 7 && (uint32_t(128) << n) != sectorSize)
        ++n;
    if (n > 7) {
        reason = "the sector size " + std::to_string(sectorSize) + " is not 128 << 0 to 7";
        return false;
    }
    if (sectors == 0 || sectors > 255 || surfaces == 0 || surfaces > 2 || cylinders == 0 ||
        cylinders > 255) {
        reason = "the geometry " + std::to_string(cylinders) + " x " + std::to_string(surfaces) +
                 " x " + std::to_string(sectors) +
                 " is not 1 to 255 cylinders, 1 or 2 surfaces, 1 to 255 sectors";
        return false;
    }
    g = {int(cylinders), int(surfaces), int(sectors), n};
    if (g.bytes() > size - headerSize) {
        reason = "the sectors are cut off: the geometry needs " + std::to_string(g.bytes()) +
                 " bytes, the file has " + std::to_string(size - headerSize);
        return false;
    }
    return true;
}

} // namespace

int sniffFdi(const uint8_t* bytes, size_t size)
{
    RawGeometry g;
    size_t headerSize = 0;
    std::string reason;
    if (!fdiGeometry(bytes, size, g, headerSize, reason))
        return 0;
    return d88::readLE32(bytes + dataSizeOffset) == g.bytes() && headerSize + g.bytes() == size
               ? 90
               : 40;
}

bool readFdi(const uint8_t* bytes, size_t size, const ReadOptions&, Disk& disk, Report& report)
{
    RawGeometry g;
    size_t headerSize = 0;
    if (!fdiGeometry(bytes, size, g, headerSize, report.reason))
        return false;
    if (d88::readLE32(bytes + dataSizeOffset) != g.bytes())
        report.notes.push_back(
            "the header's data size " + std::to_string(d88::readLE32(bytes + dataSizeOffset)) +
            " is not the geometry's " + std::to_string(g.bytes()) + "; the geometry is taken");
    disk = Disk();
    const uint32_t type = d88::readLE32(bytes + fddTypeOffset);
    if (type == fdd2hd || type == fdd144)
        disk.mediaType = media2hd;
    else if (type == fdd2dd)
        disk.mediaType = g.cylinders > 42 ? media2dd : media2d;
    else
        disk.mediaType = mediaOfGeometry(g);
    readSectors(bytes + headerSize, g, disk);
    return true;
}

bool writeFdi(const Disk& disk, const WriteOptions&, std::vector<uint8_t>& out, Report& report)
{
    RawGeometry g;
    if (!geometryOfDisk(disk, g)) {
        report.reason = "the disk has no sectors";
        return false;
    }
    if (g.n > 7) {
        report.reason =
            "the disk's sectors have size code " + std::to_string(g.n) + ", FDI holds 0 to 7";
        return false;
    }
    uint32_t type = fdd2dd;
    if (disk.mediaType == media2hd)
        type = g.sectors == 18 && g.n == 2 ? fdd144 : fdd2hd;
    const uint8_t mediaBack = type == fdd2dd ? (g.cylinders > 42 ? media2dd : media2d) : media2hd;
    if (mediaBack != disk.mediaType)
        report.notes.push_back("the media type 0x" + hex2(disk.mediaType) +
                               " cannot be held; read back as 0x" + hex2(mediaBack));
    std::vector<uint8_t> file(fdiHeaderSize, 0);
    d88::writeLE32(file.data() + fddTypeOffset, type);
    d88::writeLE32(file.data() + headerSizeOffset, uint32_t(fdiHeaderSize));
    d88::writeLE32(file.data() + dataSizeOffset, uint32_t(g.bytes()));
    d88::writeLE32(file.data() + sectorSizeOffset, uint32_t(g.sectorSize()));
    d88::writeLE32(file.data() + sectorsOffset, uint32_t(g.sectors));
    d88::writeLE32(file.data() + surfacesOffset, uint32_t(g.heads));
    d88::writeLE32(file.data() + cylindersOffset, uint32_t(g.cylinders));
    writeSectors(disk, g, file, report);
    out.insert(out.end(), file.begin(), file.end());
    return true;
}

int sniffHdm(const uint8_t*, size_t size)
{
    // Nothing but the size says so.
    return size == hdmGeometry.bytes() ? 30 : 0;
}

bool readHdm(const uint8_t* bytes, size_t size, const ReadOptions&, Disk& disk, Report& report)
{
    if (size != hdmGeometry.bytes()) {
        report.reason = "not an HDM file: " + std::to_string(size) + " bytes, not the " +
                        std::to_string(hdmGeometry.bytes()) + " of 77 x 2 x 8 x 1024";
        return false;
    }
    disk = Disk();
    disk.mediaType = media2hd;
    readSectors(bytes, hdmGeometry, disk);
    return true;
}

bool writeHdm(const Disk& disk, const WriteOptions&, std::vector<uint8_t>& out, Report& report)
{
    RawGeometry g;
    if (!geometryOfDisk(disk, g)) {
        report.reason = "the disk has no sectors";
        return false;
    }
    if (g.sectors != hdmGeometry.sectors || g.n != hdmGeometry.n) {
        // A size code past 7 names no size that 128 << N can give.
        const std::string size = g.n <= 7 ? std::to_string(g.sectorSize()) + " bytes"
                                          : "size code " + std::to_string(g.n);
        report.reason = "the disk has mostly " + std::to_string(g.sectors) + " sectors of " + size +
                        " a track; HDM holds 8 of 1024 bytes (2HD)";
        return false;
    }
    if (disk.mediaType != media2hd)
        report.notes.push_back("the media type 0x" + hex2(disk.mediaType) +
                               " cannot be held; read back as 2HD");
    std::vector<uint8_t> file;
    writeSectors(disk, hdmGeometry, file, report);
    out.insert(out.end(), file.begin(), file.end());
    return true;
}

} // namespace d88formats
