// DMK: the builder's files read, every geometry written and read back, the header as written,
// and hostile files refused with a reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "builder/flux_images.h"
#include "formats/formats.h"
#include "layout/formats.h"
#include "tests/formats/floptool_check.h"
#include "tests/formats/flux_expect.h"
#include "tests/support/run.h"

using namespace d88formats;

namespace {

bool read(const d88build::Bytes& file, Disk& disk, Report& report)
{
    return readDmk(file.data(), file.size(), ReadOptions{}, disk, report);
}

unsigned le16(const std::vector<uint8_t>& b, size_t at)
{
    return unsigned(b[at]) | unsigned(b[at + 1]) << 8;
}

} // namespace

TEST(Dmk, ReadsTheBuildersFiles)
{
    struct Case {
        const char* what;
        int cylinders, heads, sectors, n, bitRate, rpm;
        bool fmTrack0;
        uint8_t media;
    };
    const Case cases[] = {
        {"2D 16 x 256", 40, 2, 16, 1, 250, 300, false, media2d},
        {"2DD 9 x 512", 80, 2, 9, 2, 250, 300, false, media2dd},
        {"2HD 8 x 1024", 77, 2, 8, 3, 500, 360, false, media2hd},
        {"2HD 26 x 256, FM track 0", 77, 2, 26, 1, 500, 360, true, media2hd},
        {"1D, one side", 40, 1, 16, 1, 250, 300, false, media1d},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d88build::FluxDisk flux =
            d88build::fluxDisk(c.cylinders, c.heads, c.sectors, c.n, c.bitRate, c.rpm, c.fmTrack0);
        flux.writeProtect = true;
        const d88build::Bytes file = d88build::dmk(flux);
        EXPECT_GE(sniffDmk(file.data(), file.size()), 50);
        Disk disk;
        Report report;
        ASSERT_TRUE(read(file, disk, report)) << report.reason;
        EXPECT_TRUE(report.notes.empty());
        EXPECT_EQ(disk.mediaType, c.media);
        EXPECT_TRUE(disk.writeProtect);
        fluxexpect::expectDisk(disk, flux);
    }
}

TEST(Dmk, ReadsCopyProtection)
{
    d88build::FluxDisk flux = d88build::fluxDisk(2, 2, 8, 3, 500, 300);
    flux.tracks[2] = fluxexpect::protectedTrack(1, 0, true);
    const d88build::Bytes file = d88build::dmk(flux);
    Disk disk;
    Report report;
    ASSERT_TRUE(read(file, disk, report)) << report.reason;
    EXPECT_TRUE(report.notes.empty());
    fluxexpect::expectDisk(disk, flux);
}

TEST(Dmk, EveryGeometryComesBack)
{
    for (size_t i = 0; i < d88layout::formatCount; ++i) {
        const d88layout::Format& f = d88layout::formats[i];
        SCOPED_TRACE(f.name);
        Disk disk = fluxexpect::modelOf(f);
        disk.writeProtect = i % 2 == 0;
        std::vector<uint8_t> file;
        Report report;
        ASSERT_TRUE(writeDmk(disk, WriteOptions{}, file, report)) << report.reason;
        EXPECT_TRUE(report.notes.empty());
        EXPECT_GE(sniffDmk(file.data(), file.size()), 50);
        Disk back;
        ASSERT_TRUE(readDmk(file.data(), file.size(), ReadOptions{}, back, report))
            << report.reason;
        EXPECT_TRUE(report.notes.empty());
        EXPECT_EQ(back.mediaType, disk.mediaType);
        EXPECT_EQ(back.writeProtect, disk.writeProtect);
        fluxexpect::expectSameSectors(back, disk);
    }
}

TEST(Dmk, CopyProtectionComesBack)
{
    Disk disk = fluxexpect::modelOf(*d88layout::formatNamed("2hd"));
    disk.tracks.resize(4);
    disk.tracks[1] = fluxexpect::modelTrackOf(fluxexpect::protectedTrack(0, 1, false));
    d88build::FluxTrack large;
    large.cylinder = 1;
    large.head = 0;
    large.sectors.push_back(fluxexpect::protectedTrack(1, 0, true).sectors.back());
    disk.tracks[2] = fluxexpect::modelTrackOf(large);
    std::vector<uint8_t> file;
    Report report;
    ASSERT_TRUE(writeDmk(disk, WriteOptions{}, file, report)) << report.reason;
    EXPECT_TRUE(report.notes.empty());
    Disk back;
    ASSERT_TRUE(readDmk(file.data(), file.size(), ReadOptions{}, back, report));
    fluxexpect::expectSameSectors(back, disk);
}

TEST(Dmk, HeaderAndTracksAsWritten)
{
    struct Case {
        const char* what;
        bool allFm;
        int heads;
        uint8_t flags;
        unsigned trackLength;
        unsigned firstPointer; // the first ID's, with its density bit
    };
    // A 2D revolution holds 6250 MFM bytes; its first ID stands after gap 4a, the sync and the
    // index mark, gap 1 and a sync and three A1: 80 + 12 + 4 + 50 + 12 + 3 = 161 bytes in.
    const Case cases[] = {
        {"MFM, two sides", false, 2, 0x00, 128 + 6250, 0x8000 | (128 + 161)},
        {"MFM, one side", false, 1, 0x10, 128 + 6250, 0x8000 | (128 + 161)},
        // FM bytes once: 40 + 6 + 1 + 26 + 6 bytes before the ID mark.
        {"FM only, single density", true, 2, 0x40, 128 + 6250, 128 + 79},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk = fluxexpect::modelOf(*d88layout::formatNamed("2d"));
        if (c.heads == 1) {
            std::vector<Track> kept;
            for (const Track& t : disk.tracks)
                if (t.head == 0)
                    kept.push_back(t);
            disk.tracks = kept;
        }
        if (c.allFm)
            for (Track& t : disk.tracks)
                for (Sector& s : t.sectors) {
                    s.density = 0x40;
                    s.n = 0;
                    s.data.resize(128);
                }
        std::vector<uint8_t> file;
        Report report;
        ASSERT_TRUE(writeDmk(disk, WriteOptions{}, file, report));
        EXPECT_TRUE(report.notes.empty());
        ASSERT_GE(file.size(), 16u + 128u);
        EXPECT_EQ(file[0], 0x00);
        EXPECT_EQ(file[1], 40);
        EXPECT_EQ(le16(file, 2), c.trackLength);
        EXPECT_EQ(file[4], c.flags);
        EXPECT_EQ(file.size(), 16u + 40u * unsigned(c.heads) * c.trackLength);
        EXPECT_EQ(le16(file, 16), c.firstPointer);
        EXPECT_EQ(file[16 + (c.firstPointer & 0x3FFF)], 0xFE);
        Disk back;
        ASSERT_TRUE(read(file, back, report));
        fluxexpect::expectSameSectors(back, disk);
    }
}

TEST(Dmk, SaysWhatItCannotHold)
{
    Disk disk = fluxexpect::modelOf(*d88layout::formatNamed("2dd9"));
    disk.tracks.resize(2);
    disk.tracks[1].sectors[3].status = statusNoAddress;
    disk.tracks[1].sectors[4].status = 0xC0;
    std::vector<uint8_t> file;
    Report report;
    ASSERT_TRUE(writeDmk(disk, WriteOptions{}, file, report));
    ASSERT_EQ(report.notes.size(), 2u);
    EXPECT_NE(report.notes[0].find("C0 H1 R4 N2"), std::string::npos);
    EXPECT_NE(report.notes[1].find("C0 H1 R5 N2"), std::string::npos);
}

TEST(Dmk, HostileFilesAreRefusedWithAReason)
{
    const d88build::Bytes good = d88build::dmk(d88build::fluxDisk(2, 2, 9, 2, 250, 300));
    struct Case {
        const char* what;
        d88build::Bytes bytes;
        const char* reason;
    };
    auto with = [&](size_t at, std::vector<uint8_t> values) {
        d88build::Bytes b = good;
        for (size_t i = 0; i < values.size(); ++i)
            b[at + i] = values[i];
        return b;
    };
    const Case cases[] = {
        {"header cut short", d88build::Bytes(good.begin(), good.begin() + 10), "cut short"},
        {"no tracks", with(1, {0}), "no tracks"},
        {"track length within its table", with(2, {0x80, 0x00}), "no room"},
        {"more tracks than the file holds", with(1, {80}), "past the end"},
        {"huge track length", with(2, {0xFF, 0xFF}), "past the end"},
        {"file cut inside a track", d88build::Bytes(good.begin(), good.end() - 1), "past the end"},
        {"a real drive's header", with(12, {0x78, 0x56, 0x34, 0x12}), "real drive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk;
        Report report;
        EXPECT_FALSE(read(c.bytes, disk, report));
        EXPECT_NE(report.reason.find(c.reason), std::string::npos) << report.reason;
    }
}

TEST(Dmk, PointersOffTheTrackAreSaidAndSkipped)
{
    const d88build::FluxDisk flux = d88build::fluxDisk(1, 1, 9, 2, 250, 300);
    struct Case {
        const char* what;
        unsigned pointer;
    };
    const Case cases[] = {
        {"into the pointer table", 0x8000 | 4},
        {"past the track", 0x8000 | 0x3FFF},
        {"at a byte that is not FE", 0x8000 | 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d88build::Bytes file = d88build::dmk(flux);
        file[16] = uint8_t(c.pointer);
        file[17] = uint8_t(c.pointer >> 8);
        Disk disk;
        Report report;
        ASSERT_TRUE(read(file, disk, report)) << report.reason;
        ASSERT_EQ(report.notes.size(), 1u);
        EXPECT_NE(report.notes[0].find("ID pointer 0"), std::string::npos);
        ASSERT_EQ(disk.tracks.size(), 1u);
        EXPECT_EQ(disk.tracks[0].sectors.size(), 8u);
    }
}

TEST(Dmk, FloptoolReadsTheSectorsWritten)
{
    const std::string floptool = FLOPTOOL_PATH;
    if (floptool.empty())
        GTEST_SKIP() << "MAME's floptool is not installed";
    struct Case {
        const char* format;
        const char* raw; // floptool's raw sector format of its geometry
    };
    const Case cases[] = {{"2d", "2d"}, {"2dd9", "pc"}, {"2hd", "xdf"}, {"2hd18", "pc"}};
    testsupport::TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const d88layout::Format& f = *d88layout::formatNamed(c.format);
        const Disk disk = fluxexpect::modelOf(f);
        std::vector<uint8_t> file;
        Report report;
        ASSERT_TRUE(writeDmk(disk, WriteOptions{}, file, report));
        const std::string in = std::string(c.format) + ".dmk";
        const std::string out = std::string(c.format) + "." + c.raw;
        ASSERT_TRUE(d88build::writeFile(work / in, file));
        const testsupport::Result r =
            testsupport::run({floptool, "flopconvert", "dmk", c.raw, in, out}, work.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        floptoolcheck::expectRaw(testsupport::readFile(work / out), disk, f.geometry);
    }
}

TEST(Dmk, FloptoolSeesTheMarksAndCrcErrors)
{
    const std::string floptool = FLOPTOOL_PATH;
    if (floptool.empty())
        GTEST_SKIP() << "MAME's floptool is not installed";
    const Disk disk =
        floptoolcheck::markedDisk(fluxexpect::modelOf(*d88layout::formatNamed("2dd9")));
    std::vector<uint8_t> file;
    Report report;
    ASSERT_TRUE(writeDmk(disk, WriteOptions{}, file, report));
    testsupport::TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "disk.dmk", file));
    const testsupport::Result r = testsupport::run(
        {floptool, "flopconvert", "dmk", "mfm", "disk.dmk", "disk.mfm"}, work.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string image = testsupport::readFile(work / "disk.mfm");
    for (size_t t = 0; t < 3; ++t) {
        const Track& track = disk.tracks[t];
        floptoolcheck::expectFields(floptoolcheck::mfmFields(floptoolcheck::mfmImageCells(
                                        image, track.cylinder, track.head)),
                                    track);
    }
}
