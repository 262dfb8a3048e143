// HFE: the builder's v1 and v3 files read, every geometry written and read back, the header as
// written, and hostile files refused with a reason.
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

struct Geometry {
    const char* what;
    int cylinders, heads, sectors, n, bitRate, rpm;
    bool fmTrack0;
    uint8_t media;
};

const Geometry geometries[] = {
    {"2D 16 x 256", 40, 2, 16, 1, 250, 300, false, media2d},
    {"2DD 9 x 512", 80, 2, 9, 2, 250, 300, false, media2dd},
    {"2HD 8 x 1024", 77, 2, 8, 3, 500, 360, false, media2hd},
    {"2HD 26 x 256, FM track 0", 77, 2, 26, 1, 500, 360, true, media2hd},
};

bool read(const d88build::Bytes& file, Disk& disk, Report& report)
{
    return readHfe(file.data(), file.size(), ReadOptions{}, disk, report);
}

unsigned le16(const std::vector<uint8_t>& b, size_t at)
{
    return unsigned(b[at]) | unsigned(b[at + 1]) << 8;
}

} // namespace

TEST(Hfe, ReadsTheBuildersFiles)
{
    for (const Geometry& g : geometries)
        for (bool v3 : {false, true}) {
            SCOPED_TRACE(std::string(g.what) + (v3 ? ", v3" : ", v1"));
            d88build::FluxDisk flux = d88build::fluxDisk(g.cylinders, g.heads, g.sectors, g.n,
                                                         g.bitRate, g.rpm, g.fmTrack0);
            flux.writeProtect = true;
            const d88build::Bytes file = v3 ? d88build::hfeV3(flux) : d88build::hfeV1(flux);
            EXPECT_EQ(sniffHfe(file.data(), file.size()), 100);
            Disk disk;
            Report report;
            ASSERT_TRUE(read(file, disk, report)) << report.reason;
            EXPECT_TRUE(report.notes.empty());
            EXPECT_EQ(disk.mediaType, g.media);
            EXPECT_TRUE(disk.writeProtect);
            fluxexpect::expectDisk(disk, flux);
        }
}

TEST(Hfe, ReadsCopyProtection)
{
    d88build::FluxDisk flux = d88build::fluxDisk(2, 2, 8, 3, 500, 300);
    flux.tracks[2] = fluxexpect::protectedTrack(1, 0, true);
    for (bool v3 : {false, true}) {
        SCOPED_TRACE(v3 ? "v3" : "v1");
        const d88build::Bytes file = v3 ? d88build::hfeV3(flux) : d88build::hfeV1(flux);
        Disk disk;
        Report report;
        ASSERT_TRUE(read(file, disk, report)) << report.reason;
        EXPECT_TRUE(report.notes.empty());
        fluxexpect::expectDisk(disk, flux);
    }
}

TEST(Hfe, EveryGeometryComesBack)
{
    for (size_t i = 0; i < d88layout::formatCount; ++i) {
        const d88layout::Format& f = d88layout::formats[i];
        SCOPED_TRACE(f.name);
        Disk disk = fluxexpect::modelOf(f);
        disk.writeProtect = i % 2 == 1;
        std::vector<uint8_t> file;
        Report report;
        ASSERT_TRUE(writeHfe(disk, WriteOptions{}, file, report)) << report.reason;
        EXPECT_TRUE(report.notes.empty()) << report.notes[0];
        Disk back;
        ASSERT_TRUE(readHfe(file.data(), file.size(), ReadOptions{}, back, report))
            << report.reason;
        EXPECT_TRUE(report.notes.empty());
        EXPECT_EQ(back.mediaType, disk.mediaType);
        EXPECT_EQ(back.writeProtect, disk.writeProtect);
        fluxexpect::expectSameSectors(back, disk);
    }
}

TEST(Hfe, CopyProtectionComesBack)
{
    Disk disk = fluxexpect::modelOf(*d88layout::formatNamed("2hd"));
    disk.tracks.resize(4);
    disk.tracks[1] = fluxexpect::modelTrackOf(fluxexpect::protectedTrack(0, 1, false));
    // A sector of 8192 bytes fills a track alone.
    d88build::FluxTrack large;
    large.cylinder = 1;
    large.head = 0;
    large.sectors.push_back(fluxexpect::protectedTrack(1, 0, true).sectors.back());
    disk.tracks[2] = fluxexpect::modelTrackOf(large);
    std::vector<uint8_t> file;
    Report report;
    ASSERT_TRUE(writeHfe(disk, WriteOptions{}, file, report)) << report.reason;
    EXPECT_TRUE(report.notes.empty());
    Disk back;
    ASSERT_TRUE(readHfe(file.data(), file.size(), ReadOptions{}, back, report));
    fluxexpect::expectSameSectors(back, disk);
}

TEST(Hfe, HeaderAsWritten)
{
    struct Case {
        const char* format;
        WriteOptions options;
        unsigned bitRate, rpm;
        uint8_t encoding, interfaceMode, singleStep, alt0, alt0Encoding, alt1;
    };
    const Case cases[] = {
        {"2d", {}, 250, 300, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF},
        {"2d", {7, 0}, 250, 300, 0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFF},
        {"2dd9", {}, 250, 300, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
        {"2dd9", {-1, 1}, 250, 300, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF},
        {"2hd", {}, 500, 360, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
        {"2hd18", {}, 500, 300, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
        {"2hd26", {}, 500, 360, 0x00, 0x01, 0xFF, 0x00, 0x02, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const d88layout::Format& f = *d88layout::formatNamed(c.format);
        Disk disk = fluxexpect::modelOf(f);
        std::vector<uint8_t> file;
        Report report;
        ASSERT_TRUE(writeHfe(disk, c.options, file, report));
        ASSERT_GE(file.size(), 1024u);
        EXPECT_EQ(std::memcmp(file.data(), "HXCPICFE", 8), 0);
        EXPECT_EQ(file[8], 0);
        EXPECT_EQ(file[9], f.geometry.cylinders);
        EXPECT_EQ(file[10], 2);
        EXPECT_EQ(file[11], c.encoding);
        EXPECT_EQ(le16(file, 12), c.bitRate);
        EXPECT_EQ(le16(file, 14), c.rpm);
        EXPECT_EQ(file[16], c.interfaceMode);
        EXPECT_EQ(le16(file, 18), 1u);
        EXPECT_EQ(file[20], 0xFF);
        EXPECT_EQ(file[21], c.singleStep);
        EXPECT_EQ(file[22], c.alt0);
        EXPECT_EQ(file[23], c.alt0Encoding);
        EXPECT_EQ(file[24], c.alt1);
        // Each track a revolution of cells, both sides: twice the bit rate over the turn.
        const unsigned sideBytes = c.bitRate * 1000 * 2 * 60 / c.rpm / 8;
        EXPECT_NEAR(double(le16(file, 512 + 4 * 5 + 2)), 2.0 * sideBytes, 8.0);
    }
}

TEST(Hfe, SaysWhatItCannotHold)
{
    Disk disk = fluxexpect::modelOf(*d88layout::formatNamed("2dd9"));
    disk.tracks.resize(2);
    disk.tracks[1].sectors[3].status = statusNoAddress;
    std::memcpy(disk.nameField, "GAME", 4);
    std::vector<uint8_t> file;
    Report report;
    // The name is said by writeDisk, as for every format that holds none.
    ASSERT_TRUE(d88formats::writeDisk(*d88formats::formatNamed("hfe"), disk, WriteOptions{}, file,
                                      report));
    ASSERT_EQ(report.notes.size(), 2u);
    EXPECT_NE(report.notes[0].find("C0 H1 R4 N2 (cylinder 0 head 1)"), std::string::npos);
    EXPECT_EQ(report.notes[1], "the name \"GAME\" is not kept: HFE holds none");
}

TEST(Hfe, HostileFilesAreRefusedWithAReason)
{
    const d88build::Bytes good = d88build::hfeV1(d88build::fluxDisk(2, 2, 9, 2, 250, 300));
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
        {"not HFE", d88build::Bytes(600, 0), "signature"},
        {"header cut short", d88build::Bytes(good.begin(), good.begin() + 20), "cut short"},
        {"no tracks", with(9, {0}), "no tracks"},
        {"three sides", with(10, {3}), "3 sides"},
        {"track list past the end", with(18, {0xFF, 0x7F}), "track list"},
        {"more tracks than the list holds", with(9, {255}), "past the end"},
        {"track offset past the end", with(512, {0xFF, 0xFF}), "past the end"},
        {"huge track length", with(514, {0xFF, 0xFF}), "past the end"},
        {"file cut inside a track", d88build::Bytes(good.begin(), good.end() - 700),
         "past the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk;
        Report report;
        EXPECT_FALSE(read(c.bytes, disk, report));
        EXPECT_NE(report.reason.find(c.reason), std::string::npos) << report.reason;
    }
}

TEST(Hfe, FloptoolReadsTheSectorsWritten)
{
    const std::string floptool = FLOPTOOL_PATH;
    if (floptool.empty())
        GTEST_SKIP() << "MAME's floptool is not installed";
    // floptool refuses HFE files of 40 cylinders, so 2D is checked through DMK alone; and it
    // takes over a minute to find the sectors of a 360 rpm 2HD HFE (its DMK it reads at once),
    // so those are checked through DMK too.
    struct Case {
        const char* format;
        const char* raw; // floptool's raw sector format of its geometry
    };
    const Case cases[] = {{"2dd9", "pc"}, {"2hd18", "pc"}};
    testsupport::TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const d88layout::Format& f = *d88layout::formatNamed(c.format);
        const Disk disk = fluxexpect::modelOf(f);
        std::vector<uint8_t> file;
        Report report;
        ASSERT_TRUE(writeHfe(disk, WriteOptions{}, file, report));
        const std::string in = std::string(c.format) + ".hfe";
        const std::string out = std::string(c.format) + "." + c.raw;
        ASSERT_TRUE(d88build::writeFile(work / in, file));
        const testsupport::Result r =
            testsupport::run({floptool, "flopconvert", "hfe", c.raw, in, out}, work.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        floptoolcheck::expectRaw(testsupport::readFile(work / out), disk, f.geometry);
    }
}

TEST(Hfe, FloptoolSeesTheMarksAndCrcErrors)
{
    const std::string floptool = FLOPTOOL_PATH;
    if (floptool.empty())
        GTEST_SKIP() << "MAME's floptool is not installed";
    const Disk disk =
        floptoolcheck::markedDisk(fluxexpect::modelOf(*d88layout::formatNamed("2dd9")));
    std::vector<uint8_t> file;
    Report report;
    ASSERT_TRUE(writeHfe(disk, WriteOptions{}, file, report));
    testsupport::TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "disk.hfe", file));
    const testsupport::Result r = testsupport::run(
        {floptool, "flopconvert", "hfe", "mfm", "disk.hfe", "disk.mfm"}, work.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string image = testsupport::readFile(work / "disk.mfm");
    for (size_t t = 0; t < 3; ++t) {
        const Track& track = disk.tracks[t];
        floptoolcheck::expectFields(floptoolcheck::mfmFields(floptoolcheck::mfmImageCells(
                                        image, track.cylinder, track.head)),
                                    track);
    }
}
