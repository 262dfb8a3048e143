// The commands on damaged and crafted files, run as built: truncation wherever a result can change,
// files past 2 GiB, offsets and sizes of 2^31 and more, walks that no record count ends, more
// images than are read, and writes that fail part way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "tests/support/json.h"
#include "tests/support/run.h"

using d88build::Bytes;
using d88build::Image;
using testsupport::filesIn;
using testsupport::Json;
using testsupport::Result;
using testsupport::TempDir;

namespace {

const std::string d88cut = D88CUT_PATH;
const std::string d88info = D88INFO_PATH;
const std::string d88raw = D88RAW_PATH;
const std::string d88split = D88SPLIT_PATH;

// Writes `parts` at their offsets into a sparse file of `size` bytes; false when the file system
// would store the holes.
bool writeSparse(const std::string& path, off_t size, const std::map<off_t, Bytes>& parts)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = ftruncate(fd, size) == 0;
    for (const auto& [at, bytes] : parts)
        ok = ok && pwrite(fd, bytes.data(), bytes.size(), at) == ssize_t(bytes.size());
    struct stat st;
    ok = ok && fstat(fd, &st) == 0 && st.st_blocks * 512 < 64 * 1024 * 1024;
    return close(fd) == 0 && ok;
}

} // namespace

// The lengths are dealt out to shards that CTest runs side by side.
constexpr int truncationShards = 8;
class Truncated : public testing::TestWithParam<int> {};

TEST_P(Truncated, CutsOnlyWholeSectorsAndSaysSo)
{
    // PROG's first track holds R 1 and 2 only; slot 57 all five; slot 58 R 1.
    Image image;
    for (int r = 1; r <= 2; ++r)
        image.tracks[2].push_back(d88build::labelledSector(2, r, 3));
    for (int r = 1; r <= 5; ++r)
        image.tracks[57].push_back(d88build::labelledSector(57, r, 3));
    image.tracks[58].push_back(d88build::labelledSector(58, 1, 3));
    const Bytes full = image.bytes();

    // Where each sector's data ends, as the builder lays the records out, and every length at
    // which what can be read changes: each header and record boundary, and either side of it.
    std::map<std::pair<int, int>, size_t> dataEnd;
    std::set<size_t> cutLengths;
    auto around = [&](size_t at) { cutLengths.insert({at - 1, at, at + 1}); };
    around(1);
    around(688);
    size_t at = 688;
    for (const auto& [slot, records] : image.tracks)
        for (const auto& s : records) {
            around(at);
            around(at + 16);
            at += 16 + s.data.size();
            around(at);
            dataEnd[{slot, s.r}] = at;
        }
    ASSERT_EQ(at, full.size());
    // d88info at every byte of the headers, around the ends of the records, and here and there.
    std::set<size_t> infoLengths;
    for (size_t length = 0; length <= full.size(); ++length) {
        bool structural = length < 720 || length % 61 == 0;
        for (const auto& entry : dataEnd)
            structural = structural || (length + 8 >= entry.second && length <= entry.second + 24);
        if (structural)
            infoLengths.insert(length);
    }
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= full.size(); ++length)
        if (cutLengths.count(length) || infoLengths.count(length))
            lengths.push_back(length);

    struct Block {
        const char* name;
        std::vector<std::pair<int, int>> sectors;
        size_t length;
    } blocks[] = {
        {"PROG", {{2, 1}, {2, 2}, {2, 3}}, 30720},
        {"MUS00", {{57, 1}}, 1024},
        {"MUS01", {{57, 2}}, 1024},
        {"MUS02", {{57, 3}, {57, 4}}, 2048},
        {"MUS03", {{57, 5}, {58, 1}}, 2048},
    };

    TempDir diskDir;
    const std::string path = diskDir / "disk.d88";
    for (size_t i = size_t(GetParam()); i < lengths.size(); i += truncationShards) {
        const size_t length = lengths[i];
        SCOPED_TRACE(length);
        ASSERT_TRUE(d88build::writeFile(path, Bytes(full.begin(), full.begin() + long(length))));
        TempDir work;
        if (cutLengths.count(length)) {
            std::string out, err;
            std::map<std::string, std::string> expected;
            for (const Block& b : blocks) {
                std::string data;
                for (auto id : b.sectors) {
                    if (length < 688 || !dataEnd.count(id) || dataEnd[id] > length)
                        break;
                    data += testsupport::asString(
                        d88build::labelledData(id.first, id.first / 2, id.first % 2, id.second, 3));
                }
                if (data.empty())
                    continue;
                out += std::string("cutting ... ") + b.name + "\n";
                if (data.size() < b.length)
                    err += std::string("d88cut: ") + b.name +
                           ": cut short: " + std::to_string(data.size() / 1024) + " of " +
                           std::to_string(b.length / 1024) + " sectors read, the rest is zeros\n";
                expected[b.name] = data + std::string(b.length - data.size(), '\0');
            }
            Result cut = testsupport::run({d88cut, path}, work.path());
            ASSERT_EQ(cut.status, 0);
            ASSERT_EQ(cut.out, out);
            ASSERT_EQ(cut.err, err);
            ASSERT_EQ(filesIn(work.path()), expected);
        }
        if (infoLengths.count(length)) {
            Result info = testsupport::run({d88info, "--json", path}, work.path());
            ASSERT_EQ(info.status, length < 688 ? 1 : 0) << info.err;
            if (length >= 688) {
                Json doc;
                ASSERT_TRUE(testsupport::parsed(info.out, doc));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, Truncated, testing::Range(0, truncationShards));

TEST(Hostile, ImagesPastTwoGiBInASparseFile)
{
    // Image 0 claims almost 2 GiB; image 1 starts 256 bytes short of 2^31, its track beyond it;
    // a third header at the end of image 1 would start past 2^31 and is not taken.
    Image first = d88build::fiveSectorDisk(60);
    first.diskSize = 0x7FFFFF00u;
    Image second;
    second.name = "FAR";
    second.tracks[0].push_back(d88build::labelledSector(0, 1, 0));
    second.diskSize = 1000;
    const off_t secondAt = 0x7FFFFF00;
    const off_t thirdAt = secondAt + 1000;

    TempDir dir;
    const std::string path = dir / "sparse.d88";
    if (!writeSparse(path, thirdAt + 688,
                     {{0, first.bytes()}, {secondAt, second.bytes()}, {thirdAt, Image().bytes()}}))
        GTEST_SKIP() << "no sparse files here";

    Result info = testsupport::run({d88info, "--json", path}, dir.path());
    ASSERT_EQ(info.status, 0) << info.err;
    Json doc;
    ASSERT_TRUE(testsupport::parsed(info.out, doc));
    EXPECT_EQ(doc["imageCount"].number, 2);
    const Json& far = doc["images"][1];
    EXPECT_EQ(far["offset"].number, double(secondAt));
    EXPECT_EQ(far["name"].string, "FAR");
    ASSERT_EQ(far["tracks"].size(), 1u);
    EXPECT_EQ(far["tracks"][0]["ids"][0][2].number, 1);
    EXPECT_EQ(far["warnings"][0]["kind"].string, "bytes-after-image");

    TempDir work;
    Result cut = testsupport::run({d88cut, path}, work.path());
    EXPECT_EQ(cut.status, 0);
    EXPECT_EQ(cut.err, "");
    EXPECT_EQ(filesIn(work.path()).size(), 5u);
    EXPECT_EQ(filesIn(work.path())["MUS03"].size(), 2048u);
}

TEST(Hostile, OffsetsAndSizesOfTwoGiBAndMore)
{
    Image huge = d88build::fiveSectorDisk(60);
    huge.diskSize = 0x80000000u; // every track then lies past the disk size
    Image edge = d88build::fiveSectorDisk(60);
    edge.diskSize = 0x7FFFFFFFu;
    edge.trackOffsets[2] = 0x7FFFFFFFu; // past the end of the file
    edge.trackOffsets[57] = 0x80000000u;
    edge.trackOffsets[58] = 0xFFFFFFFFu;
    // Its one warning says that no track can be read; no warning for each track follows it.
    const std::vector<std::string> hugeWarnings{"disk-size-invalid"};
    struct Case {
        const char* what;
        Bytes disk;
        std::vector<std::string> warnings;
    } cases[] = {
        {"disk size 2^31", huge.bytes(), hugeWarnings},
        {"track offsets at and past 2^31 - 1",
         edge.bytes(),
         {"disk-size-past-file", "tracks-missing", "track-unreadable", "track-offset-invalid",
          "track-offset-invalid"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        ASSERT_TRUE(d88build::writeFile(work / "x.d88", c.disk));
        ASSERT_EQ(mkdir((work / "out").c_str(), 0755), 0);
        Result cut = testsupport::run({d88cut, work / "x.d88"}, work / "out");
        EXPECT_EQ(cut.status, 0);
        EXPECT_EQ(cut.out, "") << "every block lies on a track that is absent or unreadable";
        Result info = testsupport::run({d88info, "--json", work / "x.d88"}, work.path());
        EXPECT_EQ(info.status, 0);
        Json doc;
        ASSERT_TRUE(testsupport::parsed(info.out, doc));
        EXPECT_EQ(doc["imageCount"].number, 1);
        std::vector<std::string> kinds;
        for (const Json& w : doc["images"][0]["warnings"].array)
            kinds.push_back(w["kind"].string);
        EXPECT_EQ(kinds, c.warnings);
    }
}

TEST(Hostile, RecordsThatNeverEndTheirTrackAreWalkedBriefly)
{
    // About 100 MB of empty records: the first says its track holds 2, every later one 1, so
    // no record ends a walk by its count. The cut's tracks all start at the first.
    Image image;
    for (int slot : {2, 3, 4, 5, 6, 7, 57, 58})
        image.trackOffsets[slot] = 688;
    const size_t records = 100 * 1000 * 1000 / 16;
    Bytes disk = image.bytes();
    disk.resize(688 + 16 * records, 0);
    for (size_t i = 0; i < records; ++i)
        d88build::putLE16(disk, 688 + 16 * i + 4, i == 0 ? 2 : 1);
    d88build::putLE32(disk, 28, uint32_t(disk.size()));

    TempDir dir;
    const std::string path = dir / "hostile.d88";
    ASSERT_TRUE(d88build::writeFile(path, disk));
    Result cut = testsupport::run({d88cut, path}, dir.path());
    EXPECT_EQ(cut.status, 0);
    EXPECT_EQ(cut.out, "");
    EXPECT_LT(cut.cpuSeconds, 2.0 * testsupport::slowdown);
    Result info = testsupport::run({d88info, "--json", path}, dir.path());
    EXPECT_EQ(info.status, 0);
    EXPECT_LT(info.cpuSeconds, 5.0 * testsupport::slowdown);
    Json doc;
    ASSERT_TRUE(testsupport::parsed(info.out, doc));
    ASSERT_EQ(doc["images"][0]["tracks"].size(), 8u);
    // Records of no data that no count settles are none of the track's.
    EXPECT_EQ(doc["images"][0]["tracks"][0]["ids"].size(), 0u);

    // A raw image of it, every sector of every track searched for: one walk a track.
    Result raw = testsupport::run(
        {d88raw, "--sectors", "1-16", "--size", "1", "-o", dir / "raw.img", path}, dir.path());
    EXPECT_EQ(raw.status, 3);
    EXPECT_LT(raw.cpuSeconds, 5.0 * testsupport::slowdown);
    EXPECT_EQ(testsupport::readFile(dir / "raw.img").size(), 30u * 2 * 16 * 256);
    Result split = testsupport::run({d88split, "-d", dir.path(), path}, dir.path());
    EXPECT_EQ(split.status, 0);
    EXPECT_EQ(testsupport::readFile(dir / "hostile.00.d88"), testsupport::asString(disk));
}

TEST(Hostile, MoreImagesThanAreRead)
{
    std::vector<Bytes> images(70, Image().bytes());
    images[0] = d88build::fiveSectorDisk(60).bytes();
    TempDir dir;
    const std::string path = dir / "many.d88";
    ASSERT_TRUE(d88build::writeFile(path, d88build::concat(images)));
    Result info = testsupport::run({d88info, "--json", path}, dir.path());
    Json doc;
    ASSERT_TRUE(testsupport::parsed(info.out, doc));
    EXPECT_EQ(doc["imageCount"].number, 64);
    EXPECT_TRUE(doc["moreImages"].boolean);
    EXPECT_EQ(doc["images"][63]["warnings"].size(), 0u) << "the bytes after are said to be images";

    Result text = testsupport::run({d88info, path}, dir.path());
    EXPECT_EQ(text.out.substr(0, text.out.find('\n')),
              path + ": 64 images in " + std::to_string(d88build::concat(images).size()) +
                  " bytes, and more follow: the reader takes the first 64");
    Result beyond = testsupport::run({d88info, "--image", "65", path}, dir.path());
    EXPECT_EQ(beyond.status, 1);
    EXPECT_EQ(beyond.err, "d88info: " + path +
                              ": no image 65: the reader takes the first 64 images of the file, "
                              "and more follow\n");

    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    Result cut = testsupport::run({d88cut, path}, dir / "out");
    EXPECT_EQ(cut.status, 0);
    EXPECT_EQ(filesIn(dir / "out").size(), 5u);
}

TEST(Hostile, WritesThatFailPartWayLeaveNoHalfFile)
{
    TempDir diskDir, work;
    ASSERT_TRUE(d88build::writeFile(diskDir / "disk.d88", d88build::fiveSectorDisk(60).bytes()));
    // PROG (30720 bytes) is larger than the limit; the music blocks are not.
    Result r = testsupport::run({d88cut, diskDir / "disk.d88"}, work.path(), 20000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "d88cut: PROG: File too large\n");
    EXPECT_EQ(work.entries(), (std::vector<std::string>{"MUS00", "MUS01", "MUS02", "MUS03"}));

    // Said once, however many reports would follow it.
    const std::string disk = "'" + (diskDir / "disk.d88") + "'";
    for (const std::string& files : {disk, disk + " " + disk + " " + disk}) {
        SCOPED_TRACE(files);
        Result info = testsupport::run(
            {"/bin/sh", "-c", "'" + d88info + "' " + files + " >/dev/full"}, work.path());
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info.err, "d88info: standard output: No space left on device\n");
    }
}

namespace {

// Bytes that look like nothing: a little linear congruential generator, the same every run.
Bytes noise(size_t size, uint32_t seed)
{
    Bytes out(size);
    for (uint8_t& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return out;
}

uint32_t crc32(const Bytes& bytes, size_t from, size_t to)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = from; i < to; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// A PNG file: its signature, a header chunk and a data chunk of noise, with their CRCs.
Bytes pngFile()
{
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&png](const char* type, const Bytes& data) {
        const size_t at = png.size();
        for (int shift = 24; shift >= 0; shift -= 8)
            png.push_back(uint8_t(data.size() >> shift));
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        const uint32_t crc = crc32(png, at + 4, png.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            png.push_back(uint8_t(crc >> shift));
    };
    chunk("IHDR", {0, 0, 1, 0, 0, 0, 0, 64, 8, 2, 0, 0, 0}); // 256 x 64, RGB
    chunk("IDAT", noise(3000, 7));
    chunk("IEND", {});
    return png;
}

// A disk of the 160-entry header that some writers use: 672 bytes, its tracks from there on.
Bytes shortHeaderDisk()
{
    Bytes b = d88build::fiveSectorDisk(6).bytes();
    b.erase(b.begin() + 672, b.begin() + 688);
    for (int slot = 0; slot < 6; ++slot) {
        const uint32_t at = uint32_t(b[32 + 4 * slot]) | uint32_t(b[33 + 4 * slot]) << 8 |
                            uint32_t(b[34 + 4 * slot]) << 16;
        d88build::putLE32(b, size_t(32 + 4 * slot), at - 16);
    }
    d88build::putLE32(b, 28, uint32_t(b.size()));
    return b;
}

} // namespace

TEST(Hostile, TellsWhatIsNoD88FileAndTakesEveryDisk)
{
    TempDir work;
    std::string text;
    for (int i = 0; text.size() < 5000; ++i)
        text += "Line " + std::to_string(i) + " of a text that is no disk image at all.\n";
    // A raw sector image of labelled sectors, as d88raw itself writes them.
    Bytes rawImage;
    for (int slot = 0; slot < 80; ++slot)
        for (int r = 1; r <= 16; ++r) {
            const Bytes s = d88build::labelledData(slot, slot / 2, slot % 2, r, 1);
            rawImage.insert(rawImage.end(), s.begin(), s.end());
        }
    const std::string elf = testsupport::readFile(d88raw);
    struct Case {
        const char* what;
        Bytes file;
    } notDisks[] = {
        {"an ELF program", Bytes(elf.begin(), elf.end())},
        {"a raw sector image", rawImage},
        {"a text", Bytes(text.begin(), text.end())},
        {"a PNG picture", pngFile()},
        {"zeros", Bytes(100000, 0)},
        {"noise", noise(200000, 1)},
        {"sectors of 0xE5", Bytes(327680, 0xE5)},
    };
    for (const Case& c : notDisks) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(d88build::writeFile(work / "x.d88", c.file));
        Result info = testsupport::run({d88info, "--json", "x.d88"}, work.path());
        EXPECT_EQ(info.status, 0);
        Json doc;
        ASSERT_TRUE(testsupport::parsed(info.out, doc));
        EXPECT_EQ(doc["imageCount"].number, 1) << "the chain is not followed past it";
        ASSERT_EQ(doc["images"][0]["warnings"].size(), 1u);
        const Json& warning = doc["images"][0]["warnings"][0];
        EXPECT_EQ(warning["kind"].string, "not-d88");
        EXPECT_GE(warning["reasons"].size(), 1u);
        Result check = testsupport::run({d88info, "--check", "x.d88"}, work.path());
        EXPECT_EQ(check.status, 3);
        EXPECT_EQ(check.out, "x.d88: 1 warning: not-d88\n");
        for (const std::string& command : {d88raw, d88split}) {
            Result refused = testsupport::run({command, "-o", "out", "x.d88"}, work.path());
            if (command == d88split)
                refused = testsupport::run({command, "-d", "parts", "x.d88"}, work.path());
            EXPECT_EQ(refused.status, 1);
            const std::string name = command == d88raw ? "d88raw" : "d88split";
            EXPECT_EQ(refused.err.find(name + ": x.d88: image 0 is not a D88 image ("), 0u)
                << refused.err;
            EXPECT_EQ(refused.err.back(), '\n');
            EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1);
        }
        EXPECT_EQ(work.entries(), (std::vector<std::string>{"parts", "x.d88"}));
        std::filesystem::remove_all(work / "parts");
        // --force takes it all the same.
        Result forced = testsupport::run({d88raw, "--force", "--sectors", "1-2", "--size", "0",
                                          "--cylinders", "1", "-o", "out", "x.d88"},
                                         work.path());
        EXPECT_TRUE(forced.status == 0 || forced.status == 3) << forced.err;
        std::filesystem::remove(work / "out");
    }

    // Disks, damaged ones too, are taken: not one of them is said to be no D88 file.
    Image unknownBytes = d88build::fiveSectorDisk(4);
    unknownBytes.mediaType = 0x77;
    unknownBytes.writeProtect = 0x42;
    Image longName = d88build::fiveSectorDisk(4);
    longName.name = "A NAME OF 18 BYTE"; // into the reserved bytes, as real disks have it
    Image selfChained = d88build::fiveSectorDisk(2);
    selfChained.diskSize = 0;
    Image huge = d88build::fiveSectorDisk(4);
    huge.diskSize = 0xFFFFFFF0u;
    Image table = d88build::fiveSectorDisk(60);
    table.trackOffsets[2] = 0x7FFFFFFFu;
    table.trackOffsets[57] = 0x80000000u;
    Image empty;
    empty.name = "Unformat";
    const Bytes whole = d88build::fiveSectorDisk(3).bytes();
    const Case disks[] = {
        {"unknown media and write-protect bytes", unknownBytes.bytes()},
        {"a name run on past 16 bytes", longName.bytes()},
        {"disk size 0", selfChained.bytes()},
        {"a disk size of 2 GiB or more", huge.bytes()},
        {"track offsets of 2 GiB", table.bytes()},
        {"cut short", Bytes(whole.begin(), whole.begin() + 2000)},
        {"a header of 160 entries", shortHeaderDisk()},
        {"no tracks", empty.bytes()},
        {"a trailing byte", d88build::concat({whole, Bytes(1, 0x1A)})},
    };
    for (const Case& c : disks) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(d88build::writeFile(work / "x.d88", c.file));
        Result info = testsupport::run({d88info, "x.d88"}, work.path());
        EXPECT_EQ(info.status, 0);
        EXPECT_EQ(info.out.find("not a D88 image"), std::string::npos) << info.out;
    }
}

// A file that begins with the signature of an archive or a compressed file is said to be one. The
// signature counts as one sign that the header is no D88 header, and only at the start of the
// file: with one other sign, which alone would not refuse a disk, it is refused; alone it is not,
// since a disk's name may begin with the same bytes.
TEST(Hostile, NamesAnArchiveOrACompressedFileAsSuch)
{
    TempDir work;
    struct Case {
        const char* what;
        std::string start; // the file's first bytes
        std::string reason;
    } cases[] = {
        {"gzip", "\x1F\x8B\x08", "it is a gzip file, by its first bytes 1F 8B"},
        {"zip", "PK\x03\x04\x14", "it is a zip archive, by its first bytes PK 03 04"},
        {"an empty zip", "PK\x05\x06", "it is an empty zip archive, by its first bytes PK 05 06"},
        {"LHA", std::string("\x25\x5A-lh5-", 7),
         "it is an LHA archive, by its method -lh5- at byte 2"},
        {"LHA, another method", std::string("\x00\x00-lzs-", 7),
         "it is an LHA archive, by its method -lzs- at byte 2"},
        {"7z", "7z\xBC\xAF\x27\x1C", "it is a 7z archive, by its first bytes 37 7A BC AF 27 1C"},
        {"xz", std::string("\xFD\x37\x7A\x58\x5A\x00", 6),
         "it is an xz file, by its first bytes FD 37 7A 58 5A 00"},
        {"bzip2", "BZh9", "it is a bzip2 file, by its first bytes BZh9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image disk = d88build::fiveSectorDisk(4);
        disk.name = c.start;
        disk.mediaType = 0x77; // one sign, which alone does not refuse a disk
        ASSERT_TRUE(d88build::writeFile(work / "x.d88", disk.bytes()));
        Result raw = testsupport::run({d88raw, "-o", "out", "x.d88"}, work.path());
        EXPECT_EQ(raw.status, 1);
        EXPECT_EQ(raw.err, "d88raw: x.d88: image 0 is not a D88 image (" + c.reason +
                               "; media byte 0x77 and write-protect byte 0x00: the first is none "
                               "of a D88's)\n");
        Result info = testsupport::run({d88info, "--json", "x.d88"}, work.path());
        EXPECT_EQ(info.status, 0);
        Json doc;
        ASSERT_TRUE(testsupport::parsed(info.out, doc));
        const Json& warning = doc["images"][0]["warnings"][0];
        EXPECT_EQ(warning["kind"].string, "not-d88");
        ASSERT_EQ(warning["reasons"].size(), 2u);
        EXPECT_EQ(warning["reasons"][0].string, c.reason);

        // The signature alone: a disk whose name begins so.
        disk.mediaType = 0x00;
        ASSERT_TRUE(d88build::writeFile(work / "x.d88", disk.bytes()));
        Result named = testsupport::run({d88info, "x.d88"}, work.path());
        EXPECT_EQ(named.status, 0);
        EXPECT_EQ(named.out.find("not a D88 image"), std::string::npos) << named.out;

        // Past the start of the file it is a name like any other, with one other sign too.
        disk.mediaType = 0x77;
        const Bytes file = d88build::concat({d88build::fiveSectorDisk(2).bytes(), disk.bytes()});
        ASSERT_TRUE(d88build::writeFile(work / "x.d88", file));
        Result second =
            testsupport::run({d88raw, "--image", "1", "-o", "out", "x.d88"}, work.path());
        EXPECT_EQ(second.status, 0) << second.err;
        std::filesystem::remove(work / "out");
    }
    // Bytes near a signature are none.
    for (const std::string start : {"BZh0", "PK\x03\x05", "\x1F\x8C", "xx-lh5x", "xx-la5-"}) {
        SCOPED_TRACE(start);
        Image disk = d88build::fiveSectorDisk(4);
        disk.name = start;
        disk.mediaType = 0x77;
        ASSERT_TRUE(d88build::writeFile(work / "x.d88", disk.bytes()));
        Result raw = testsupport::run({d88raw, "-o", "out", "x.d88"}, work.path());
        EXPECT_EQ(raw.status, 0) << raw.err;
        std::filesystem::remove(work / "out");
    }
}
