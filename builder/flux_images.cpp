#include "builder/flux_images.h"

#include <algorithm>

namespace d88build {

namespace {

// One byte on the track: how its clock is written.
enum class Kind { plain, syncA1, syncC2, fmMark, fmIndex };

struct Laid {
    uint8_t value;
    bool fm;
    Kind kind;
    bool id = false; // the FE of an ID mark
};

struct Laying {
    std::vector<Laid> bytes;
    Bytes field; // the bytes the running CRC covers
    void put(uint8_t v, bool fm, Kind kind = Kind::plain)
    {
        bytes.push_back({v, fm, kind, false});
        field.push_back(v);
    }
    void run(uint8_t v, bool fm, int count)
    {
        for (int i = 0; i < count; ++i)
            put(v, fm);
    }
    void startField() { field.clear(); }
    void crc(bool fm, bool bad)
    {
        uint16_t value = fluxCrc(field);
        if (bad)
            value = uint16_t(value ^ 0x0F0F);
        put(uint8_t(value >> 8), fm);
        put(uint8_t(value), fm);
    }
};

void put16(Bytes& b, size_t at, unsigned v)
{
    b[at] = uint8_t(v & 0xFF);
    b[at + 1] = uint8_t(v >> 8);
}

std::vector<Laid> layOut(const FluxDisk& disk, const FluxTrack& track)
{
    bool fm = !track.sectors.empty();
    for (const FluxSector& s : track.sectors)
        fm = fm && s.fm;
    Laying l;
    const uint8_t fill = fm ? 0xFF : 0x4E;
    l.run(fill, fm, fm ? 20 : 60);
    l.run(0x00, fm, fm ? 6 : 12);
    if (fm) {
        l.put(0xFC, true, Kind::fmIndex);
    } else {
        for (int i = 0; i < 3; ++i)
            l.put(0xC2, false, Kind::syncC2);
        l.put(0xFC, false);
    }
    l.run(fill, fm, fm ? 16 : 40);
    for (const FluxSector& s : track.sectors) {
        const uint8_t sfill = s.fm ? 0xFF : 0x4E;
        l.run(0x00, s.fm, s.fm ? 6 : 12);
        l.startField();
        if (s.fm) {
            l.put(0xFE, true, Kind::fmMark);
        } else {
            for (int i = 0; i < 3; ++i)
                l.put(0xA1, false, Kind::syncA1);
            l.put(0xFE, false);
        }
        l.bytes.back().id = true;
        l.put(s.c, s.fm);
        l.put(s.h, s.fm);
        l.put(s.r, s.fm);
        l.put(s.n, s.fm);
        l.crc(s.fm, s.badIdCrc);
        l.run(sfill, s.fm, s.fm ? 11 : 22);
        if (!s.noData) {
            l.run(0x00, s.fm, s.fm ? 6 : 12);
            l.startField();
            const uint8_t mark = s.deleted ? 0xF8 : 0xFB;
            if (s.fm) {
                l.put(mark, true, Kind::fmMark);
            } else {
                for (int i = 0; i < 3; ++i)
                    l.put(0xA1, false, Kind::syncA1);
                l.put(mark, false);
            }
            for (uint8_t b : s.data)
                l.put(b, s.fm);
            l.crc(s.fm, s.badDataCrc);
        }
        l.run(sfill, s.fm, 24);
    }
    // Gap 4b to a revolution.
    const size_t revolution = size_t(disk.bitRate) * 2000 * 60 / size_t(disk.rpm);
    size_t cells = 0;
    for (const Laid& b : l.bytes)
        cells += b.fm ? 32 : 16;
    while (cells + (fm ? 32 : 16) <= revolution) {
        l.put(fill, fm);
        cells += fm ? 32 : 16;
    }
    return l.bytes;
}

const FluxTrack* trackAt(const FluxDisk& disk, int c, int h)
{
    for (const FluxTrack& t : disk.tracks)
        if (t.cylinder == c && t.head == h)
            return &t;
    return nullptr;
}

Bytes packed(const std::vector<uint8_t>& cells)
{
    Bytes out((cells.size() + 7) / 8, 0);
    for (size_t i = 0; i < cells.size(); ++i)
        if (cells[i])
            out[i / 8] = uint8_t(out[i / 8] | 1u << (i % 8));
    return out;
}

uint8_t flip(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i))
            r = uint8_t(r | 1u << (7 - i));
    return r;
}

// A v3 side: the v1 bytes with an index mark first, no-ops here and there, a byte given as two
// skips of cells and the last byte weak.
Bytes withOpcodes(const Bytes& plain)
{
    const uint8_t nop = flip(0xF0), index = flip(0xF1), rate = flip(0xF2), skip = flip(0xF3),
                  weak = flip(0xF4);
    Bytes out = {index, rate, 0x00};
    for (size_t i = 0; i < plain.size(); ++i) {
        if (i % 97 == 5)
            out.push_back(nop);
        if (i == 11) {
            // Cells 0 to 2 of the byte after 5 skipped cells, then cells 3 to 7 after 3.
            const uint8_t b = plain[i];
            out.push_back(skip);
            out.push_back(flip(5));
            out.push_back(uint8_t((b & 0x07) << 5));
            out.push_back(skip);
            out.push_back(flip(3));
            out.push_back(uint8_t(b >> 3 << 3));
            continue;
        }
        if (i + 1 == plain.size()) {
            out.push_back(weak);
            continue;
        }
        out.push_back(plain[i]);
    }
    return out;
}

Bytes hfe(const FluxDisk& disk, bool v3)
{
    Bytes out(1024, 0xFF);
    const char* signature = v3 ? "HXCHFEV3" : "HXCPICFE";
    std::copy(signature, signature + 8, out.begin());
    out[8] = 0;
    out[9] = uint8_t(disk.cylinders);
    out[10] = uint8_t(disk.heads);
    out[11] = 0x00;
    put16(out, 12, unsigned(disk.bitRate));
    put16(out, 14, unsigned(disk.rpm));
    out[16] = disk.interfaceMode;
    put16(out, 18, 1);
    out[20] = disk.writeProtect ? 0x00 : 0xFF;
    out[21] = disk.doubleStep ? 0x00 : 0xFF;
    const FluxTrack* t0 = trackAt(disk, 0, 0);
    if (t0 && !t0->sectors.empty() && t0->sectors[0].fm) {
        out[22] = 0x00;
        out[23] = 0x02;
    }
    for (int c = 0; c < disk.cylinders; ++c) {
        Bytes sides[2];
        for (int h = 0; h < disk.heads; ++h) {
            const FluxTrack* t = trackAt(disk, c, h);
            FluxTrack blank;
            sides[h] = packed(fluxCells(disk, t ? *t : blank));
            if (v3)
                sides[h] = withOpcodes(sides[h]);
        }
        const size_t length = std::max(sides[0].size(), sides[1].size());
        const size_t blocks = (length + 255) / 256;
        const size_t at = out.size();
        put16(out, 512 + size_t(c) * 4, unsigned(at / 512));
        put16(out, 512 + size_t(c) * 4 + 2, unsigned(length * 2));
        out.resize(at + blocks * 512, 0x00);
        for (int h = 0; h < 2; ++h)
            for (size_t i = 0; i < sides[h].size(); ++i)
                out[at + i / 256 * 512 + size_t(h) * 256 + i % 256] = sides[h][i];
    }
    return out;
}

} // namespace

uint16_t fluxCrc(const Bytes& bytes)
{
    unsigned crc = 0xFFFF;
    for (uint8_t b : bytes)
        for (int bit = 7; bit >= 0; --bit) {
            const unsigned in = (b >> bit) & 1u;
            const unsigned top = (crc >> 15) & 1u;
            crc = (crc << 1) & 0xFFFF;
            if (in ^ top)
                crc ^= 0x1021;
        }
    return uint16_t(crc);
}

std::vector<uint8_t> fluxCells(const FluxDisk& disk, const FluxTrack& track)
{
    const std::vector<Laid> bytes = layOut(disk, track);
    size_t count = 0;
    for (const Laid& b : bytes)
        count += b.fm ? 32 : 16;
    std::vector<uint8_t> cells(count);
    uint8_t* out = cells.data();
    unsigned last = 0;
    for (const Laid& b : bytes) {
        if (b.kind == Kind::syncA1 || b.kind == Kind::syncC2) {
            const unsigned word = b.kind == Kind::syncA1 ? 0x4489 : 0x5224;
            for (int i = 15; i >= 0; --i)
                *out++ = uint8_t((word >> i) & 1);
            last = b.value & 1u;
        } else if (b.fm) {
            const uint8_t clock = b.kind == Kind::fmMark    ? 0xC7
                                  : b.kind == Kind::fmIndex ? 0xD7
                                                            : 0xFF;
            for (int i = 7; i >= 0; --i) {
                *out++ = uint8_t((clock >> i) & 1);
                *out++ = 0;
                *out++ = uint8_t((b.value >> i) & 1);
                *out++ = 0;
            }
            last = b.value & 1u;
        } else {
            for (int i = 7; i >= 0; --i) {
                const unsigned bit = (b.value >> i) & 1u;
                *out++ = uint8_t(!bit && !last);
                *out++ = uint8_t(bit);
                last = bit;
            }
        }
    }
    return cells;
}

Bytes hfeV1(const FluxDisk& disk)
{
    return hfe(disk, false);
}

Bytes hfeV3(const FluxDisk& disk)
{
    return hfe(disk, true);
}

Bytes dmk(const FluxDisk& disk)
{
    std::vector<Bytes> tracks;
    size_t length = 0;
    for (int c = 0; c < disk.cylinders; ++c)
        for (int h = 0; h < disk.heads; ++h) {
            const FluxTrack* t = trackAt(disk, c, h);
            FluxTrack blank;
            Bytes bytes(128, 0);
            size_t ids = 0;
            for (const Laid& b : layOut(disk, t ? *t : blank)) {
                if (b.id && ids < 64) {
                    put16(bytes, ids * 2, unsigned(bytes.size()) | (b.fm ? 0 : 0x8000));
                    ++ids;
                }
                bytes.push_back(b.value);
                if (b.fm)
                    bytes.push_back(b.value);
            }
            length = std::max(length, bytes.size());
            tracks.push_back(bytes);
        }
    Bytes out(16, 0);
    out[0] = disk.writeProtect ? 0xFF : 0x00;
    out[1] = uint8_t(disk.cylinders);
    put16(out, 2, unsigned(length));
    out[4] = disk.heads == 1 ? 0x10 : 0x00;
    for (Bytes& t : tracks) {
        t.resize(length, 0x4E);
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

FluxDisk fluxDisk(int cylinders, int heads, int sectors, int n, int bitRate, int rpm, bool fmTrack0)
{
    FluxDisk disk;
    disk.cylinders = cylinders;
    disk.heads = heads;
    disk.bitRate = bitRate;
    disk.rpm = rpm;
    for (int c = 0; c < cylinders; ++c)
        for (int h = 0; h < heads; ++h) {
            FluxTrack t;
            t.cylinder = c;
            t.head = h;
            const bool fm = fmTrack0 && c == 0 && h == 0;
            for (int r = 1; r <= sectors; ++r) {
                FluxSector s;
                s.c = uint8_t(c);
                s.h = uint8_t(h);
                s.r = uint8_t(r);
                s.n = uint8_t(fm ? 0 : n);
                s.fm = fm;
                s.data = labelledData(c * 2 + h, c, h, r, s.n);
                t.sectors.push_back(s);
            }
            disk.tracks.push_back(t);
        }
    return disk;
}

} // namespace d88build
