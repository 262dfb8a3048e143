// The shared track code: CRC, cells of each kind of byte, gaps, and sectors decoded from cells
// the builder encoded on its own.
#include <gtest/gtest.h>

#include <string>

#include "builder/flux_images.h"
#include "formats/track.h"
#include "tests/formats/flux_expect.h"

using namespace d88formats;

namespace {

std::string cellText(const std::vector<uint8_t>& cells)
{
    std::string s;
    for (uint8_t c : cells)
        s += char('0' + c);
    return s;
}

TrackByte plain(uint8_t v, bool fm = false)
{
    TrackByte b;
    b.value = v;
    b.fm = fm;
    return b;
}

} // namespace

TEST(Crc, KnownVectors)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint16_t crc;
    };
    std::vector<uint8_t> data(512, 0);
    data.insert(data.begin(), {0xA1, 0xA1, 0xA1, 0xFB});
    const Case cases[] = {
        {"check string", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x29B1},
        {"nothing", {}, 0xFFFF},
        {"MFM sync alone", {0xA1, 0xA1, 0xA1}, 0xCDB4},
        {"MFM ID", {0xA1, 0xA1, 0xA1, 0xFE, 0x00, 0x00, 0x01, 0x02}, 0xCA6F},
        {"FM ID", {0xFE, 0x00, 0x00, 0x01, 0x00}, 0xD2C3},
        {"MFM data of zeros", data, 0xDA6E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(crcCcitt(c.bytes.data(), c.bytes.size()), c.crc);
        EXPECT_EQ(d88build::fluxCrc(c.bytes), c.crc);
    }
    // Continued in pieces as in one.
    const uint16_t head = crcCcitt(data.data(), 4);
    EXPECT_EQ(crcCcitt(data.data() + 4, data.size() - 4, head), 0xDA6E);
}

TEST(Cells, OfEachKindOfByte)
{
    TrackByte a1 = plain(0xA1);
    a1.missingClock = true;
    TrackByte c2 = plain(0xC2);
    c2.missingClock = true;
    TrackByte fmId = plain(0xFE, true);
    fmId.fmClock = fmClockMark;
    TrackByte fmIndex = plain(0xFC, true);
    fmIndex.fmClock = fmClockIndex;
    struct Case {
        const char* what;
        std::vector<TrackByte> bytes;
        std::string cells; // of the last byte
    };
    const Case cases[] = {
        {"MFM 00 after 00", {plain(0x00), plain(0x00)}, "1010101010101010"},
        {"MFM FF", {plain(0xFF)}, "0101010101010101"},
        {"MFM 4E after 00", {plain(0x00), plain(0x4E)}, "1001001001010100"},
        {"MFM 00 after 01: no clock after a 1", {plain(0x01), plain(0x00)}, "0010101010101010"},
        {"MFM sync A1", {plain(0x00), a1}, "0100010010001001"},
        {"MFM sync C2", {plain(0x00), c2}, "0101001000100100"},
        {"FM FF", {plain(0xFF, true)}, "10101010101010101010101010101010"},
        {"FM 00", {plain(0x00, true)}, "10001000100010001000100010001000"},
        {"FM ID mark, clock C7", {fmId}, "10101010001000100010101010101000"},
        {"FM index mark, clock D7", {fmIndex}, "10101010001010100010101010001000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string all = cellText(encodeCells(c.bytes));
        ASSERT_GE(all.size(), c.cells.size());
        EXPECT_EQ(all.substr(all.size() - c.cells.size()), c.cells);
    }
}

TEST(Layout, UsualGaps)
{
    struct Case {
        const char* what;
        bool fm;
        int n;
        size_t count;
        int gap3;
    };
    const Case cases[] = {
        {"2HD 8 x 1024", false, 3, 8, 0x74},      {"2HD 26 x 256", false, 1, 26, 0x36},
        {"2DD 9 x 512", false, 2, 9, 0x54},       {"2D 16 x 256", false, 1, 16, 0x32},
        {"1.44 MB 18 x 512", false, 2, 18, 0x6C}, {"FM 26 x 128", true, 0, 26, 0x1B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(usualGap3(c.fm, c.n, c.count), c.gap3);
    }
}

namespace {

Track trackOf(int sectors, int n)
{
    Track t;
    for (int r = 1; r <= sectors; ++r) {
        Sector s;
        s.r = uint8_t(r);
        s.n = uint8_t(n);
        s.data.assign(size_t(128) << n, uint8_t(r));
        t.sectors.push_back(s);
    }
    return t;
}

size_t cellsOfTrack(const std::vector<TrackByte>& bytes)
{
    size_t cells = 0;
    for (const TrackByte& b : bytes)
        cells += cellsOf(b);
    return cells;
}

} // namespace

TEST(Layout, ShrinksTheGapUntilTheSectorsFit)
{
    // Ten sectors of 512 do not fit a 2DD revolution with 2DD's usual gap; a shorter one fits.
    const size_t revolution = cellsPerRevolution(250, 300);
    ASSERT_EQ(revolution, 100000u);
    const Track t = trackOf(10, 2);
    Report report;
    const std::vector<TrackByte> bytes = layTrack(t, revolution, report);
    EXPECT_TRUE(report.notes.empty());
    EXPECT_LE(cellsOfTrack(bytes), revolution);
    Track back;
    decodeCells(encodeCells(bytes), back, report);
    EXPECT_TRUE(report.notes.empty());
    ASSERT_EQ(back.sectors.size(), 10u);
    EXPECT_TRUE(back.sectors[9].data == t.sectors[9].data);
}

TEST(Layout, SaysATrackThatDoesNotFit)
{
    const size_t revolution = cellsPerRevolution(250, 300);
    const Track t = trackOf(12, 2);
    Report report;
    const std::vector<TrackByte> bytes = layTrack(t, revolution, report);
    ASSERT_EQ(report.notes.size(), 1u);
    EXPECT_NE(report.notes[0].find("longer than a revolution"), std::string::npos);
    // Nothing cut: every sector is still there.
    Track back;
    decodeCells(encodeCells(bytes), back, report);
    EXPECT_EQ(back.sectors.size(), 12u);
}

TEST(Layout, EveryStatusWithABitFormComesBack)
{
    struct Case {
        const char* what;
        uint8_t status, deletedMark;
        bool fm;
        bool withData;
    };
    const Case cases[] = {
        {"sound", 0x00, 0x00, false, true},
        {"deleted", 0x10, 0x10, false, true},
        {"ID CRC error", 0xA0, 0x00, false, true},
        {"ID CRC error, no data", 0xA0, 0, false, false},
        {"data CRC error", 0xB0, 0x00, false, true},
        {"deleted, data CRC error", 0xB0, 0x10, 0, 1},
        {"no data mark", 0xF0, 0x00, false, false},
        {"FM sound", 0x00, 0x00, true, true},
        {"FM deleted", 0x10, 0x10, true, true},
        {"FM data CRC error", 0xB0, 0x00, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Track t = trackOf(3, 1);
        Sector& s = t.sectors[1];
        s.status = c.status;
        s.deletedMark = c.deletedMark;
        if (c.fm)
            for (Sector& each : t.sectors)
                each.density = d88::densityFm;
        if (!c.withData)
            s.data.clear();
        Report report;
        Track back;
        decodeCells(encodeCells(layTrack(t, cellsPerRevolution(250, 300), report)), back, report);
        EXPECT_TRUE(report.notes.empty());
        ASSERT_EQ(back.sectors.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(back.sectors[i].status, t.sectors[i].status);
            EXPECT_EQ(back.sectors[i].deletedMark, t.sectors[i].deletedMark);
            EXPECT_EQ(back.sectors[i].density, t.sectors[i].density);
            EXPECT_TRUE(back.sectors[i].data == t.sectors[i].data);
        }
    }
}

TEST(Layout, SaysWhatHasNoBitForm)
{
    struct Case {
        const char* what;
        uint8_t status;
        size_t dataSize;
        size_t sectorsBack;
        const char* note;
    };
    const Case cases[] = {
        {"no address mark", 0xE0, 256, 2, "0xE0"},
        {"an unknown status", 0xC0, 256, 3, "0xC0"},
        {"data shorter than N says", 0x00, 100, 3, "100 bytes"},
        {"data with no data mark", 0xF0, 256, 3, "no data mark"},
        {"deleted status with no deleted mark", 0x10, 256, 3, "reads back as both"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Track t = trackOf(3, 1);
        t.sectors[1].status = c.status;
        t.sectors[1].data.resize(c.dataSize);
        Report report;
        Track back;
        decodeCells(encodeCells(layTrack(t, cellsPerRevolution(250, 300), report)), back, report);
        ASSERT_EQ(report.notes.size(), 1u);
        EXPECT_NE(report.notes[0].find(c.note), std::string::npos) << report.notes[0];
        EXPECT_NE(report.notes[0].find("C0 H0 R2 N1"), std::string::npos) << report.notes[0];
        EXPECT_EQ(back.sectors.size(), c.sectorsBack);
    }
}

// HFE lays its tracks straight into cells; DMK and the tests lay them as bytes: both must give
// the same cells, the previous data bit carried across every field and across a sector cut off.
TEST(Layout, CellsLaidStraightAreTheCellsOfTheLaidBytes)
{
    struct Case {
        const char* what;
        Track track;
        size_t cells;
    };
    Track fm = trackOf(8, 1), mixed = trackOf(4, 2), odd = trackOf(5, 1), endless = trackOf(40, 6);
    for (Sector& s : fm.sectors)
        s.density = d88::densityFm;
    mixed.sectors[0].density = d88::densityFm;
    odd.sectors[0].status = statusDeleted;
    odd.sectors[0].deletedMark = statusDeleted;
    odd.sectors[1].status = statusDataCrc;
    odd.sectors[2].status = statusIdCrc;
    odd.sectors[3].data.resize(100);
    odd.sectors[4].status = statusNoDataMark;
    for (size_t i = 0; i < odd.sectors[0].data.size(); ++i)
        odd.sectors[0].data[i] = uint8_t(i * 37);
    const Case cases[] = {
        {"MFM", trackOf(16, 1), cellsPerRevolution(250, 300)},
        {"FM", fm, cellsPerRevolution(250, 300)},
        {"FM and MFM", mixed, cellsPerRevolution(500, 360)},
        {"marks and statuses", odd, cellsPerRevolution(250, 300)},
        {"cut at four revolutions", endless, cellsPerRevolution(250, 300)},
        {"no sectors", Track(), cellsPerRevolution(500, 300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Report asBytes, asCells;
        std::vector<uint8_t> straight;
        layTrackCells(c.track, c.cells, asCells, straight);
        EXPECT_TRUE(straight == packCells(layTrack(c.track, c.cells, asBytes)));
        EXPECT_EQ(asCells.notes, asBytes.notes);
    }
}

TEST(Decode, TheBuildersCopyProtectionTrack)
{
    d88build::FluxDisk disk;
    disk.bitRate = 500;
    disk.rpm = 300;
    const d88build::FluxTrack want = fluxexpect::protectedTrack(3, 1, true);
    Track got;
    Report report;
    decodeCells(d88build::fluxCells(disk, want), got, report);
    EXPECT_TRUE(report.notes.empty());
    fluxexpect::expectSectors(got, want);
}

TEST(Decode, TheBuildersFmTrack)
{
    const d88build::FluxDisk disk = d88build::fluxDisk(1, 1, 26, 1, 500, 360, true);
    Track got;
    Report report;
    decodeCells(d88build::fluxCells(disk, disk.tracks[0]), got, report);
    fluxexpect::expectSectors(got, disk.tracks[0]);
}

TEST(Decode, AnUnformattedTrackHasNoSectors)
{
    Track t;
    Report report;
    decodeCells(std::vector<uint8_t>(100000, 0), t, report);
    EXPECT_TRUE(t.sectors.empty());
    EXPECT_TRUE(report.notes.empty());
}

TEST(Layout, AnEndlessTrackStopsAtFourRevolutions)
{
    const size_t revolution = cellsPerRevolution(250, 300);
    const Track t = trackOf(60, 7);
    Report report;
    const std::vector<TrackByte> bytes = layTrack(t, revolution, report);
    EXPECT_LE(cellsOfTrack(bytes), 4 * revolution);
    ASSERT_EQ(report.notes.size(), 2u);
    EXPECT_NE(report.notes[1].find("past four revolutions"), std::string::npos);
}

TEST(Decode, OverlappingSectorsStopAtFourTimesTheTrack)
{
    // Forty IDs claiming 16 KiB each, a data mark after each: every one's data runs over the
    // rest, and reading all of them would take 40 times the track.
    d88build::FluxDisk disk;
    d88build::FluxTrack t;
    for (int r = 1; r <= 40; ++r) {
        d88build::FluxSector s;
        s.r = uint8_t(r);
        s.n = 7;
        s.data.assign(16, uint8_t(r));
        t.sectors.push_back(s);
    }
    const std::vector<uint8_t> cells = d88build::fluxCells(disk, t);
    Track got;
    Report report;
    decodeCells(cells, got, report);
    size_t data = 0;
    for (const Sector& s : got.sectors)
        data += s.data.size();
    EXPECT_LE(data, cells.size() / 16 * 4);
    EXPECT_LT(got.sectors.size(), 40u);
    ASSERT_FALSE(report.notes.empty());
    EXPECT_NE(report.notes.back().find("overlapping"), std::string::npos);
}
