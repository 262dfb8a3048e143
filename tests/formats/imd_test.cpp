#include <gtest/gtest.h>

#include "builder/format_images.h"
#include "formats/formats.h"
#include "tests/formats/sector_formats.h"

using d88build::Bytes;
using d88build::FormatDisk;
using d88build::FormatSector;
using d88build::FormatTrack;
using d88build::markedSector;
using d88build::regularDisk;
using namespace sectortests;

namespace {

d88formats::Disk readOk(const Bytes& file, d88formats::Report& report)
{
    d88formats::Disk disk;
    EXPECT_TRUE(d88formats::readImd(file.data(), file.size(), {}, disk, report)) << report.reason;
    return disk;
}

// A track of the tricks copy protection plays: an ID repeated, IDs of another cylinder and
// head, a data CRC error, deleted data with and without one, a sector with no data, and one of a
// single byte repeated.
FormatTrack protectedTrack()
{
    FormatTrack t;
    t.cylinder = 2;
    t.head = 1;
    t.sectors = {markedSector(2, 1, 1, 1), markedSector(2, 1, 1, 1), markedSector(9, 0, 3, 1),
                 markedSector(2, 1, 4, 1), markedSector(2, 1, 5, 1), markedSector(2, 1, 6, 1),
                 markedSector(2, 1, 7, 1), markedSector(2, 1, 8, 1)};
    t.sectors[1].data[0] ^= 0x55;
    t.sectors[3].status = 0xB0;
    t.sectors[4].deleted = true;
    t.sectors[5].deleted = true;
    t.sectors[5].status = 0xB0;
    t.sectors[6].data.clear();
    t.sectors[6].status = 0xF0;
    t.sectors[7].data.assign(256, 0xE5);
    return t;
}

TEST(Imd, ReadsTheBuildersDisks)
{
    FormatDisk fmTrack0 = regularDisk(2, 2, 26, 1);
    fmTrack0.tracks[0] = {0, 0, {}};
    for (int r = 1; r <= 26; ++r) {
        fmTrack0.tracks[0].sectors.push_back(markedSector(0, 0, r, 0));
        fmTrack0.tracks[0].sectors.back().fm = true;
    }
    FormatDisk copyProtected = regularDisk(2, 2, 16, 1);
    copyProtected.tracks.push_back(protectedTrack());
    copyProtected.comment = "two lines\r\nof comment\r\n";
    struct Case {
        const char* what;
        FormatDisk disk;
        int rate;
        uint8_t media;
    } cases[] = {
        {"2D at 250 kbit/s", regularDisk(3, 2, 16, 1), 2, 0x00},
        {"2DD at 250 kbit/s", regularDisk(44, 1, 9, 2), 2, 0x10},
        {"2HD at 500 kbit/s", regularDisk(3, 2, 8, 3), 0, 0x20},
        {"2D at 300 kbit/s, in a high-density drive", regularDisk(3, 2, 16, 1), 1, 0x00},
        {"2HD with cylinder 0 head 0 in FM", fmTrack0, 0, 0x20},
        {"sectors of N 6", regularDisk(1, 2, 1, 6), 0, 0x20},
        {"copy protection", copyProtected, 2, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d88formats::Report report;
        const d88formats::Disk disk = readOk(d88build::imdImage(c.disk, c.rate), report);
        expectDisk(disk, c.disk);
        EXPECT_EQ(disk.mediaType, c.media);
        EXPECT_EQ(disk.comment, c.disk.comment);
        EXPECT_TRUE(report.notes.empty());
    }
}

TEST(Imd, EveryGeometryOfTheTableComesBackAsItWent)
{
    for (size_t i = 0; i < d88layout::formatCount; ++i) {
        const d88layout::Format& f = d88layout::formats[i];
        SCOPED_TRACE(f.name);
        d88formats::Disk disk = diskOfGeometry(f);
        disk.comment = "a comment\r\n";
        Bytes file;
        d88formats::Report written;
        ASSERT_TRUE(d88formats::writeImd(disk, {}, file, written)) << written.reason;
        EXPECT_TRUE(written.notes.empty());
        d88formats::Report read;
        const d88formats::Disk back = readOk(file, read);
        expectSameSectors(disk, back);
        EXPECT_EQ(back.mediaType, disk.mediaType);
        EXPECT_EQ(back.comment, disk.comment);
        EXPECT_TRUE(read.notes.empty());
    }
}

TEST(Imd, MarksErrorsAndOddIdsComeBackAsTheyWent)
{
    d88formats::Disk disk;
    disk.mediaType = d88formats::media2d;
    d88formats::Track track;
    track.cylinder = 5;
    track.head = 0;
    struct Given {
        uint8_t c, h, r, mark, status;
        size_t bytes;
    } given[] = {{5, 0, 1, 0, 0x00, 256},    {5, 0, 1, 0, 0x00, 256},   {7, 1, 2, 0, 0x00, 256},
                 {5, 0, 3, 0x10, 0x10, 256}, {5, 0, 4, 0, 0xB0, 256},   {5, 0, 5, 0x10, 0xB0, 256},
                 {5, 0, 6, 0, 0xF0, 0},      {5, 0, 0xF7, 0, 0x00, 256}};
    for (const Given& g : given) {
        d88formats::Sector s;
        s.c = g.c;
        s.h = g.h;
        s.r = g.r;
        s.n = 1;
        s.deletedMark = g.mark;
        s.status = g.status;
        for (size_t i = 0; i < g.bytes; ++i)
            s.data.push_back(uint8_t(i * g.r));
        track.sectors.push_back(s);
    }
    disk.tracks.push_back(track);
    Bytes file;
    d88formats::Report written;
    ASSERT_TRUE(d88formats::writeImd(disk, {}, file, written));
    EXPECT_TRUE(written.notes.empty());
    d88formats::Report read;
    expectSameSectors(disk, readOk(file, read));
}

TEST(Imd, WhatItCannotHoldIsNotedSectorBySector)
{
    d88formats::Disk disk;
    disk.mediaType = d88formats::media2hd;
    d88formats::Track track;
    track.cylinder = 0;
    track.head = 0;
    auto sector = [](uint8_t r, uint8_t n, uint8_t status, size_t bytes, uint8_t density) {
        d88formats::Sector s;
        s.r = r;
        s.n = n;
        s.status = status;
        s.density = density;
        s.data.assign(bytes, uint8_t(r));
        s.data[0] = 0;
        return s;
    };
    track.sectors = {sector(1, 3, 0x00, 1024, 0x00), sector(2, 3, 0x00, 1024, 0x00),
                     sector(3, 2, 0x00, 512, 0x00),  sector(4, 3, 0xA0, 1024, 0x00),
                     sector(5, 3, 0xE0, 1024, 0x00), sector(6, 3, 0x00, 1024, 0x40),
                     sector(7, 3, 0x00, 100, 0x00)};
    disk.tracks.push_back(track);
    Bytes file;
    d88formats::Report report;
    ASSERT_TRUE(d88formats::writeImd(disk, {}, file, report));
    EXPECT_EQ(report.notes.size(), 7u);
    EXPECT_EQ(notesWith(report, "R3 N2 (cylinder 0 head 0): written with the track's size code 3"),
              1u);
    EXPECT_EQ(notesWith(report, "R3 N2"), 2u) << "its 512 bytes are padded too";
    EXPECT_EQ(notesWith(report, "R4 N3 (cylinder 0 head 0): status 0xA0 cannot be held"), 1u);
    EXPECT_EQ(notesWith(report, "R5 N3 (cylinder 0 head 0): status 0xE0 cannot be held"), 1u);
    EXPECT_EQ(notesWith(report, "R5 N3 (cylinder 0 head 0): its 1024 bytes of data dropped"), 1u);
    EXPECT_EQ(notesWith(report, "R6 N3 (cylinder 0 head 0): written in the track's density"), 1u);
    EXPECT_EQ(notesWith(report, "R7 N3 (cylinder 0 head 0): 100 bytes"), 1u);
}

TEST(Imd, WrittenWithoutACommentHoldsNoneOfItsOwn)
{
    d88formats::Disk disk = diskOfGeometry(*d88layout::formatNamed("2d"));
    Bytes file;
    d88formats::Report report;
    ASSERT_TRUE(d88formats::writeImd(disk, {}, file, report));
    const std::string text(file.begin(), file.begin() + 60);
    EXPECT_EQ(text.compare(0, 10, "IMD 1.18: "), 0);
    // The header line, and the comment's end at once: what the disk had, nothing.
    EXPECT_EQ(text.find('\x1A'), text.find("\r\n") + 2);
    d88formats::Disk back;
    ASSERT_TRUE(d88formats::readImd(file.data(), file.size(), {}, back, report)) << report.reason;
    EXPECT_EQ(back.comment, "");
}

TEST(Imd, HostileFilesAreRefusedWithTheirReason)
{
    FormatDisk one = regularDisk(1, 1, 2, 1);
    const Bytes good = d88build::imdImage(one, 2);
    const size_t track = good.size() - (5 + 2 + 2 * 257);
    auto cut = [&](size_t size) { return Bytes(good.begin(), good.begin() + long(size)); };
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    Bytes twice = good;
    twice.insert(twice.end(), good.begin() + long(track), good.end());
    FormatDisk compressed = regularDisk(1, 1, 1, 1);
    compressed.tracks[0].sectors[0].data.assign(256, 0x11);
    const Bytes packed = d88build::imdImage(compressed, 2);
    expectRefused(d88formats::readImd,
                  {
                      {"no signature", with(0, 'X'), "signature"},
                      {"no end of the comment", cut(track - 1), "0x1A"},
                      {"a track header cut off", cut(track + 3), "track header is cut off"},
                      {"its map cut off", cut(track + 6), "maps cut off"},
                      {"its data cut off", cut(good.size() - 1), "cut off"},
                      {"a record type missing", cut(track + 7), "cut off"},
                      {"a repeated byte missing", cut(packed.size() - 1), "cut off"},
                      {"mode 6", with(track, 6), "mode 6"},
                      {"head 2", with(track + 2, 2), "head 2"},
                      {"size code 7", with(track + 4, 7), "size code 7"},
                      {"a table of sizes", with(track + 4, 0xFF), "0xFF"},
                      {"record type 9", with(track + 7, 9), "type 9"},
                      {"a track given twice", twice, "twice"},
                  });
}

} // namespace
