// MAME's floptool as an independent reader of the IMD, FDI and HDM files written here: it converts
// them to its raw sector images, whose sectors stand at places their IDs fix, and every sector
// must hold what was written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/formats.h"
#include "tests/formats/floptool_check.h"
#include "tests/formats/flux_expect.h"

TEST(Floptool, ReadsTheSectorsOfTheImdFdiAndHdmFilesWritten)
{
    const std::string floptool = FLOPTOOL_PATH;
    if (floptool.empty())
        GTEST_SKIP() << "MAME's floptool is not installed";
    struct Case {
        const char* format; // ours
        const char* geometry;
        const char* theirs; // floptool's name of the format
        const char* raw;    // floptool's raw sector format of the geometry
    };
    const Case cases[] = {
        {"imd", "2d", "imd", "2d"},        {"imd", "2dd9", "imd", "pc"},
        {"imd", "2hd", "imd", "xdf"},      {"imd", "2hd18", "imd", "pc"},
        {"fdi", "2hd", "pc98_fdi", "xdf"}, {"hdm", "2hd", "pc98", "xdf"},
    };
    testsupport::TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.geometry);
        const d88layout::Format& g = *d88layout::formatNamed(c.geometry);
        const d88formats::Disk disk = fluxexpect::modelOf(g);
        std::vector<uint8_t> file;
        d88formats::Report report;
        ASSERT_TRUE(d88formats::formatNamed(c.format)->write(disk, {}, file, report))
            << report.reason;
        EXPECT_TRUE(report.notes.empty()) << report.notes[0];
        const std::string in = std::string(c.geometry) + "." + c.format;
        const std::string out = std::string(c.geometry) + "." + c.format + "." + c.raw;
        ASSERT_TRUE(d88build::writeFile(work / in, file));
        const testsupport::Result r =
            testsupport::run({floptool, "flopconvert", c.theirs, c.raw, in, out}, work.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        floptoolcheck::expectRaw(testsupport::readFile(work / out), disk, g.geometry);
    }
}

TEST(Floptool, SeesTheDeletedDataCrcErrorsAndMissingDataOfAnImdFile)
{
    const std::string floptool = FLOPTOOL_PATH;
    if (floptool.empty())
        GTEST_SKIP() << "MAME's floptool is not installed";
    // IMD holds no ID CRC error: that sector is left sound.
    d88formats::Disk disk =
        floptoolcheck::markedDisk(fluxexpect::modelOf(*d88layout::formatNamed("2dd9")));
    disk.tracks[1].sectors[3].status = 0x00;
    std::vector<uint8_t> file;
    d88formats::Report report;
    ASSERT_TRUE(d88formats::writeImd(disk, {}, file, report)) << report.reason;
    EXPECT_TRUE(report.notes.empty()) << report.notes[0];
    testsupport::TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "disk.imd", file));
    const testsupport::Result r = testsupport::run(
        {floptool, "flopconvert", "imd", "mfm", "disk.imd", "disk.mfm"}, work.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string image = testsupport::readFile(work / "disk.mfm");
    for (size_t t = 0; t < 3; ++t) {
        const d88formats::Track& track = disk.tracks[t];
        floptoolcheck::expectFields(floptoolcheck::mfmFields(floptoolcheck::mfmImageCells(
                                        image, track.cylinder, track.head)),
                                    track);
    }
}
