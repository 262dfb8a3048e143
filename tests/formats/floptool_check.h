// MAME's floptool as an independent reader of the HFE and DMK files written here: it converts
// them to raw sector images (its pc, xdf and 2d formats), whose sectors stand at places fixed by
// their IDs, and to HxC's MFM cell images, whose cells the tests decode with a decoder of their
// own (below) to see the marks and CRCs floptool read. floptool writes MFM images at the double
// density rate only, so that check is made on 2D and 2DD disks.
#ifndef D88_TESTS_FORMATS_FLOPTOOL_CHECK_H
#define D88_TESTS_FORMATS_FLOPTOOL_CHECK_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/flux_images.h"
#include "formats/model.h"
#include "layout/formats.h"
#include "tests/support/run.h"

namespace floptoolcheck {

// Every sector of `disk` (of geometry `g`) at its place in the raw image `raw`.
inline void expectRaw(const std::string& raw, const d88formats::Disk& disk,
                      const d88layout::Geometry& g)
{
    const size_t size = g.sectorSize();
    ASSERT_EQ(raw.size(), size_t(g.cylinders) * size_t(g.heads) * g.sectors() * size);
    size_t bad = 0;
    for (const d88formats::Track& t : disk.tracks)
        for (const d88formats::Sector& s : t.sectors) {
            const size_t at =
                ((size_t(t.cylinder) * size_t(g.heads) + size_t(t.head)) * g.sectors() +
                 size_t(s.r - g.first)) *
                size;
            if (raw.compare(at, size, std::string(s.data.begin(), s.data.end())) != 0 && ++bad < 4)
                ADD_FAILURE() << "sector " << d88formats::sectorName(t, s) << " differs";
        }
    EXPECT_EQ(bad, 0u);
}

// A field found in a track's cells: an ID or a data field, with whether its CRC is right.
struct Field {
    bool id = false;
    uint8_t mark = 0;
    std::vector<uint8_t> bytes; // the ID's four, or the data's 128 << N
    bool crcRight = false;
};

// The MFM fields of `cells` (one 0 or 1 each): after three A1 syncs, an ID mark and its four bytes
// and CRC, or a data mark and, with `dataSize` from the ID before it, its data and CRC.
inline std::vector<Field> mfmFields(const std::vector<uint8_t>& cells)
{
    std::vector<Field> fields;
    auto byteAt = [&](size_t at) -> int {
        if (at + 16 > cells.size())
            return -1;
        int v = 0;
        for (size_t i = 0; i < 8; ++i)
            v = v << 1 | cells[at + 2 * i + 1];
        return v;
    };
    size_t dataSize = 0;
    const std::vector<uint8_t> sync = {0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1};
    for (size_t i = 0; i + 48 + 16 <= cells.size(); ++i) {
        bool found = true;
        for (size_t k = 0; k < 48 && found; ++k)
            found = cells[i + k] == sync[k % 16];
        if (!found)
            continue;
        const size_t at = i + 48;
        const int mark = byteAt(at);
        Field f;
        f.mark = uint8_t(mark);
        f.id = mark == 0xFE;
        const size_t count = f.id ? 4 : dataSize;
        if (!f.id && mark != 0xFB && mark != 0xF8)
            continue;
        d88build::Bytes covered = {0xA1, 0xA1, 0xA1, f.mark};
        bool whole = true;
        for (size_t k = 0; k < count + 2 && whole; ++k) {
            const int b = byteAt(at + 16 * (k + 1));
            whole = b >= 0;
            if (k < count)
                f.bytes.push_back(uint8_t(b));
            covered.push_back(uint8_t(b));
        }
        if (!whole)
            break;
        f.crcRight = d88build::fluxCrc(covered) == 0; // the CRC over its own CRC is 0
        if (f.id)
            dataSize = size_t(128) << (f.bytes[3] & 7);
        fields.push_back(f);
        i = at + 16 * (count + 2);
    }
    return fields;
}

// The cells of cylinder c head h of HxC's MFM image `file`: a header ("HXCMFM", then the track
// and side counts, rpm, bit rate, interface and the track list's offset), a list of 11-byte
// entries (track, side, size, offset), the cells most significant bit first.
inline std::vector<uint8_t> mfmImageCells(const std::string& file, int c, int h)
{
    auto le = [&](size_t at, int bytes) {
        unsigned v = 0;
        for (int k = bytes - 1; k >= 0; --k)
            v = v << 8 | uint8_t(file[at + size_t(k)]);
        return v;
    };
    std::vector<uint8_t> cells;
    if (file.size() < 19 || file.compare(0, 6, "HXCMFM") != 0) {
        ADD_FAILURE() << "not an HxC MFM image";
        return cells;
    }
    const unsigned entries = le(7, 2) * le(9, 1);
    const size_t list = le(15, 4);
    for (unsigned e = 0; e < entries; ++e) {
        const size_t at = list + size_t(e) * 11;
        if (at + 11 > file.size())
            break;
        if (int(le(at, 2)) != c || int(le(at + 2, 1)) != h)
            continue;
        const size_t size = le(at + 3, 4), offset = le(at + 7, 4);
        if (offset > file.size() || file.size() - offset < size)
            break;
        for (size_t i = 0; i < size; ++i)
            for (int bit = 7; bit >= 0; --bit)
                cells.push_back(uint8_t((uint8_t(file[offset + i]) >> bit) & 1));
        return cells;
    }
    ADD_FAILURE() << "no track " << c << "." << h << " in the MFM image";
    return cells;
}

// The fields floptool read of `track` agree with its sectors: each ID, right or wrong as its
// status says, each data field with its mark, data and CRC, and none for a sector with no data
// mark.
inline void expectFields(const std::vector<Field>& fields, const d88formats::Track& track)
{
    size_t k = 0;
    for (const d88formats::Sector& s : track.sectors) {
        SCOPED_TRACE(d88formats::sectorName(track, s));
        ASSERT_LT(k, fields.size());
        const Field& id = fields[k++];
        ASSERT_TRUE(id.id);
        EXPECT_EQ(id.bytes, (std::vector<uint8_t>{s.c, s.h, s.r, s.n}));
        EXPECT_EQ(id.crcRight, s.status != 0xA0);
        if (s.status == 0xF0) {
            EXPECT_TRUE(k == fields.size() || fields[k].id);
            continue;
        }
        ASSERT_LT(k, fields.size());
        const Field& data = fields[k++];
        ASSERT_FALSE(data.id);
        EXPECT_EQ(data.mark, s.deletedMark == 0x10 ? 0xF8 : 0xFB);
        EXPECT_EQ(data.crcRight, s.status != 0xB0);
        EXPECT_TRUE(data.bytes == s.data);
    }
    EXPECT_EQ(k, fields.size());
}

// A 2DD disk of 9 x 512 whose cylinder 0 head 1 holds a deleted sector, a data CRC error, an ID
// CRC error and an ID with no data.
inline d88formats::Disk markedDisk(d88formats::Disk disk)
{
    std::vector<d88formats::Sector>& s = disk.tracks[1].sectors;
    s[1].status = 0x10;
    s[1].deletedMark = 0x10;
    s[2].status = 0xB0;
    s[3].status = 0xA0;
    s[4].status = 0xF0;
    s[4].data.clear();
    return disk;
}

} // namespace floptoolcheck

#endif
