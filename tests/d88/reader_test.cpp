#include "d88/d88file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "tests/d88/disk.h"
#include "tests/support/run.h"

using d88::D88File;
using d88build::Bytes;
using d88build::filledSector;
using d88build::Image;
using d88build::labelledData;
using d88build::labelledSector;
using d88build::Sector;

namespace {

// Counts the images that open found: those that selectImage accepts.
int countImages(D88File& reader)
{
    int count = 0;
    while (count <= d88::maxImages && reader.selectImage(count))
        ++count;
    return count;
}

Bytes read(D88File& reader, int track, int c, int h, int r, int n, int capacity)
{
    Bytes buffer(size_t(capacity) + 1, 0xAA);
    int32_t got = reader.readSector(track, c, h, r, n, buffer.data(), capacity);
    EXPECT_EQ(buffer[size_t(capacity)], 0xAA) << "wrote past the capacity";
    buffer.resize(size_t(got));
    return buffer;
}

} // namespace

TEST(LittleEndian, AssemblesUnsignedValuesWhateverTheHighBits)
{
    const uint8_t bytes[] = {0x34, 0x12, 0xFF, 0x80};
    EXPECT_EQ(d88::readLE16(bytes), 0x1234u);
    EXPECT_EQ(d88::readLE16(bytes + 2), 0x80FFu);
    EXPECT_EQ(d88::readLE32(bytes), 0x80FF1234u);
}

TEST(Open, FindsTheImagesChainedInTheFile)
{
    Bytes one = d88build::fiveSectorDisk(2).bytes();
    Bytes empty = Image().bytes();
    Image selfChained;
    selfChained.diskSize = 0;
    Image trailingByte;
    trailingByte.diskSize = 687; // the next header would start one byte before the end

    std::vector<Bytes> sixtyFive(65, empty);
    struct Case {
        const char* what;
        Bytes file;
        int images;
    } cases[] = {
        {"empty file", {}, 0},
        {"a header one byte short", Bytes(687, 0), 0},
        {"a header alone", empty, 1},
        {"two images", d88build::concat({one, empty}), 2},
        {"second header cut short", d88build::concat({one, Bytes(687, 0)}), 1},
        {"disk size 0 chains to itself", selfChained.bytes(), 64},
        {"65 images", d88build::concat(sixtyFive), 64},
        {"disk size one short of the file", d88build::concat({trailingByte.bytes(), {0}}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk(c.file);
        EXPECT_EQ(countImages(disk.reader), c.images);
        D88File held;
        ASSERT_TRUE(held.openMemory(c.file.data(), int64_t(c.file.size())));
        EXPECT_EQ(countImages(held), c.images) << "held in memory";
    }
}

TEST(Open, InMemoryReadsAsTheFileDoesAndStaysOpenPastAWindowOfItsOwn)
{
    Bytes file = d88build::concat({d88build::fiveSectorDisk(3).bytes(), Image().bytes()});
    D88File held;
    ASSERT_TRUE(held.openMemory(file.data(), int64_t(file.size())));
    EXPECT_TRUE(held.isOpen());
    EXPECT_EQ(held.getFileSize(), int64_t(file.size()));
    EXPECT_EQ(held.getImageCount(), 2);
    ASSERT_TRUE(held.selectImage(0));
    EXPECT_EQ(read(held, 2, 1, 0, 1, 3, 1024), labelledData(2, 1, 0, 1, 3));

    // A caller's own window over part of it, once dropped, leaves the disk held as it was.
    held.readFrom(file.data(), 100);
    EXPECT_TRUE(read(held, 2, 1, 0, 1, 3, 1024).empty());
    held.readFrom(nullptr, 0);
    EXPECT_EQ(read(held, 2, 1, 0, 1, 3, 1024), labelledData(2, 1, 0, 1, 3));
    EXPECT_FALSE(held.isOpenFile(testsupport::TempDir().path().c_str())) << "held bytes are no file";

    EXPECT_FALSE(held.openMemory(nullptr, 10));
    EXPECT_FALSE(held.isOpen());
    EXPECT_TRUE(held.openMemory(nullptr, 0));
    EXPECT_EQ(held.getImageCount(), 0);
    EXPECT_FALSE(held.selectImage(0));
}

TEST(Open, RefusesWhatCannotBeReadByOffset)
{
    testsupport::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    const int pipeFd = ::open((dir / "pipe").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(pipeFd, 0);
    struct Case {
        const char* what;
        std::string path;
        int error;
    } cases[] = {
        {"missing", dir / "missing", ENOENT},
        {"a directory", dir.path(), EISDIR},
        {"a pipe", dir / "pipe", ESPIPE},
    };
    D88File reader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_FALSE(reader.open(c.path.c_str()));
        EXPECT_EQ(errno, c.error);
        EXPECT_FALSE(reader.selectImage(0));
    }
    close(pipeFd);
}

TEST(Open, TellsAReadErrorFromTheEndOfTheFile)
{
    D88File reader;
    ASSERT_TRUE(reader.open("/proc/self/mem"));
    if (reader.getReadError() == 0)
        GTEST_SKIP() << "/proc/self/mem gives no read error here";
    EXPECT_EQ(reader.getReadError(), EIO);
    EXPECT_EQ(reader.getImageCount(), 0);

    Disk disk(d88build::fiveSectorDisk(3).bytes());
    ASSERT_TRUE(reader.open(disk.path().c_str()));
    EXPECT_EQ(reader.getReadError(), 0) << "open clears it";
    ASSERT_TRUE(reader.selectImage(0));
    EXPECT_EQ(read(reader, 2, 1, 0, 1, 3, 1024), labelledData(2, 1, 0, 1, 3));
    EXPECT_EQ(reader.getReadError(), 0);
}

TEST(Open, WithAPathReplacesTheOpenFileAndItsSelection)
{
    Disk first(d88build::fiveSectorDisk(3).bytes());
    ASSERT_TRUE(first.reader.selectImage(0));
    ASSERT_EQ(read(first.reader, 2, 1, 0, 1, 3, 1024), labelledData(2, 1, 0, 1, 3));

    Image other;
    other.tracks[2].push_back(filledSector(1, 0, 1, 3, 1024, 0x55));
    testsupport::TempDir dir;
    ASSERT_TRUE(d88build::writeFile(dir / "other.d88", other.bytes()));
    ASSERT_TRUE(first.reader.open((dir / "other.d88").c_str()));
    EXPECT_TRUE(read(first.reader, 2, 1, 0, 1, 3, 1024).empty()) << "kept the old selection";
    ASSERT_TRUE(first.reader.selectImage(0));
    EXPECT_EQ(read(first.reader, 2, 1, 0, 1, 3, 1024), Bytes(1024, 0x55));

    EXPECT_TRUE(first.reader.open(nullptr));
    EXPECT_FALSE(first.reader.selectImage(0));
    EXPECT_TRUE(read(first.reader, 2, 1, 0, 1, 3, 1024).empty());

    // Closed in between, the old selection is not applied to the next file either.
    ASSERT_TRUE(first.reader.open(first.path().c_str()));
    EXPECT_TRUE(read(first.reader, 2, 1, 0, 1, 3, 1024).empty()) << "kept the old selection";
}

TEST(SelectImage, LoadsTheChosenHeaderAndResetsOnARefusal)
{
    Image a, b;
    a.tracks[0].push_back(filledSector(0, 0, 1, 1, 256, 0xA0));
    b.tracks[0].push_back(filledSector(0, 0, 1, 1, 256, 0xB0));
    Disk disk(d88build::concat({a.bytes(), b.bytes()}));

    ASSERT_TRUE(disk.reader.selectImage(1));
    EXPECT_EQ(read(disk.reader, 0, 0, 0, 1, 1, 256), Bytes(256, 0xB0));
    ASSERT_TRUE(disk.reader.selectImage(0));
    EXPECT_EQ(read(disk.reader, 0, 0, 0, 1, 1, 256), Bytes(256, 0xA0));

    for (int index : {2, -1}) {
        SCOPED_TRACE(index);
        ASSERT_TRUE(disk.reader.selectImage(0));
        EXPECT_FALSE(disk.reader.selectImage(index));
        EXPECT_TRUE(read(disk.reader, 0, 0, 0, 1, 1, 256).empty());
    }
}

TEST(SelectImage, AtAnOffsetTheChainDoesNotReachAndWithADiskSizeGiven)
{
    // The first image's disk size of 100 sends the chain into its own header; the second image
    // stands where its bytes end.
    Image a, b;
    a.tracks[0].push_back(filledSector(0, 0, 1, 1, 256, 0xA0));
    a.diskSize = 100;
    b.tracks[0].push_back(filledSector(0, 0, 1, 1, 256, 0xB0));
    const Bytes first = a.bytes();
    Disk disk(d88build::concat({first, b.bytes()}));
    d88::D88File& reader = disk.reader;

    ASSERT_TRUE(reader.selectImageAt(int32_t(first.size())));
    EXPECT_EQ(reader.getImageIndex(), d88::maxImages) << "not in the chain";
    EXPECT_EQ(reader.getImageOffset(), int32_t(first.size()));
    EXPECT_EQ(read(reader, 0, 0, 0, 1, 1, 256), Bytes(256, 0xB0));

    // By the header's disk size the track lies past the image; by the size given it is read.
    ASSERT_TRUE(reader.selectImageAt(0));
    EXPECT_EQ(reader.getImageIndex(), 0);
    EXPECT_TRUE(read(reader, 0, 0, 0, 1, 1, 256).empty());
    ASSERT_TRUE(reader.selectImageAt(0, int32_t(first.size())));
    EXPECT_EQ(reader.getImageSize(), int32_t(first.size()));
    EXPECT_EQ(read(reader, 0, 0, 0, 1, 1, 256), Bytes(256, 0xA0));

    EXPECT_FALSE(reader.selectImageAt(int32_t(first.size()) + 400)) << "no whole header there";
    EXPECT_EQ(reader.getImageIndex(), -1);
}

TEST(ReadSector, FindsASectorByItsIdAlone)
{
    Image image;
    // Stored out of order, with IDs that do not match their slot, a duplicate R with another N,
    // and a data size other than 128 << N.
    image.tracks[4] = {filledSector(9, 1, 3, 1, 256, 0x03), filledSector(9, 1, 1, 1, 256, 0x01),
                       filledSector(9, 1, 1, 2, 512, 0x21), filledSector(9, 1, 2, 1, 100, 0x02)};
    Disk disk(image.bytes());
    ASSERT_TRUE(disk.reader.selectImage(0));

    struct Case {
        const char* what;
        int c, h, r, n, capacity;
        Bytes expected;
    } cases[] = {
        {"first record", 9, 1, 3, 1, 256, Bytes(256, 0x03)},
        {"later record", 9, 1, 1, 1, 256, Bytes(256, 0x01)},
        {"same R, other N", 9, 1, 1, 2, 1024, Bytes(512, 0x21)},
        {"data size is what counts", 9, 1, 2, 1, 256, Bytes(100, 0x02)},
        {"capacity below the data size", 9, 1, 1, 1, 10, Bytes(10, 0x01)},
        {"capacity 0", 9, 1, 1, 1, 0, {}},
        {"the slot's own C", 4, 1, 1, 1, 256, {}},
        {"no such R", 9, 1, 4, 1, 256, {}},
        {"no such H", 9, 0, 1, 1, 256, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read(disk.reader, 4, c.c, c.h, c.r, c.n, c.capacity), c.expected);
    }
}

TEST(ReadSector, TakesOnlyTracksInsideTheImage)
{
    Image image;
    image.tracks[1].push_back(filledSector(0, 1, 1, 0, 128, 0x11));
    Bytes file = image.bytes();
    const uint32_t diskSize = uint32_t(file.size());
    // A record placed right at the end of the image, reached by an offset equal to the disk size.
    Bytes tail = file;
    Image one;
    one.tracks[0].push_back(filledSector(0, 1, 1, 0, 128, 0x22));
    Bytes oneBytes = one.bytes();
    tail.insert(tail.end(), oneBytes.begin() + 688, oneBytes.end());

    struct Case {
        const char* what;
        int slot;
        uint32_t offset; // written to the slot's entry; 0 leaves it as built
        Bytes expected;
    } cases[] = {
        {"present", 1, 0, Bytes(128, 0x11)},
        {"entry 0", 3, 0, {}},
        {"top bit set", 3, 0x80000000u + 688, {}},
        {"all bits set", 3, 0xFFFFFFFFu, {}},
        {"past the disk size", 3, diskSize + 1, {}},
        {"equal to the disk size", 3, diskSize, Bytes(128, 0x22)},
        {"slot 163", 163, 688, Bytes(128, 0x11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = tail;
        if (c.offset)
            d88build::putLE32(bytes, 32 + 4 * size_t(c.slot), c.offset);
        d88build::putLE32(bytes, 28, diskSize);
        Disk disk(bytes);
        ASSERT_TRUE(disk.reader.selectImage(0));
        EXPECT_EQ(read(disk.reader, c.slot, 0, 1, 1, 0, 128), c.expected);
    }

    Disk disk(file);
    ASSERT_TRUE(disk.reader.selectImage(0));
    for (int slot : {-1, 164, 1 << 30}) {
        SCOPED_TRACE(slot);
        EXPECT_TRUE(read(disk.reader, slot, 0, 1, 1, 0, 128).empty());
    }
}

TEST(ReadSector, EndsTheWalkWhereTheTrackSaysItEnds)
{
    struct Case {
        const char* what;
        Bytes file;
        int r;
        bool found;
    } cases[] = {
        {"within the count", countedTrack({3, 3, 3}), 3, true},
        {"count 1 examines the first record only", countedTrack({1, 1, 1}), 2, false},
        {"count 0 ends the search", countedTrack({3, 0, 3}), 3, false},
        {"count 0 on the sought record", countedTrack({0, 3, 3}), 1, false},
        {"each record's own count is tested", countedTrack({2, 3, 3}), 3, true},
        {"past the count", countedTrack({2, 2, 2}), 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk(c.file);
        ASSERT_TRUE(disk.reader.selectImage(0));
        EXPECT_EQ(read(disk.reader, 0, 0, 0, c.r, 0, 128).size(), c.found ? 128u : 0u);
    }
}

TEST(ReadSector, WalkOfRecordsThatDisagreeOnTheirCountIsBounded)
{
    // The first record says the track holds 2 records and every later one says 1, so no record
    // ever ends the walk by its count.
    Image image;
    for (int i = 0; i < 66000; ++i) {
        Sector s = filledSector(0, 0, 0, 0, 0, 0);
        s.r = uint8_t(i == 65534 ? 1 : i == 65535 ? 2 : 0);
        s.count = uint16_t(i == 0 ? 2 : 1);
        image.tracks[0].push_back(s);
    }
    image.tracks[0][65534].data.assign(4, 0x77);
    image.tracks[0][65535].data.assign(4, 0x78);
    Disk disk(image.bytes());
    ASSERT_TRUE(disk.reader.selectImage(0));
    EXPECT_EQ(read(disk.reader, 0, 0, 0, 1, 0, 4), Bytes(4, 0x77))
        << "the last record a track holds";
    EXPECT_TRUE(read(disk.reader, 0, 0, 0, 2, 0, 4).empty()) << "one past what a track can hold";
    EXPECT_TRUE(read(disk.reader, 0, 0, 0, 9, 0, 4).empty());
}

TEST(ReadSector, CountsOnlyTheBytesTheFileHolds)
{
    Image image;
    image.tracks[0] = {filledSector(0, 0, 1, 3, 1024, 0x01), filledSector(0, 0, 2, 3, 1024, 0x02)};
    Bytes full = image.bytes();
    const size_t second = 688 + 16 + 1024; // header of the second record

    struct Case {
        const char* what;
        size_t length;
        int r;
        size_t expected;
    } cases[] = {
        {"ends inside the data", second + 16 + 300, 2, 300},
        {"ends right after the header", second + 16, 2, 0},
        {"ends inside a header", second + 7, 2, 0},
        {"ends inside a header, sector not found", second + 7, 9, 0},
        {"whole", full.size(), 2, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk(Bytes(full.begin(), full.begin() + long(c.length)));
        ASSERT_TRUE(disk.reader.selectImage(0));
        EXPECT_EQ(read(disk.reader, 0, 0, 0, c.r, 3, 1024).size(), c.expected);
    }
}

TEST(ReadSectors, ReadsWholeStepsAndStopsAtTheFirstGap)
{
    Image image = d88build::fiveSectorDisk(60);
    image.tracks[5].erase(image.tracks[5].begin() + 2); // slot 5 lacks R 3
    Disk disk(image.bytes());
    ASSERT_TRUE(disk.reader.selectImage(0));
    disk.reader.setSectorRange(1, 5);

    auto run = [&](int track, int c, int h, int r, int n, int length) {
        Bytes buffer(size_t(length < 0 ? 0 : length) + 1, 0xAA);
        int32_t got = disk.reader.readSectors(track, c, h, r, n, buffer.data(), length);
        EXPECT_EQ(buffer.back(), 0xAA) << "wrote past the length";
        buffer.resize(size_t(got));
        return buffer;
    };
    auto sectors = [](std::vector<std::vector<int>> ids) {
        Bytes out;
        for (const auto& id : ids) {
            Bytes d = labelledData(id[0], id[0] / 2, id[0] % 2, id[1], 3);
            out.insert(out.end(), d.begin(), d.end());
        }
        return out;
    };

    EXPECT_TRUE(run(2, 1, 0, 1, 3, 0).empty());
    EXPECT_TRUE(run(2, 1, 0, 1, 3, -5).empty());
    EXPECT_TRUE(run(2, 1, 0, 1, 24, 4096).empty()) << "size code beyond a signed step";
    Bytes first = labelledData(2, 1, 0, 1, 3);
    EXPECT_EQ(run(2, 1, 0, 1, 3, 100), Bytes(first.begin(), first.begin() + 100));
    EXPECT_EQ(run(2, 1, 0, 4, 3, 2048 + 10).size(), 2048u + 10) << "shortened last step";
    EXPECT_TRUE(run(2, 1, 0, 6, 3, 2048).empty()) << "first sector missing";
    EXPECT_EQ(run(5, 2, 1, 1, 3, 4096), sectors({{5, 1}, {5, 2}})) << "third sector missing";
    EXPECT_EQ(run(57, 28, 1, 5, 3, 2048), sectors({{57, 5}, {58, 1}}));

    std::vector<std::vector<int>> prog;
    for (int slot = 6; slot <= 11; ++slot)
        for (int r = 1; r <= 5; ++r)
            prog.push_back({slot, r});
    EXPECT_EQ(run(6, 3, 0, 1, 3, 30720), sectors(prog));

    // The caller's numbering decides where a track ends: under 1 to 3, R 3 is followed by the
    // next slot's R 1, and under the default of 1 to 16, R 5 by R 6, which the disk lacks.
    disk.reader.setSectorRange(1, 3);
    EXPECT_EQ(run(2, 1, 0, 3, 3, 2048), sectors({{2, 3}, {3, 1}}));
    disk.reader.setSectorRange(1, 16);
    EXPECT_EQ(run(2, 1, 0, 5, 3, 2048), sectors({{2, 5}}));
}
