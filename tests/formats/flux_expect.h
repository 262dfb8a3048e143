// What the tests of the bit-cell formats expect of a disk read back: the sectors the builder
// wrote, with the statuses its damage gives, and model disks of the common geometries.
#ifndef D88_TESTS_FORMATS_FLUX_EXPECT_H
#define D88_TESTS_FORMATS_FLUX_EXPECT_H

#include <gtest/gtest.h>

#include <string>

#include "builder/flux_images.h"
#include "formats/model.h"
#include "layout/formats.h"

namespace fluxexpect {

inline uint8_t statusOf(const d88build::FluxSector& s)
{
    if (s.badIdCrc)
        return 0xA0;
    if (s.noData)
        return 0xF0;
    if (s.badDataCrc)
        return 0xB0;
    return s.deleted ? 0x10 : 0x00;
}

inline const d88formats::Track* trackOf(const d88formats::Disk& disk, int c, int h)
{
    for (const d88formats::Track& t : disk.tracks)
        if (t.cylinder == c && t.head == h)
            return &t;
    return nullptr;
}

// Every sector of `flux`, in order, with its ID, density, mark, status and data.
inline void expectSectors(const d88formats::Track& got, const d88build::FluxTrack& want)
{
    SCOPED_TRACE("cylinder " + std::to_string(want.cylinder) + " head " +
                 std::to_string(want.head));
    ASSERT_EQ(got.sectors.size(), want.sectors.size());
    for (size_t i = 0; i < want.sectors.size(); ++i) {
        SCOPED_TRACE("sector " + std::to_string(i));
        const d88formats::Sector& g = got.sectors[i];
        const d88build::FluxSector& w = want.sectors[i];
        EXPECT_EQ(g.c, w.c);
        EXPECT_EQ(g.h, w.h);
        EXPECT_EQ(g.r, w.r);
        EXPECT_EQ(g.n, w.n);
        EXPECT_EQ(g.density, w.fm ? 0x40 : 0x00);
        EXPECT_EQ(g.deletedMark, w.deleted && !w.noData ? 0x10 : 0x00);
        EXPECT_EQ(g.status, statusOf(w));
        if (w.noData)
            EXPECT_TRUE(g.data.empty());
        else
            EXPECT_TRUE(g.data == w.data);
    }
}

inline void expectDisk(const d88formats::Disk& got, const d88build::FluxDisk& want)
{
    size_t present = 0;
    for (const d88build::FluxTrack& t : want.tracks) {
        if (t.sectors.empty())
            continue;
        ++present;
        const d88formats::Track* g = trackOf(got, t.cylinder, t.head);
        ASSERT_NE(g, nullptr) << "cylinder " << t.cylinder << " head " << t.head;
        expectSectors(*g, t);
    }
    EXPECT_EQ(got.tracks.size(), present);
}

// A model disk of the geometry of `format`, every sector labelled.
inline d88formats::Disk modelOf(const d88layout::Format& format)
{
    d88formats::Disk disk;
    disk.mediaType = uint8_t(format.media);
    const d88layout::Geometry& g = format.geometry;
    for (int c = 0; c < g.cylinders; ++c)
        for (int h = 0; h < g.heads; ++h) {
            d88formats::Track t;
            t.cylinder = c;
            t.head = h;
            const bool fm = g.fm || (c == 0 && h == 0 && g.fmTrack0N >= 0);
            for (int r = g.first; r <= g.last; ++r) {
                d88formats::Sector s;
                s.c = uint8_t(c);
                s.h = uint8_t(h);
                s.r = uint8_t(r);
                s.n = uint8_t(c == 0 && h == 0 && g.fmTrack0N >= 0 ? g.fmTrack0N : g.n);
                s.density = fm ? 0x40 : 0x00;
                s.data = d88build::labelledData(c * 2 + h, c, h, r, s.n);
                t.sectors.push_back(s);
            }
            disk.tracks.push_back(t);
        }
    return disk;
}

// The fields of every sector of every track equal, in order.
inline void expectSameSectors(const d88formats::Disk& got, const d88formats::Disk& want)
{
    ASSERT_EQ(got.tracks.size(), want.tracks.size());
    for (size_t i = 0; i < want.tracks.size(); ++i) {
        const d88formats::Track& g = got.tracks[i];
        const d88formats::Track& w = want.tracks[i];
        SCOPED_TRACE("cylinder " + std::to_string(w.cylinder) + " head " + std::to_string(w.head));
        EXPECT_EQ(g.cylinder, w.cylinder);
        EXPECT_EQ(g.head, w.head);
        ASSERT_EQ(g.sectors.size(), w.sectors.size());
        for (size_t k = 0; k < w.sectors.size(); ++k) {
            const d88formats::Sector& a = g.sectors[k];
            const d88formats::Sector& b = w.sectors[k];
            SCOPED_TRACE("sector " + std::to_string(k));
            EXPECT_EQ(a.c, b.c);
            EXPECT_EQ(a.h, b.h);
            EXPECT_EQ(a.r, b.r);
            EXPECT_EQ(a.n, b.n);
            EXPECT_EQ(a.density, b.density);
            EXPECT_EQ(a.deletedMark, b.deletedMark);
            EXPECT_EQ(a.status, b.status);
            EXPECT_TRUE(a.data == b.data);
        }
    }
}

// A track of the copy-protection cases: duplicate IDs, an ID whose C and H are not the track's,
// CRC errors in an ID and in data, deleted data, an ID with no data, mixed sizes, an FM sector
// among MFM ones, and a sector of 8192 bytes.
inline d88build::FluxTrack protectedTrack(int cylinder, int head, bool withLarge)
{
    d88build::FluxTrack t;
    t.cylinder = cylinder;
    t.head = head;
    auto add = [&](int r, int n, auto&& change) {
        d88build::FluxSector s;
        s.c = uint8_t(cylinder);
        s.h = uint8_t(head);
        s.r = uint8_t(r);
        s.n = uint8_t(n);
        s.data = d88build::labelledData(cylinder * 2 + head, cylinder, head, r, n);
        change(s);
        t.sectors.push_back(s);
    };
    auto none = [](d88build::FluxSector&) {};
    add(1, 1, none);
    add(1, 1, [](d88build::FluxSector& s) { s.data[0] ^= 0xFF; }); // same ID, other data
    add(2, 2, [](d88build::FluxSector& s) { s.c = 0x55, s.h = 0x01; });
    add(3, 1, [](d88build::FluxSector& s) { s.badIdCrc = true; });
    add(4, 1, [](d88build::FluxSector& s) { s.badDataCrc = true; });
    add(5, 0, [](d88build::FluxSector& s) { s.deleted = true; });
    add(6, 1, [](d88build::FluxSector& s) { s.noData = true; });
    add(7, 0, [](d88build::FluxSector& s) { s.fm = true; });
    add(8, 3, [](d88build::FluxSector& s) { s.deleted = true, s.badDataCrc = true; });
    if (withLarge)
        add(9, 6, none);
    return t;
}

// The model of a track the builder writes, with the statuses its damage gives.
inline d88formats::Track modelTrackOf(const d88build::FluxTrack& flux)
{
    d88formats::Track t;
    t.cylinder = flux.cylinder;
    t.head = flux.head;
    for (const d88build::FluxSector& f : flux.sectors) {
        d88formats::Sector s;
        s.c = f.c;
        s.h = f.h;
        s.r = f.r;
        s.n = f.n;
        s.density = f.fm ? 0x40 : 0x00;
        s.deletedMark = f.deleted && !f.noData ? 0x10 : 0x00;
        s.status = statusOf(f);
        if (!f.noData)
            s.data = f.data;
        t.sectors.push_back(s);
    }
    return t;
}

} // namespace fluxexpect

#endif
