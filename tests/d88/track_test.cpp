#include <gtest/gtest.h>

#include <vector>

#include "builder/image_builder.h"
#include "d88/d88file.h"
#include "d88/track.h"
#include "tests/d88/disk.h"

using d88build::Bytes;
using d88build::filledSector;
using d88build::Image;
using d88build::Sector;

namespace {

// Sixteen sectors of 256 bytes, R 1-16, on slot 0, and a track after it on slot 1.
Image twoTracks()
{
    Image image;
    for (int slot = 0; slot < 2; ++slot)
        for (int r = 1; r <= 16; ++r)
            image.tracks[slot].push_back(filledSector(0, slot, r, 1, 256, uint8_t(r)));
    return image;
}

constexpr size_t recordBytes = 16 + 256;
constexpr size_t slot1 = 688 + 16 * recordBytes; // where slot 1's records begin

// Judges slot 0 of `file`, bounded by slot 1 where it is present, else by the file's end.
d88::TrackExtent judge(const Bytes& file, size_t& searched)
{
    Disk disk(file);
    EXPECT_TRUE(disk.reader.selectImage(0));
    const int32_t next = disk.reader.getTrackOffset(1);
    const int64_t bound = next > 0 ? next : int64_t(file.size());
    std::vector<d88::Record> laid(d88::maxRecords);
    bool ended = false;
    const int32_t got = disk.reader.readLaidRecords(0, laid.data(), d88::maxRecords, bound, &ended);
    int32_t within = got;
    while (within > 0 && laid[size_t(within - 1)].dataOffset - 16 >= bound)
        --within;
    searched = d88::searchReach(laid.data(), size_t(got), ended);
    return d88::trackExtent(laid.data(), size_t(within), bound, next > 0 ? bound : -1,
                            int64_t(file.size()));
}

} // namespace

TEST(TrackRecords, EndWhereTheirCountsOrTheRecordsThemselvesSay)
{
    Image agreeing = twoTracks();
    Image oneCount = twoTracks();
    oneCount.tracks[0][5].count = 4;
    Image zeros = twoTracks();
    for (Sector& s : zeros.tracks[0])
        s.count = 0;
    Image swapped = twoTracks();
    for (Sector& s : swapped.tracks[0])
        s.count = 0x1000;
    Image writerCut = twoTracks(); // a writer that said 16 and wrote 1
    writerCut.tracks[0].resize(1);
    writerCut.tracks[0][0].count = 16;
    // Counts of 0, then gap bytes up to the next track.
    Bytes gap = zeros.bytes();
    {
        Image shorter = zeros;
        shorter.tracks[0].resize(12);
        gap = shorter.bytes();
        for (size_t at = 688 + 12 * recordBytes; at < 688 + 16 * recordBytes; ++at)
            gap[at] = 0xE5;
        d88build::putLE32(gap, 32 + 4, uint32_t(688 + 16 * recordBytes));
    }
    // The next track's table entry lost: its records follow on, of another C and H.
    Bytes lost = zeros.bytes();
    d88build::putLE32(lost, 32 + 4, 0);
    // Odd data sizes that every record's count vouches for.
    Image odd = twoTracks();
    odd.tracks[0][3].data.resize(100);
    odd.tracks[0][4].n = 9;
    // Counts of 0, a size code above 8 at record 8.
    Image oddZeros = zeros;
    oddZeros.tracks[0][7].n = 9;
    // The file ends inside record 16's data.
    Image one = twoTracks();
    one.tracks.erase(1);
    Bytes cut = one.bytes();
    cut.resize(cut.size() - 56);

    struct Case {
        const char* what;
        Bytes file;
        size_t records;
        int32_t count;
        d88::TrackEnd end;
        size_t searched;
    } cases[] = {
        {"counts that agree", agreeing.bytes(), 16, 16, d88::TrackEnd::count, 16},
        {"one damaged count of sixteen", oneCount.bytes(), 16, 16, d88::TrackEnd::count, 16},
        {"counts of 0", zeros.bytes(), 16, -1, d88::TrackEnd::bound, 0},
        // The walk given ends one record past the bound; the search would go on.
        {"byte-swapped counts", swapped.bytes(), 16, 0x1000, d88::TrackEnd::bound, 18},
        {"counts of 16 over one record", writerCut.bytes(), 1, 16, d88::TrackEnd::bound, 3},
        {"gap bytes after counts of 0", gap, 12, -1, d88::TrackEnd::implausible, 0},
        {"the next track's entry lost", lost, 16, -1, d88::TrackEnd::implausible, 0},
        {"odd sizes under agreeing counts", odd.bytes(), 16, 16, d88::TrackEnd::count, 16},
        {"a size code above 8 under counts of 0", oddZeros.bytes(), 7, -1,
         d88::TrackEnd::implausible, 0},
        {"data cut short by the end of the file", cut, 16, 16, d88::TrackEnd::count, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t searched = 0;
        const d88::TrackExtent extent = judge(c.file, searched);
        EXPECT_EQ(extent.records, c.records);
        EXPECT_EQ(extent.count, c.count);
        EXPECT_EQ(int(extent.end), int(c.end));
        EXPECT_EQ(extent.countsAgree, c.end == d88::TrackEnd::count);
        EXPECT_EQ(searched, c.searched);
    }
}

TEST(TrackRecords, ASearchExaminesTheRecordsItWalks)
{
    Image image = twoTracks();
    image.tracks[0][2].count = 0; // the search gives up at record 3
    Disk disk(image.bytes());
    ASSERT_TRUE(disk.reader.selectImage(0));
    std::vector<d88::Record> searched(64);
    ASSERT_EQ(disk.reader.readSearchedRecords(0, searched.data(), 64), 2);
    EXPECT_EQ(searched[1].r, 2);
    EXPECT_EQ(disk.reader.readSearchedRecords(1, searched.data(), 64), 16);
    EXPECT_EQ(disk.reader.readSearchedRecords(1, searched.data(), 3), 3);
    // The laid walk passes every count, and stops after the first header at the bound.
    std::vector<d88::Record> laid(64);
    bool ended = false;
    EXPECT_EQ(disk.reader.readLaidRecords(0, laid.data(), 64, int64_t(slot1), &ended), 17);
    EXPECT_FALSE(ended);
    EXPECT_EQ(disk.reader.readLaidRecords(1, laid.data(), 64, INT64_MAX, &ended), 16);
    EXPECT_TRUE(ended);
}
