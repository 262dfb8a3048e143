// What the sector formats' tests share: a disk read against the builder's disk it was written
// from, a model disk of each geometry of the table, and two model disks compared sector by
// sector.
#ifndef D88_TESTS_FORMATS_SECTOR_FORMATS_H
#define D88_TESTS_FORMATS_SECTOR_FORMATS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/format_images.h"
#include "formats/formats.h"
#include "layout/formats.h"

namespace sectortests {

// The status a reader gives a sector the builder wrote: its own, or a deleted mark's.
inline uint8_t expectedStatus(const d88build::FormatSector& s)
{
    if (s.status != 0)
        return s.status;
    return s.deleted ? 0x10 : 0x00;
}

// Every track and sector of `disk` is the builder's `want`, field by field.
inline void expectDisk(const d88formats::Disk& disk, const d88build::FormatDisk& want)
{
    ASSERT_EQ(disk.tracks.size(), want.tracks.size());
    for (size_t t = 0; t < want.tracks.size(); ++t) {
        const d88formats::Track& got = disk.tracks[t];
        const d88build::FormatTrack& w = want.tracks[t];
        SCOPED_TRACE("cylinder " + std::to_string(w.cylinder) + " head " + std::to_string(w.head));
        EXPECT_EQ(got.cylinder, w.cylinder);
        EXPECT_EQ(got.head, w.head);
        ASSERT_EQ(got.sectors.size(), w.sectors.size());
        for (size_t i = 0; i < w.sectors.size(); ++i) {
            const d88formats::Sector& s = got.sectors[i];
            const d88build::FormatSector& e = w.sectors[i];
            SCOPED_TRACE("sector " + std::to_string(i));
            EXPECT_EQ(s.c, e.c);
            EXPECT_EQ(s.h, e.h);
            EXPECT_EQ(s.r, e.r);
            EXPECT_EQ(s.n, e.n);
            EXPECT_EQ(s.density, e.fm ? 0x40 : 0x00);
            EXPECT_EQ(s.deletedMark, e.deleted ? 0x10 : 0x00);
            EXPECT_EQ(s.status, expectedStatus(e));
            EXPECT_TRUE(s.data == e.data);
        }
    }
}

// The disk of a geometry of the table as the model holds it: each sector's data its own, every
// third sector one byte repeated (as a formatted, unused sector is).
inline d88formats::Disk diskOfGeometry(const d88layout::Format& f)
{
    d88formats::Disk disk;
    disk.mediaType = uint8_t(f.media);
    const d88layout::Geometry& g = f.geometry;
    for (int c = 0; c < g.cylinders; ++c)
        for (int h = 0; h < g.heads; ++h) {
            d88formats::Track track;
            track.cylinder = c;
            track.head = h;
            const bool fmTrack = g.fm || (c == 0 && h == 0 && g.fmTrack0N >= 0);
            const int n = c == 0 && h == 0 && g.fmTrack0N >= 0 ? g.fmTrack0N : g.n;
            for (int r = g.first; r <= g.last; ++r) {
                d88formats::Sector s;
                s.c = uint8_t(c);
                s.h = uint8_t(h);
                s.r = uint8_t(r);
                s.n = uint8_t(n);
                s.density = fmTrack ? 0x40 : 0x00;
                const size_t size = size_t(128) << n;
                for (size_t i = 0; i < size; ++i)
                    s.data.push_back(r % 3 == 0 ? uint8_t(0xE5)
                                                : uint8_t(c * 7 + h * 13 + r * 31 + i));
                track.sectors.push_back(std::move(s));
            }
            disk.tracks.push_back(std::move(track));
        }
    return disk;
}

// Every sector of `b` is that of `a`: ID, density, mark, status and data.
inline void expectSameSectors(const d88formats::Disk& a, const d88formats::Disk& b)
{
    ASSERT_EQ(a.tracks.size(), b.tracks.size());
    for (size_t t = 0; t < a.tracks.size(); ++t) {
        const d88formats::Track& x = a.tracks[t];
        const d88formats::Track& y = b.tracks[t];
        SCOPED_TRACE("track " + std::to_string(t));
        EXPECT_EQ(x.cylinder, y.cylinder);
        EXPECT_EQ(x.head, y.head);
        ASSERT_EQ(x.sectors.size(), y.sectors.size());
        for (size_t i = 0; i < x.sectors.size(); ++i) {
            const d88formats::Sector& s = x.sectors[i];
            const d88formats::Sector& u = y.sectors[i];
            SCOPED_TRACE(d88formats::sectorName(x, s));
            EXPECT_EQ(s.c, u.c);
            EXPECT_EQ(s.h, u.h);
            EXPECT_EQ(s.r, u.r);
            EXPECT_EQ(s.n, u.n);
            EXPECT_EQ(s.density, u.density);
            EXPECT_EQ(s.deletedMark, u.deletedMark);
            EXPECT_EQ(s.status, u.status);
            EXPECT_TRUE(s.data == u.data);
        }
    }
}

// The notes of `report` that contain `text`.
inline size_t notesWith(const d88formats::Report& report, const std::string& text)
{
    size_t count = 0;
    for (const std::string& note : report.notes)
        if (note.find(text) != std::string::npos)
            ++count;
    return count;
}

// A hostile file: what it is, its bytes, and a word of the reason its reader must give.
struct Hostile {
    const char* what;
    d88build::Bytes bytes;
    const char* reason;
};

// Each file is refused with its reason, or read with whatever the reader makes of it; either
// way the reader stays within the bytes (the sanitizers see to that).
inline void expectRefused(d88formats::ReadFunction read, const std::vector<Hostile>& cases)
{
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.what);
        d88formats::Disk disk;
        d88formats::Report report;
        EXPECT_FALSE(read(c.bytes.data(), c.bytes.size(), {}, disk, report));
        EXPECT_NE(report.reason.find(c.reason), std::string::npos) << report.reason;
    }
}

} // namespace sectortests

#endif
