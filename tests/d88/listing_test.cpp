#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "d88/d88file.h"
#include "tests/d88/disk.h"

using d88::D88File;
using d88build::Bytes;
using d88build::filledSector;
using d88build::Image;
using d88build::Sector;

namespace {

// The listing of `slot` with `capacity`, checked not to write past what it returned.
Bytes list(D88File& reader, int slot, int capacity)
{
    Bytes buffer(size_t(capacity < 0 ? 0 : capacity) + 8, 0xAA);
    int32_t got = reader.readSectorIds(slot, buffer.data(), capacity);
    EXPECT_EQ(got % 4, 0);
    for (size_t i = size_t(got); i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0xAA) << "wrote past the listing at " << i;
    buffer.resize(size_t(got));
    return buffer;
}

Bytes ids(std::vector<std::vector<int>> entries)
{
    Bytes out;
    for (const auto& e : entries)
        for (int v : e)
            out.push_back(uint8_t(v));
    return out;
}

} // namespace

TEST(ReadSectorIds, ListsWholeEntriesAsStored)
{
    Image image;
    for (int r = 1; r <= 16; ++r)
        image.tracks[0].push_back(filledSector(0, 0, r, 1, 256, 0));
    // Out of order, a duplicate, a foreign C and H, a data size other than 128 << N.
    image.tracks[1] = {filledSector(0, 1, 3, 1, 256, 0), filledSector(0, 1, 1, 1, 256, 0),
                       filledSector(0, 1, 1, 1, 256, 0), filledSector(7, 0, 2, 3, 10, 0)};
    Disk disk(image.bytes());
    ASSERT_TRUE(disk.reader.selectImage(0));

    std::vector<std::vector<int>> all;
    for (int r = 1; r <= 16; ++r)
        all.push_back({0, 0, r, 1});
    const Bytes listed = ids(all);
    struct Case {
        const char* what;
        int slot, capacity;
        Bytes expected;
    } cases[] = {
        {"16 records, room for all", 0, 64, listed},
        {"more room than records", 0, 1000, listed},
        {"room for 10", 0, 40, Bytes(listed.begin(), listed.begin() + 40)},
        {"room for one and a half", 0, 6, ids({{0, 0, 1, 1}})},
        {"room for none", 0, 3, {}},
        {"negative capacity", 0, -4, {}},
        {"stored order", 1, 64, ids({{0, 1, 3, 1}, {0, 1, 1, 1}, {0, 1, 1, 1}, {7, 0, 2, 3}})},
        {"absent track", 2, 64, {}},
        {"slot outside the table", 164, 64, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(list(disk.reader, c.slot, c.capacity), c.expected);
    }
}

TEST(ReadSectorIds, EndsByTheRecordCountButPassesACountOfZero)
{
    struct Case {
        const char* what;
        Bytes file;
        size_t entries;
    } cases[] = {
        {"count 0 does not stop it", countedTrack({0, 0, 3, 3}), 3},
        {"each record's own count is tested", countedTrack({9, 2, 9}), 2},
        {"count 1", countedTrack({1, 1, 1}), 1},
        // The track runs on to the end of the file: the listing ends at the first header
        // that cannot be read whole.
        {"counts that never end the track", countedTrack({9, 9, 9}), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk(c.file);
        ASSERT_TRUE(disk.reader.selectImage(0));
        EXPECT_EQ(list(disk.reader, 0, 64).size(), 4 * c.entries);
    }
}

TEST(ReadSectorIds, FindsNothingOutsideTheImageOrWithoutAFile)
{
    Image image;
    image.tracks[0].push_back(filledSector(0, 0, 1, 0, 128, 0));
    image.trackOffsets[5] = 100000;     // past the disk size
    image.trackOffsets[6] = 0x800002B0; // top bit set
    Disk disk(image.bytes());
    ASSERT_TRUE(disk.reader.selectImage(0));
    EXPECT_EQ(list(disk.reader, 0, 64).size(), 4u);
    EXPECT_TRUE(list(disk.reader, 5, 64).empty());
    EXPECT_TRUE(list(disk.reader, 6, 64).empty());
    EXPECT_FALSE(disk.reader.selectImage(1));
    EXPECT_TRUE(list(disk.reader, 0, 64).empty()) << "after a refused selection";

    D88File closed;
    EXPECT_TRUE(list(closed, 0, 64).empty());
}

TEST(ImageFacts, FollowTheSelection)
{
    Image a, b;
    a.name = "DISK A";
    a.mediaType = 0x20;
    b.name = std::string("SIXTEEN BYTES!!!") + "X"; // no zero among 16, a 17th byte after them
    b.mediaType = 0xFF;
    Disk disk(d88build::concat({a.bytes(), b.bytes()}));
    D88File& reader = disk.reader;

    D88File fresh;
    EXPECT_EQ(fresh.getImageCount(), 0);
    EXPECT_EQ(fresh.getImageIndex(), -1);
    EXPECT_STREQ(fresh.getName(), "");
    EXPECT_EQ(fresh.getMediaType(), -1);

    EXPECT_EQ(reader.getImageCount(), 2);
    ASSERT_TRUE(reader.selectImage(1));
    EXPECT_EQ(reader.getImageIndex(), 1);
    EXPECT_STREQ(reader.getName(), "SIXTEEN BYTES!!!");
    EXPECT_EQ(reader.getMediaType(), 0xFF);
    EXPECT_EQ(reader.getImageOffset(), 688);
    EXPECT_EQ(reader.getImageSize(), 688);

    ASSERT_TRUE(reader.selectImage(0));
    EXPECT_EQ(reader.getImageIndex(), 0);
    EXPECT_STREQ(reader.getName(), "DISK A");
    EXPECT_EQ(reader.getMediaType(), 0x20);

    EXPECT_FALSE(reader.selectImage(2));
    EXPECT_EQ(reader.getImageIndex(), -1);
    EXPECT_STREQ(reader.getName(), "");
    EXPECT_EQ(reader.getMediaType(), -1);
    EXPECT_EQ(reader.getImageCount(), 2);

    // Closed, or after an open that failed, no image is selected and none is shown.
    testsupport::TempDir dir;
    for (const std::string& path : {std::string(), dir / "missing.d88"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(reader.open(disk.path().c_str()));
        ASSERT_TRUE(reader.selectImage(1));
        EXPECT_EQ(reader.open(path.empty() ? nullptr : path.c_str()), path.empty());
        EXPECT_EQ(reader.getImageCount(), 0);
        EXPECT_EQ(reader.getImageIndex(), -1);
        EXPECT_EQ(reader.getMediaType(), -1);
        EXPECT_STREQ(reader.getName(), "");
        EXPECT_EQ(reader.getImageOffset(), -1);
        EXPECT_EQ(reader.getImageSize(), 0);
        EXPECT_EQ(reader.getTrackOffset(0), 0);
        EXPECT_FALSE(reader.selectImage(0));
    }
}

TEST(ImageFacts, TrackOffsetsAsStored)
{
    Image image;
    image.trackOffsets[3] = 0xFFFFFFFF;
    image.trackOffsets[4] = 1234;
    Disk disk(image.bytes());
    ASSERT_TRUE(disk.reader.selectImage(0));
    EXPECT_EQ(disk.reader.getTrackOffset(3), -1);
    EXPECT_EQ(disk.reader.getTrackOffset(4), 1234);
    EXPECT_EQ(disk.reader.getTrackOffset(5), 0);
    EXPECT_EQ(disk.reader.getTrackOffset(164), 0);
    EXPECT_FALSE(disk.reader.selectImage(1));
    EXPECT_EQ(disk.reader.getTrackOffset(4), 0) << "no image is selected";
}

TEST(ReadRecords, GivesEveryFieldOfTheRecordsByTheListingsWalk)
{
    Image image;
    image.writeProtect = 0x10;
    Sector fm = filledSector(0, 0, 1, 0, 128, 0);
    fm.density = 0x40;
    Sector deleted = filledSector(0, 0, 2, 1, 100, 0);
    deleted.deletedMark = 0x10;
    deleted.status = 0xB0;
    Sector countZero = filledSector(9, 9, 3, 2, 0, 0);
    countZero.count = 0;
    image.tracks[0] = {fm, deleted, countZero};
    Disk disk(image.bytes());
    ASSERT_TRUE(disk.reader.selectImage(0));
    EXPECT_EQ(disk.reader.getWriteProtect(), 0x10);

    d88::Record records[4];
    ASSERT_EQ(disk.reader.readRecords(0, records, 4), 3);
    const d88::Record& a = records[0];
    EXPECT_EQ((std::vector<int>{a.c, a.h, a.r, a.n, a.count, a.density, a.deletedMark, a.status}),
              (std::vector<int>{0, 0, 1, 0, 3, 0x40, 0, 0}));
    EXPECT_EQ(a.dataSize, 128);
    EXPECT_EQ(a.dataOffset, 688 + 16);
    const d88::Record& b = records[1];
    EXPECT_EQ((std::vector<int>{b.r, b.n, b.deletedMark, b.status, b.dataSize}),
              (std::vector<int>{2, 1, 0x10, 0xB0, 100}));
    EXPECT_EQ(b.dataOffset, 688 + 16 + 128 + 16);
    EXPECT_EQ(records[2].count, 0) << "a count of 0 is listed, as by readSectorIds";
    EXPECT_EQ(records[2].dataSize, 0);

    EXPECT_EQ(disk.reader.readRecords(0, records, 2), 2);
    EXPECT_EQ(disk.reader.readRecords(0, records, 0), 0);
    // Up to the first record whose header begins at the offset given, that one included.
    EXPECT_EQ(disk.reader.readRecords(0, records, 4, 688 + 16 + 128), 2);
    EXPECT_EQ(disk.reader.readRecords(0, records, 4, 688 + 16 + 128 + 1), 3);
    EXPECT_EQ(disk.reader.readRecords(1, records, 4), 0) << "absent track";
    EXPECT_FALSE(disk.reader.selectImage(1));
    EXPECT_EQ(disk.reader.getWriteProtect(), -1);
    EXPECT_EQ(disk.reader.readRecords(0, records, 4), 0);
}
