#include <gtest/gtest.h>

#include "builder/format_images.h"
#include "formats/formats.h"
#include "tests/formats/sector_formats.h"

using d88build::Bytes;
using d88build::FormatDisk;
using d88build::FormatTrack;
using d88build::markedSector;
using d88build::regularDisk;
using namespace sectortests;

namespace {

using Writer = Bytes (*)(const FormatDisk&, uint8_t);

const struct {
    const char* name;
    Writer write;
} versions[] = {{"r0", d88build::nfdR0Image}, {"r1", d88build::nfdR1Image}};

d88formats::Disk readOk(const Bytes& file, d88formats::Report& report)
{
    d88formats::Disk disk;
    EXPECT_TRUE(d88formats::readNfd(file.data(), file.size(), {}, disk, report)) << report.reason;
    return disk;
}

// The PC-98's copy-protection tricks, as far as a read by the BIOS records them: an ID twice,
// IDs of another cylinder and head, every status, deleted data, FM among MFM, mixed sizes and a
// sector of N 7.
FormatTrack protectedTrack()
{
    FormatTrack t;
    t.cylinder = 3;
    t.head = 1;
    t.sectors = {markedSector(3, 1, 1, 3), markedSector(3, 1, 1, 3), markedSector(40, 0, 2, 3),
                 markedSector(3, 1, 3, 3), markedSector(3, 1, 4, 3), markedSector(3, 1, 5, 3),
                 markedSector(3, 1, 6, 3), markedSector(3, 1, 7, 0), markedSector(3, 1, 8, 3),
                 markedSector(3, 1, 9, 3), markedSector(3, 1, 10, 7)};
    t.sectors[1].data[5] ^= 0x5A;
    t.sectors[3].status = 0xB0;
    t.sectors[4].deleted = true;
    t.sectors[5].deleted = true;
    t.sectors[5].status = 0xB0;
    t.sectors[6].status = 0xA0;
    t.sectors[7].fm = true;
    t.sectors[8].status = 0xE0;
    t.sectors[9].status = 0xF0;
    return t;
}

TEST(Nfd, ReadsTheBuildersR0AndR1)
{
    FormatDisk copyProtected = regularDisk(4, 2, 8, 3);
    copyProtected.tracks[7] = protectedTrack();
    copyProtected.comment = "a game disk";
    struct Case {
        const char* what;
        FormatDisk disk;
        uint8_t pda, media;
    } cases[] = {
        {"2HD", regularDisk(3, 2, 8, 3), 0x90, 0x20},
        {"2DD", regularDisk(44, 2, 8, 2), 0x10, 0x10},
        {"1.44 MB", regularDisk(2, 2, 18, 2), 0x30, 0x20},
        {"26 sectors of 256 bytes", regularDisk(2, 2, 26, 1), 0x90, 0x20},
        {"copy protection", copyProtected, 0x90, 0x20},
        {"2HD of no device type, by its tracks", regularDisk(2, 2, 8, 3), 0x00, 0x20},
        {"2D of no device type, by its tracks", regularDisk(2, 2, 16, 1), 0x00, 0x00},
    };
    for (const auto& v : versions)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ": " + c.what);
            const Bytes file = v.write(c.disk, c.pda);
            EXPECT_EQ(d88formats::sniffNfd(file.data(), file.size()), 100);
            d88formats::Report report;
            const d88formats::Disk disk = readOk(file, report);
            expectDisk(disk, c.disk);
            EXPECT_EQ(disk.mediaType, c.media);
            EXPECT_EQ(disk.comment, c.disk.comment);
            EXPECT_TRUE(report.notes.empty());
        }
}

TEST(Nfd, R1KeepsTheFirstOfAnUnstableSectorsReads)
{
    FormatDisk disk = regularDisk(1, 2, 3, 1);
    disk.tracks[0].sectors[1].copies = 2;
    d88formats::Report report;
    const d88formats::Disk got = readOk(d88build::nfdR1Image(disk, 0x90), report);
    expectDisk(got, disk);
    ASSERT_EQ(report.notes.size(), 1u);
    EXPECT_EQ(report.notes[0], "C0 H0 R2 N1 (cylinder 0 head 0): 2 further reads of its "
                               "unstable data dropped; the first is kept");
}

TEST(Nfd, HostileFilesAreRefusedWithTheirReason)
{
    const FormatDisk disk = regularDisk(1, 2, 2, 1);
    const Bytes r0 = d88build::nfdR0Image(disk, 0x90);
    const Bytes r1 = d88build::nfdR1Image(disk, 0x90);
    auto with = [](Bytes b, size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b[at + size_t(i)] = uint8_t(v >> (8 * i));
        return b;
    };
    auto cut = [](const Bytes& b, size_t size) { return Bytes(b.begin(), b.begin() + long(size)); };
    const size_t r0Table = 0x120 + 163 * 26 * 16;
    const size_t track0 = 0x3C0; // the builder's first r1 track description
    const size_t r1Header = size_t(r1[0x110]) | size_t(r1[0x111]) << 8 | size_t(r1[0x112]) << 16;
    expectRefused(
        d88formats::readNfd,
        {
            {"no signature", with(r0, 13, '2', 1), "not an NFD"},
            {"a header cut off", cut(r0, 0x100), "header is cut off"},
            {"a header size past the end", with(r0, 0x110, 0xFFFFFFFF, 4), "past the end"},
            {"r0: its table cut off", cut(r0, r0Table - 1), "table is cut off"},
            {"r0: data inside the table", with(r0, 0x110, 0x200, 4), "overlaps"},
            {"r0: a size code of 8", with(r0, 0x123, 8, 1), "size code 8"},
            {"r0: data cut off", cut(r0, r0.size() - 1), "cut off"},
            {"r1: a track past the header", with(r1, 0x120, 0x7FFFFFFF, 4), "outside"},
            {"r1: a track at the header's end", with(r1, 0x120, uint32_t(r1Header) - 8, 4),
             "outside"},
            {"r1: sectors past the header", with(r1, track0, 0xFFFF, 2), "past the header"},
            {"r1: special reads", with(r1, track0 + 2, 1, 2), "special-read"},
            {"r1: a size code of 8", with(r1, track0 + 16 + 3, 8, 1), "size code 8"},
            {"r1: retries past the end", with(r1, track0 + 16 + 10, 255, 1), "cut off"},
            {"r1: data cut off", cut(r1, r1.size() - 1), "cut off"},
        });
}

} // namespace
