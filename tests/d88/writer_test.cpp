/*
 * Tests d88::appendImage, which adds the bytes of one ImageOut to the end of a byte vector. One
 * test compares the bytes with offsets worked out by hand, and another reads a chain of three
 * images back through D88File. A third gives images that must be refused with the vector left as
 * it was, and the last compares the result with the bytes of the test image builder. A RecordOut
 * points at its data instead of holding it, so the vectors behind it have to live until
 * appendImage has returned.
 */
#include "d88/writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "d88/d88file.h"
#include "tests/d88/disk.h"

using d88::ImageOut;
using d88::RecordOut;
using Bytes = std::vector<uint8_t>;

namespace {

// Two tracks stored out of slot order, every field set to a value of its own.
ImageOut twoTracks(const Bytes& a, const Bytes& b)
{
    ImageOut image;
    image.nameField[0] = 'D';
    // The last byte of the name field, and below it the last of the header's reserved bytes: they
    // must come out at image bytes 16 and 17 + 8 = 25, so a field one byte short or long shows.
    image.nameField[16] = 0x7E;
    image.reserved[8] = 0x25;
    image.writeProtect = 0x10;
    image.mediaType = 0x20;
    RecordOut first;
    first.c = 1;
    first.h = 0;
    first.r = 7;
    first.n = 0;
    // Not the number of records in either track, and different in its two bytes: 01 02 in the
    // output shows both the byte order and that the count is written as given.
    first.count = 0x0201;
    first.density = 0x40;
    first.deletedMark = 0x10;
    first.status = 0xB0;
    first.reserved[4] = 0x0D;
    first.data = a.data();
    first.dataSize = a.size();
    RecordOut second = first;
    second.r = 8;
    second.data = b.data();
    second.dataSize = b.size();
    // Records are laid in the order of this list, so slot 3's begin at 688 and slot 0's follow
    // them. The slot number only picks the table entry.
    image.tracks.push_back({3, {first, second}});
    image.tracks.push_back({0, {second}});
    image.tracks.push_back({5, {}});
    return image;
}

} // namespace

TEST(Writer, PutsEveryFieldAtItsPlace)
{
    const Bytes a(128, 0xA1), b(3, 0xB2);
    Bytes file = {0xEE}; // what the file holds already stays
    ASSERT_TRUE(d88::appendImage(twoTracks(a, b), file));

    // Offsets written out by hand here, not taken from the format's description.
    const size_t image = 1, track3 = 688, record2 = track3 + 16 + 128, track0 = record2 + 16 + 3;
    // Track 3 takes 144 + 19 bytes, so track 0 begins at 851 and the image ends at 870. All of
    // these count from the image's own start, here byte 1 of the file, and so must the table
    // entries.
    const size_t end = track0 + 16 + 3;
    ASSERT_EQ(file.size(), image + end);
    EXPECT_EQ(file[0], 0xEE);
    const uint8_t* h = file.data() + image;
    EXPECT_EQ(h[0], 'D');
    EXPECT_EQ(h[16], 0x7E);
    EXPECT_EQ(h[25], 0x25);
    EXPECT_EQ(h[26], 0x10);
    EXPECT_EQ(h[27], 0x20);
    EXPECT_EQ(d88::readLE32(h + 28), end);
    EXPECT_EQ(d88::readLE32(h + 32 + 4 * 3), track3);
    EXPECT_EQ(d88::readLE32(h + 32 + 4 * 0), track0);
    EXPECT_EQ(d88::readLE32(h + 32 + 4 * 5), 0u) << "a track of no records is absent";
    const Bytes record = {1, 0, 7, 0, 0x01, 0x02, 0x40, 0x10, 0xB0, 0, 0, 0, 0, 0x0D, 128, 0};
    EXPECT_EQ(Bytes(h + track3, h + track3 + 16), record);
    EXPECT_EQ(Bytes(h + track3 + 16, h + record2), a);
    EXPECT_EQ(h[record2 + 2], 8);
    EXPECT_EQ(h[record2 + 14], 3);
    EXPECT_EQ(Bytes(h + track0 + 16, h + end), b);
}

TEST(Writer, ChainsImagesTheReaderTakes)
{
    const Bytes a(256, 0x11), b(256, 0x22);
    Bytes file;
    ASSERT_TRUE(d88::appendImage(twoTracks(a, b), file));
    ASSERT_TRUE(d88::appendImage(ImageOut(), file));
    // The data changes places, so the sector read from image 2 below cannot be mistaken for image
    // 0's.
    ASSERT_TRUE(d88::appendImage(twoTracks(b, a), file));
    Disk disk(file);
    d88::D88File& reader = disk.reader;
    ASSERT_EQ(reader.getImageCount(), 3);
    ASSERT_TRUE(reader.selectImage(2));
    EXPECT_EQ(reader.getMediaType(), 0x20);
    Bytes got(256);
    // Size code 0 stands for 128 bytes, yet 256 come back: the data size stored in the record
    // decides.
    EXPECT_EQ(reader.readSector(3, 1, 0, 7, 0, got.data(), 256), 256);
    EXPECT_EQ(got, b);
    d88::Record records[2];
    ASSERT_EQ(reader.readRecords(3, records, 2), 2);
    EXPECT_EQ(records[1].r, 8);
    EXPECT_EQ(records[1].status, 0xB0);
    ASSERT_TRUE(reader.selectImage(1));
    EXPECT_EQ(reader.getImageSize(), 688);
}

TEST(Writer, RefusesWhatTheReaderCouldNotTake)
{
    const Bytes big(65536), small(16);
    RecordOut tooLarge;
    tooLarge.data = big.data();
    tooLarge.dataSize = big.size();
    RecordOut noData;
    noData.dataSize = 16;
    ImageOut outside, twice, large, missing;
    // Slots run from 0 to 163. The others name slot 2 twice, even without records, give 65536
    // bytes where the 16-bit size field ends at 65535, and give a size with no data.
    outside.tracks.push_back({164, {}});
    twice.tracks = {{2, {}}, {2, {}}};
    large.tracks.push_back({0, {tooLarge}});
    missing.tracks.push_back({0, {noData}});
    for (const ImageOut* image : {&outside, &twice, &large, &missing}) {
        Bytes file(5, 0x55);
        EXPECT_FALSE(d88::appendImage(*image, file));
        EXPECT_EQ(file, Bytes(5, 0x55)) << "the file as it was";
    }
}

// The test image builder lays its bytes out by its own offsets: where it and the writer agree on
// a well-formed image, neither has a field out of place that the other would hide.
TEST(Writer, AgreesWithTheTestImageBuilder)
{
    d88build::Image marked = d88build::labelledDisk(3, 4, 1);
    marked.name = "MARKED DISK 1234"; // all 16 bytes
    marked.writeProtect = 0x10;
    marked.mediaType = 0x30;
    marked.tracks[1][2].deletedMark = 0x10;
    marked.tracks[1][3].status = 0xB0;
    // 4 with its bytes swapped. It is set before the swap below and moves with its sector to the
    // fourth place.
    marked.tracks[2][0].count = 0x0400;
    std::swap(marked.tracks[2][0], marked.tracks[2][3]);
    d88build::Image sparse;
    // Slot 163 is cylinder 81, head 1. Three bytes under a size code for 512, and none at all on
    // slot 40, make the record's data size field carry the length.
    sparse.tracks[163].push_back(d88build::filledSector(81, 1, 9, 2, 3, 0x77));
    sparse.tracks[40].push_back(d88build::filledSector(20, 0, 1, 0, 0, 0));
    struct Case {
        const char* what;
        d88build::Image image;
    };
    const Case cases[] = {
        {"a 2HD disk, its first track in FM", d88build::commonDisk(77, 2, 8, 3, 0x20, true)},
        {"a disk of one head", d88build::commonDisk(40, 1, 16, 1, 0x00)},
        {"every header byte set", marked},
        {"tracks far apart, short and empty data", sparse},
        {"no tracks", d88build::Image()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageOut out;
        for (size_t i = 0; i < c.image.name.size() && i < sizeof out.nameField; ++i)
            out.nameField[i] = uint8_t(c.image.name[i]);
        out.writeProtect = c.image.writeProtect;
        out.mediaType = c.image.mediaType;
        for (const auto& [slot, sectors] : c.image.tracks) {
            d88::TrackOut& track = out.tracks.emplace_back();
            track.slot = slot;
            for (const d88build::Sector& s : sectors) {
                RecordOut& record = track.records.emplace_back();
                record.c = s.c;
                record.h = s.h;
                record.r = s.r;
                record.n = s.n;
                // A sector without a count of its own gets the number of sectors on its track, so
                // the expected bytes need the same rule here.
                record.count = s.count ? *s.count : uint16_t(sectors.size());
                record.density = s.density;
                record.deletedMark = s.deletedMark;
                record.status = s.status;
                record.data = s.data.data();
                record.dataSize = s.data.size();
            }
        }
        Bytes written;
        ASSERT_TRUE(d88::appendImage(out, written));
        EXPECT_EQ(written, c.image.bytes());
    }
}
