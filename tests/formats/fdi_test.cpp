#include <gtest/gtest.h>

#include <iterator>

#include "builder/format_images.h"
#include "formats/formats.h"
#include "tests/formats/sector_formats.h"

using d88build::Bytes;
using d88build::regularDisk;
using namespace sectortests;

namespace {

struct Raw {
    d88formats::ReadFunction read;
    d88formats::WriteFunction write;
};

d88formats::Disk readOk(d88formats::ReadFunction read, const Bytes& file,
                        d88formats::Report& report)
{
    d88formats::Disk disk;
    EXPECT_TRUE(read(file.data(), file.size(), {}, disk, report)) << report.reason;
    return disk;
}

TEST(Fdi, ReadsTheBuildersFiles)
{
    struct Case {
        const char* what;
        int cylinders, heads, sectors, n;
        uint32_t fddType;
        uint8_t media;
    } cases[] = {
        {"1.2 MB 2HD", 77, 2, 8, 3, 0x90, 0x20},
        {"1.44 MB", 80, 2, 18, 2, 0x30, 0x20},
        {"640 KB 2DD", 80, 2, 8, 2, 0x10, 0x10},
        {"2D, by its cylinders", 40, 2, 16, 1, 0x10, 0x00},
        {"26-sector 2HD of an unknown type, by its track size", 77, 2, 26, 1, 0x00, 0x20},
        {"one head", 3, 1, 9, 2, 0x10, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = d88build::fdiImage(c.cylinders, c.heads, c.sectors, c.n, c.fddType);
        EXPECT_EQ(d88formats::sniffFdi(file.data(), file.size()), 90);
        d88formats::Report report;
        const d88formats::Disk disk = readOk(d88formats::readFdi, file, report);
        expectDisk(disk, regularDisk(c.cylinders, c.heads, c.sectors, c.n));
        EXPECT_EQ(disk.mediaType, c.media);
        EXPECT_TRUE(report.notes.empty());
    }
}

TEST(Hdm, ReadsTheBuildersFile)
{
    const Bytes file = d88build::hdmImage();
    d88formats::Report report;
    const d88formats::Disk disk = readOk(d88formats::readHdm, file, report);
    expectDisk(disk, regularDisk(77, 2, 8, 3));
    EXPECT_EQ(disk.mediaType, d88formats::media2hd);
    EXPECT_TRUE(report.notes.empty());
}

// FDI holds every geometry of the table of one sector size; HDM 2HD alone.
TEST(Fdi, EveryGeometryOfOneSizeComesBackAsItWent)
{
    for (size_t i = 0; i < d88layout::formatCount; ++i) {
        const d88layout::Format& f = d88layout::formats[i];
        if (f.geometry.fmTrack0N >= 0 || f.geometry.fm)
            continue;
        const struct {
            const char* format;
            Raw raw;
        } targets[] = {{"fdi", {d88formats::readFdi, d88formats::writeFdi}},
                       {"hdm", {d88formats::readHdm, d88formats::writeHdm}}};
        for (const auto& target : targets) {
            if (std::string(target.format) == "hdm" && std::string(f.name) != "2hd")
                continue;
            SCOPED_TRACE(std::string(f.name) + " as " + target.format);
            const d88formats::Disk disk = diskOfGeometry(f);
            Bytes file;
            d88formats::Report written;
            ASSERT_TRUE(target.raw.write(disk, {}, file, written)) << written.reason;
            EXPECT_TRUE(written.notes.empty()) << written.notes.front();
            EXPECT_EQ(file.size(), f.geometry.bytes() + (target.format[0] == 'f' ? 4096 : 0));
            d88formats::Report read;
            const d88formats::Disk back = readOk(target.raw.read, file, read);
            expectSameSectors(disk, back);
            EXPECT_EQ(back.mediaType, disk.mediaType);
        }
    }
}

TEST(Fdi, EverySectorItCannotHoldIsNoted)
{
    d88formats::Disk disk = diskOfGeometry(*d88layout::formatNamed("2hd"));
    disk.tracks.resize(4); // cylinders 0 and 1
    auto& t0 = disk.tracks[0].sectors;
    t0[1].c = 9;              // an ID of another cylinder
    t0[2].status = 0xB0;      // a data CRC error
    t0[3].deletedMark = 0x10; // deleted data
    t0[3].status = 0x10;      //
    t0[4].density = 0x40;     // FM
    t0[5].data.resize(1000);  // short data
    t0.push_back(t0[0]);      // a duplicate, dropped
    t0.erase(t0.begin() + 6); // R 7 missing, written filled
    auto& t1 = disk.tracks[1].sectors;
    t1[0].n = 2; // another size
    d88formats::Track outside;
    outside.cylinder = 1;
    outside.head = 2; // a third head
    outside.sectors.push_back(t1[1]);
    disk.tracks.push_back(outside);
    Bytes file;
    d88formats::Report report;
    ASSERT_TRUE(d88formats::writeFdi(disk, {}, file, report));
    const struct {
        const char* text;
    } expected[] = {
        {"C9 H0 R2 N3 (cylinder 0 head 0): its ID cannot be held; read back as C0 H0 R2 N3"},
        {"C0 H0 R3 N3 (cylinder 0 head 0): status 0xB0 cannot be held"},
        {"C0 H0 R4 N3 (cylinder 0 head 0): status 0x10 and its deleted mark cannot be held"},
        {"C0 H0 R5 N3 (cylinder 0 head 0): FM cannot be held"},
        {"C0 H0 R6 N3 (cylinder 0 head 0): 1000 bytes of data written as 1024, filled with 0xE5"},
        {"C0 H0 R7 N3 (cylinder 0 head 0): missing, written filled with 0xE5"},
        {"C0 H0 R1 N3 (cylinder 0 head 0): dropped, a second R1 on its track"},
        {"C0 H1 R1 N2 (cylinder 0 head 1): its ID cannot be held"},
        {"C0 H1 R2 N3 (cylinder 1 head 2): dropped, outside the image's 2 cylinders and 2 heads"},
    };
    for (const auto& e : expected)
        EXPECT_EQ(notesWith(report, e.text), 1u) << e.text;
    EXPECT_EQ(report.notes.size(), std::size(expected));
    d88formats::Report read;
    const d88formats::Disk back = readOk(d88formats::readFdi, file, read);
    ASSERT_EQ(back.tracks.size(), 4u);
    EXPECT_EQ(back.tracks[0].sectors[6].data, Bytes(1024, 0xE5));
    EXPECT_EQ(back.tracks[0].sectors[5].data[999], disk.tracks[0].sectors[5].data[999]);
    EXPECT_EQ(back.tracks[0].sectors[5].data[1000], 0xE5);
}

TEST(Hdm, OnlyA2hdDiskIsWritten)
{
    const d88formats::Disk disk = diskOfGeometry(*d88layout::formatNamed("2dd9"));
    Bytes file;
    d88formats::Report report;
    EXPECT_FALSE(d88formats::writeHdm(disk, {}, file, report));
    EXPECT_NE(report.reason.find("HDM holds 8 of 1024"), std::string::npos) << report.reason;
    EXPECT_TRUE(file.empty());
}

TEST(Fdi, HostileFilesAreRefusedWithTheirReason)
{
    const Bytes good = d88build::fdiImage(2, 2, 8, 3, 0x90);
    auto with = [&](size_t at, uint32_t v) {
        Bytes b = good;
        for (int i = 0; i < 4; ++i)
            b[at + size_t(i)] = uint8_t(v >> (8 * i));
        return b;
    };
    expectRefused(d88formats::readFdi,
                  {
                      {"too short", Bytes(good.begin(), good.begin() + 31), "too short"},
                      {"no zero first", with(0, 1), "first field"},
                      {"a header past the end", with(8, 0xFFFFFFF0), "header size"},
                      {"a header too small", with(8, 4), "header size"},
                      {"a sector size of 1000", with(16, 1000), "sector size 1000"},
                      {"no sectors", with(20, 0), "geometry"},
                      {"three surfaces", with(24, 3), "geometry"},
                      {"cylinders past the end", with(28, 3), "cut off"},
                      {"cylinders far past the end", with(28, 255), "cut off"},
                      {"sectors cut off", Bytes(good.begin(), good.end() - 1), "cut off"},
                  });
    expectRefused(d88formats::readHdm,
                  {{"one byte short", Bytes(d88build::hdmImage().size() - 1), "not an HDM"}});
}

} // namespace

namespace {

// A media type is read back from what the file holds: FDI's drive type and the cylinders, IMD's
// data rate and the cylinders. Where that gives another, the writer says so.
TEST(SectorFormats, AMediaTypeTheFileCannotHoldIsSaid)
{
    struct Case {
        const char* what;
        d88formats::WriteFunction write;
        const char* geometry;
        uint8_t media;
        size_t notes;
    } cases[] = {
        {"FDI of a 2DD disk", d88formats::writeFdi, "2dd9", 0x10, 0},
        {"FDI of a 1DD disk", d88formats::writeFdi, "2dd9", 0x40, 1},
        {"FDI of a 2D disk called 2DD", d88formats::writeFdi, "2d", 0x10, 1},
        {"IMD of a 2HD disk", d88formats::writeImd, "2hd", 0x20, 0},
        {"IMD of a 1D disk", d88formats::writeImd, "2d", 0x30, 1},
        {"IMD of 2D sectors on a 2HD disk, at 500 kbit/s", d88formats::writeImd, "2d", 0x20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d88formats::Disk disk = diskOfGeometry(*d88layout::formatNamed(c.geometry));
        disk.mediaType = c.media;
        Bytes file;
        d88formats::Report report;
        ASSERT_TRUE(c.write(disk, {}, file, report));
        EXPECT_EQ(notesWith(report, "the media type"), c.notes);
        EXPECT_EQ(report.notes.size(), c.notes);
    }
}

} // namespace
