#include <gtest/gtest.h>

#include "builder/format_images.h"
#include "formats/formats.h"
#include "tests/formats/sector_formats.h"

using d88build::Bytes;
using d88build::FormatDisk;
using d88build::FormatTrack;
using d88build::markedSector;
using d88build::regularDisk;
using d88build::Td0Options;
using namespace sectortests;

namespace {

d88formats::Disk readOk(const Bytes& file, d88formats::Report& report)
{
    d88formats::Disk disk;
    EXPECT_TRUE(d88formats::readTd0(file.data(), file.size(), {}, disk, report)) << report.reason;
    return disk;
}

// An ID twice, an ID of another cylinder and head, a data CRC error, deleted data with and
// without one, an ID with no data, a sector of N 7, and data each of Teledisk's codings takes:
// a repeated pair, runs, and bytes with no pattern.
FormatTrack protectedTrack()
{
    FormatTrack t;
    t.cylinder = 1;
    t.head = 0;
    t.sectors = {markedSector(1, 0, 1, 1), markedSector(1, 0, 1, 1), markedSector(60, 1, 2, 1),
                 markedSector(1, 0, 3, 1), markedSector(1, 0, 4, 1), markedSector(1, 0, 5, 1),
                 markedSector(1, 0, 6, 1), markedSector(1, 0, 7, 7), markedSector(1, 0, 8, 1),
                 markedSector(1, 0, 9, 1), markedSector(1, 0, 10, 1)};
    t.sectors[1].data[9] ^= 0xA5;
    t.sectors[3].status = 0xB0;
    t.sectors[4].deleted = true;
    t.sectors[5].deleted = true;
    t.sectors[5].status = 0xB0;
    t.sectors[6].data.clear();
    t.sectors[6].status = 0xF0;
    for (size_t i = 0; i < 256; ++i) {
        t.sectors[8].data[i] = i % 2 ? 0x4E : 0xE5;
        t.sectors[9].data[i] = i < 100 ? 0x00 : i < 140 ? uint8_t(i) : 0xF6;
    }
    uint32_t seed = 12345;
    for (uint8_t& b : t.sectors[10].data) {
        seed = seed * 1103515245 + 12345;
        b = uint8_t(seed >> 16);
    }
    return t;
}

// A disk of cylinders of sectors of no pattern, enough symbols that the compressor's tree
// is halved more than once.
FormatDisk noiseDisk()
{
    FormatDisk disk = regularDisk(12, 2, 16, 1);
    uint32_t seed = 7;
    for (FormatTrack& t : disk.tracks)
        for (d88build::FormatSector& s : t.sectors)
            for (uint8_t& b : s.data) {
                seed = seed * 1664525 + 1013904223;
                b = uint8_t(seed >> 24);
            }
    return disk;
}

TEST(Td0, ReadsTheBuildersPlainAndCompressedFiles)
{
    FormatDisk fmTrack0 = regularDisk(2, 2, 26, 1);
    fmTrack0.tracks[0] = {0, 0, {}};
    for (int r = 1; r <= 26; ++r) {
        fmTrack0.tracks[0].sectors.push_back(markedSector(0, 0, r, 0));
        fmTrack0.tracks[0].sectors.back().fm = true;
    }
    FormatDisk copyProtected = regularDisk(3, 2, 16, 1);
    copyProtected.tracks[2] = protectedTrack();
    copyProtected.comment = "first line\nsecond line";
    struct Case {
        const char* what;
        FormatDisk disk;
        uint8_t rate, media;
    } cases[] = {
        {"2D", regularDisk(3, 2, 16, 1), 0, 0x00},
        {"2DD", regularDisk(44, 2, 9, 2), 0, 0x10},
        {"2HD", regularDisk(3, 2, 8, 3), 2, 0x20},
        {"2HD with cylinder 0 head 0 in FM", fmTrack0, 2, 0x20},
        {"copy protection", copyProtected, 0, 0x00},
        {"sectors of no pattern", noiseDisk(), 0, 0x00},
    };
    for (bool compressed : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(compressed ? "compressed " : "plain ") + c.what);
            Td0Options options;
            options.compressed = compressed;
            options.rate = c.rate;
            const Bytes file = d88build::td0Image(c.disk, options);
            EXPECT_EQ(d88formats::sniffTd0(file.data(), file.size()), 100);
            d88formats::Report report;
            const d88formats::Disk disk = readOk(file, report);
            expectDisk(disk, c.disk);
            EXPECT_EQ(disk.mediaType, c.media);
            EXPECT_EQ(disk.comment, c.disk.comment);
            EXPECT_TRUE(report.notes.empty()) << report.notes.front();
        }
}

TEST(Td0, AWholeDiskCompressesSmallerAndReadsBack)
{
    const FormatDisk disk = regularDisk(40, 2, 16, 1);
    Td0Options options;
    options.compressed = true;
    const Bytes plain = d88build::td0Image(disk, {});
    const Bytes packed = d88build::td0Image(disk, options);
    EXPECT_LT(packed.size(), plain.size() / 2);
    d88formats::Report report;
    expectDisk(readOk(packed, report), disk);
}

TEST(Td0, AWrongHeaderCrcIsSaid)
{
    Td0Options options;
    options.wrongHeaderCrc = true;
    const FormatDisk disk = regularDisk(1, 1, 2, 1);
    const Bytes file = d88build::td0Image(disk, options);
    d88formats::Report report;
    expectDisk(readOk(file, report), disk);
    ASSERT_EQ(report.notes.size(), 1u);
    EXPECT_NE(report.notes[0].find("header's CRC"), std::string::npos);
}

TEST(Td0, ASectorTelediskSkippedIsFilledAndSaid)
{
    FormatDisk disk = regularDisk(1, 1, 1, 1);
    disk.tracks[0].sectors[0].data.clear();
    Bytes file = d88build::td0Image(disk, {});
    const size_t flags = 12 + 4 + 4;
    ASSERT_EQ(file[flags], 0x20);
    file[flags] = 0x10;
    d88formats::Report report;
    const d88formats::Disk got = readOk(file, report);
    ASSERT_EQ(got.tracks.size(), 1u);
    EXPECT_EQ(got.tracks[0].sectors[0].data, Bytes(256, 0));
    EXPECT_EQ(got.tracks[0].sectors[0].status, 0x00);
    ASSERT_EQ(report.notes.size(), 1u);
    EXPECT_NE(report.notes[0].find("not kept by Teledisk"), std::string::npos);
}

TEST(Td0, HostileFilesAreRefusedWithTheirReason)
{
    FormatDisk disk = regularDisk(1, 1, 1, 1);
    disk.comment = "hello";
    const Bytes good = d88build::td0Image(disk, {});
    // The header, the comment block, the track header, the sector header, the data block.
    const size_t comment = 12, track = comment + 10 + 5, sector = track + 4, data = sector + 6;
    auto cut = [&](size_t size) { return Bytes(good.begin(), good.begin() + long(size)); };
    auto with = [](Bytes b, size_t at, std::vector<uint8_t> v) {
        std::copy(v.begin(), v.end(), b.begin() + long(at));
        return b;
    };
    ASSERT_EQ(good[data + 2], 0) << "raw data";
    Td0Options old;
    old.compressed = true;
    old.version = 15;
    Td0Options compressed;
    compressed.compressed = true;
    const Bytes zeros = d88build::lzhufCompress(Bytes(11 * 1024 * 1024, 0));
    Bytes bomb = d88build::td0Image(regularDisk(1, 1, 1, 1), compressed);
    bomb.resize(12);
    bomb.insert(bomb.end(), zeros.begin(), zeros.end());
    Bytes twice(good.begin(), good.end() - 1);
    twice.insert(twice.end(), good.begin() + long(track), good.end());
    expectRefused(
        d88formats::readTd0,
        {
            {"no signature", with(good, 0, {'X'}), "not a Teledisk"},
            {"shorter than its header", cut(11), "not a Teledisk"},
            {"the comment block cut off", cut(comment + 9), "comment block is cut off"},
            {"the comment cut off", cut(comment + 12), "comment of 5 bytes is cut off"},
            {"a comment longer than the file", with(good, comment + 2, {0xFF, 0xFF}), "cut off"},
            {"a track header cut off", cut(track + 2), "track header is cut off"},
            {"a sector header cut off", cut(sector + 5), "sector header"},
            {"a data length cut off", cut(data + 1), "cut off"},
            {"a data length of 0", with(good, data, {0, 0}), "cut off"},
            {"a data length past the end", with(good, data, {0xFF, 0xFF}), "cut off"},
            {"data method 3", with(good, data + 2, {3}), "method 3"},
            {"raw data longer than the sector", with(with(good, data, {0x02, 0x01}), data + 2, {0}),
             "more than the sector"},
            {"a pattern longer than the sector",
             with(with(good, data, {5, 0}), data + 2, {1, 0x81, 0x00, 0x4E, 0x4E}),
             "more than the sector"},
            {"a pattern block of 3 bytes", with(with(good, data, {4, 0}), data + 2, {1}), "not 4"},
            {"runs past the sector",
             with(with(good, data, {5, 0}), data + 2, {2, 1, 200, 0x4E, 0x4E}), "past the sector"},
            {"a run cut off", with(with(good, data, {4, 0}), data + 2, {2, 0, 200}), "cut off"},
            {"a run header cut off", with(with(good, data, {2, 0}), data + 2, {2}), "cut off"},
            {"head 2", with(good, track + 2, {2}), "head 2"},
            {"a track given twice", twice, "given twice"},
            {"compressed by Teledisk 1.x", d88build::td0Image(disk, old), "Teledisk 1.x"},
            {"a decompression past any disk", bomb, "more than any disk"},
        });
}

} // namespace
