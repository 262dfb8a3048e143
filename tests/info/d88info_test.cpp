// d88info as a user runs it: the built binary, its status, both streams byte for byte, and its JSON
// parsed back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "tests/support/json.h"
#include "tests/support/run.h"

using d88build::Bytes;
using d88build::Image;
using d88build::Sector;
using testsupport::Json;
using testsupport::Result;
using testsupport::TempDir;

namespace {

const std::string d88info = D88INFO_PATH;

// A sector of its full size, filled with its R.
Sector sector(int c, int h, int r, int n)
{
    return d88build::filledSector(c, h, r, n, size_t(128) << n, uint8_t(r));
}

// Two images that show every kind of fact and warning.
Bytes oddFile()
{
    Image a;
    a.name = "\x88\x9f\xc3\xbd\xc4 ok"; // 亜ﾃｽﾄ in Shift-JIS
    a.mediaType = 0x10;
    for (int r = 1; r <= 5; ++r)
        a.tracks[0].push_back(sector(0, 0, r, 3));
    for (int r : {1, 3, 5, 2, 4})
        a.tracks[1].push_back(sector(0, 1, r, 1));
    a.tracks[2] = {sector(1, 0, 1, 1), sector(1, 0, 1, 1), sector(40, 1, 2, 1), sector(1, 0, 3, 2)};
    a.trackOffsets[5] = 999999;
    a.trackOffsets[6] = 0x80000000u;

    Image b;
    b.name =
        std::string("\x80\x07\\\"\xa0Z\x83", 7); // undecodable, control, \ and ", a lone lead byte
    b.mediaType = 0x77;
    b.writeProtect = 0x42;
    b.tracks[9].push_back(sector(4, 1, 1, 0));
    Bytes bb = b.bytes();
    d88build::putLE32(bb, 28, uint32_t(bb.size() - 3)); // three bytes follow it
    return d88build::concat({a.bytes(), bb});
}

struct Info {
    explicit Info(const Bytes& disk, std::vector<std::string> options = {})
    {
        EXPECT_TRUE(d88build::writeFile(path(), disk));
        std::vector<std::string> argv{d88info};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(path());
        result = testsupport::run(argv, dir.path());
    }
    std::string path() const { return dir / "disk.d88"; }
    Json json() const
    {
        Json value;
        EXPECT_TRUE(testsupport::parsed(result.out, value));
        return value;
    }

    TempDir dir;
    Result result;
};

} // namespace

TEST(D88info, DescribesEveryImageTrackAndId)
{
    Bytes file = oddFile();
    Info info(file);
    const std::string size = std::to_string(file.size());
    const std::string sizeA = std::to_string(file.size() - (688 + 16 + 128));
    EXPECT_EQ(info.result.status, 0);
    EXPECT_EQ(info.result.err, "");
    EXPECT_EQ(
        info.result.out,
        info.path() + ": 2 images in " + size +
            " bytes\n"
            "image 0: offset 0, disk size " +
            sizeA +
            ", media 0x10 (2DD), not write-protected, 3 tracks, name \"亜ﾃｽﾄ ok\"\n"
            "  layout: 1 of 3 tracks x 5 sectors of 1024 bytes (N 3), R 1-5, MFM, 2 "
            "cylinders x 2 heads; slots 1, 2 differ\n"
            "  slot   0 (C0 H0): 5 records: C0 H0 N3 R1-5\n"
            "  slot   1 (C0 H1): 5 records: C0 H1 N1 R1,3,5,2,4\n"
            "  slot   2 (C1 H0): 4 records: C1 H0 N1 R1,1; C40 H1 N1 R2; C1 H0 N2 R3\n"
            "  warning: slot 2: 1 of 4 sector IDs name another cylinder or head than C 1 H 0\n"
            "  warning: slot 2: sector ID C1 H0 N1 R1 is stored more than once; reads find "
            "the first\n"
            "  warning: slot 5: track offset 999999 lies past the disk size " +
            sizeA +
            "; the track is taken as absent\n"
            "  warning: slot 6: track offset 2147483648 is 2 GiB or more; the track is taken "
            "as absent\n"
            "image 1: offset " +
            sizeA +
            ", disk size 829, media 0x77 (unknown), write protect 0x42 (unknown), 1 track, "
            "name \"\\x80\\x07\\\\\\\"\\xA0Z\\x83\"\n"
            "  layout: 1 track x 1 sector of 128 bytes (N 0), R 1, MFM, 5 cylinders x 2 heads\n"
            "  slot   9 (C4 H1): 1 record: C4 H1 N0 R1\n"
            "  warning: 3 bytes of the file follow the last image read\n");
}

TEST(D88info, GivesTheSameFactsAsJson)
{
    Info info(oddFile(), {"--json"});
    EXPECT_EQ(info.result.status, 0);
    EXPECT_EQ(info.result.err, "");
    Json doc = info.json();
    EXPECT_EQ(doc["file"].string, info.path());
    EXPECT_EQ(doc["imageCount"].number, 2);
    ASSERT_EQ(doc["images"].size(), 2u);

    const Json& a = doc["images"][0];
    EXPECT_EQ(a["name"].string, "亜ﾃｽﾄ ok");
    EXPECT_EQ(a["nameHex"].string, "889fc3bdc4206f6b");
    EXPECT_EQ(a["mediaType"].number, 0x10);
    EXPECT_EQ(a["media"].string, "2DD");
    EXPECT_EQ(a["trackCount"].number, 3);
    ASSERT_EQ(a["tracks"].size(), 3u);
    const Json& t2 = a["tracks"][2];
    EXPECT_EQ(t2["slot"].number, 2);
    EXPECT_EQ(t2["cylinder"].number, 1);
    EXPECT_EQ(t2["head"].number, 0);
    ASSERT_EQ(t2["ids"].size(), 4u);
    EXPECT_EQ(t2["ids"][2][0].number, 40);
    EXPECT_EQ(t2["ids"][2][1].number, 1);
    EXPECT_EQ(t2["ids"][3][3].number, 2);
    std::vector<std::string> kinds;
    for (const Json& w : a["warnings"].array)
        kinds.push_back(w["kind"].string + "@" + std::to_string(int(w["slot"].number)));
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"foreign-ids@2", "duplicate-id@2", "track-past-disk-size@5",
                                        "track-offset-invalid@6"}));
    EXPECT_EQ(a["writeProtect"].number, 0);
    EXPECT_EQ(a["writeProtected"].type, Json::Bool);
    EXPECT_FALSE(a["writeProtected"].boolean);
    const Json& layout = a["layout"];
    EXPECT_EQ(layout["tracks"].number, 3);
    EXPECT_EQ(layout["agreeing"].number, 1);
    EXPECT_EQ(layout["shape"]["sectors"].number, 5);
    EXPECT_EQ(layout["shape"]["sectorSize"].number, 1024);
    EXPECT_EQ(layout["differing"].size(), 2u);
    // Every field of every record.
    const Json& record = t2["records"][3];
    EXPECT_EQ(record["c"].number, 1);
    EXPECT_EQ(record["r"].number, 3);
    EXPECT_EQ(record["n"].number, 2);
    EXPECT_EQ(record["count"].number, 4);
    EXPECT_EQ(record["density"].number, 0);
    EXPECT_EQ(record["deletedMark"].number, 0);
    EXPECT_EQ(record["status"].number, 0);
    EXPECT_EQ(record["dataSize"].number, 512);
    EXPECT_EQ(record["dataOffset"].number, t2["offset"].number + 3 * 16 + 2 * 256 + 256 + 16);
    EXPECT_EQ(t2["walked"].number, 4);

    const Json& b = doc["images"][1];
    EXPECT_EQ(b["name"].string, "\\x80\\x07\\\\\"\\xA0Z\\x83");
    EXPECT_EQ(b["nameHex"].string, "80075c22a05a83");
    EXPECT_EQ(b["media"].type, Json::Null);
    EXPECT_EQ(b["writeProtect"].number, 0x42);
    EXPECT_EQ(b["writeProtected"].type, Json::Null);
    ASSERT_EQ(b["warnings"].size(), 1u);
    EXPECT_EQ(b["warnings"][0]["kind"].string, "bytes-after-image");
    EXPECT_EQ(b["warnings"][0]["slot"].type, Json::Null);
}

TEST(D88info, ShowsOneImageOnRequest)
{
    for (auto options : {std::vector<std::string>{"--image", "1", "--json"},
                         std::vector<std::string>{"--json", "--image=1"}}) {
        Info info(oddFile(), options);
        EXPECT_EQ(info.result.status, 0);
        Json doc = info.json();
        EXPECT_EQ(doc["imageCount"].number, 2);
        ASSERT_EQ(doc["images"].size(), 1u);
        EXPECT_EQ(doc["images"][0]["index"].number, 1);
    }
}

TEST(D88info, GivesValidJsonForMalformedFiles)
{
    Image selfChained;
    selfChained.diskSize = 0;
    selfChained.name = std::string("\x01\x1b[2J\"\x85\x7f", 7);
    selfChained.tracks[0].push_back(sector(0, 0, 1, 0));
    Image noRecords;
    noRecords.trackOffsets[0] = 688; // equal to the disk size, and the file ends there
    Image tooLarge;
    tooLarge.diskSize = 0xFFFFFFF0u;
    tooLarge.tracks[3].push_back(sector(1, 1, 1, 0));
    Image tiny;
    tiny.diskSize = 100;
    Bytes whole = d88build::fiveSectorDisk(3).bytes();

    struct Case {
        const char* what;
        Bytes file;
        int images;
        std::string firstWarning;
    } cases[] = {
        {"disk size 0", selfChained.bytes(), 64, "disk-size-zero"},
        {"a track of no record", noRecords.bytes(), 1, "track-unreadable"},
        {"disk size of 2 GiB or more", tooLarge.bytes(), 1, "disk-size-invalid"},
        {"disk size below a header", tiny.bytes(), 1, "disk-size-small"},
        {"cut short", Bytes(whole.begin(), whole.begin() + 2000), 1, "disk-size-past-file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Info info(c.file, {"--json"});
        EXPECT_EQ(info.result.status, 0);
        Json doc = info.json();
        EXPECT_EQ(doc["imageCount"].number, c.images);
        ASSERT_EQ(doc["images"].size(), size_t(c.images));
        EXPECT_EQ(doc["images"][0]["warnings"][0]["kind"].string, c.firstWarning);
        Info text(c.file);
        EXPECT_EQ(text.result.status, 0);
        for (char ch : text.result.out)
            EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << "a control byte";
    }
}

TEST(D88info, ReportsWhatItCannotRead)
{
    TempDir dir;
    ASSERT_TRUE(d88build::writeFile(dir / "short.d88", Bytes(687, 0)));
    ASSERT_TRUE(d88build::writeFile(dir / "one.d88", Image().bytes()));
    // A named pipe that this test holds open, so that opening it to read does not wait.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    const int pipeFd = ::open((dir / "pipe").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(pipeFd, 0);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"missing", {dir / "missing.d88"}, dir / "missing.d88" + ": No such file or directory\n"},
        {"directory", {dir.path()}, dir.path() + ": Is a directory\n"},
        {"no image",
         {dir / "short.d88"},
         dir / "short.d88" + ": no D88 image: the file is shorter than a 688-byte header\n"},
        {"image out of range",
         {"--image", "1", dir / "one.d88"},
         dir / "one.d88" + ": no image 1: the file holds 1 image\n"},
        {"a pipe",
         {dir / "pipe"},
         dir / "pipe" +
             ": a pipe, socket or terminal cannot be read by offset; save it to a file first\n"},
        {"a read error", {"/proc/self/mem"}, "/proc/self/mem: Input/output error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{d88info};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = testsupport::run(argv, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "d88info: " + c.err);
    }
    close(pipeFd);
}

TEST(D88info, CommandLine)
{
    TempDir dir;
    const std::string usage = "usage: d88info [--json] [--image N] FILE...\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {"no file", {}, 2, "", usage},
        {"unknown option", {"--jsn", "a"}, 2, "", "d88info: unknown option: --jsn\n" + usage},
        {"image without a number",
         {"a", "--image"},
         2,
         "",
         "d88info: option needs a number: --image\n" + usage},
        {"image not a number",
         {"--image", "x1", "a"},
         2,
         "",
         "d88info: not an image number: x1\n" + usage},
        {"negative image",
         {"--image", "-1", "a"},
         2,
         "",
         "d88info: not an image number: -1\n" + usage},
        {"image= not a number",
         {"--image=", "a"},
         2,
         "",
         "d88info: not an image number: \n" + usage},
        {"version", {"--version"}, 0, "d88info " D88_VERSION "\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{d88info};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = testsupport::run(argv, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        Result r = testsupport::run({d88info, flag}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.compare(0, usage.size(), usage), 0);
        EXPECT_NE(r.out.find("--json"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    // A file named like an option, after "--".
    ASSERT_TRUE(d88build::writeFile(dir / "-x", Image().bytes()));
    Result r = testsupport::run({d88info, "--json", "--", "-x"}, dir.path());
    EXPECT_EQ(r.status, 0);
}

TEST(D88info, ListsTheLargestRegularFileQuickly)
{
    // 64 images of 164 tracks of 26 sectors each.
    Image image;
    for (int slot = 0; slot < 164; ++slot)
        for (int r = 1; r <= 26; ++r)
            image.tracks[slot].push_back(sector(slot / 2, slot % 2, r, 0));
    std::vector<Bytes> images(64, image.bytes());
    TempDir dir;
    ASSERT_TRUE(d88build::writeFile(dir / "big.d88", d88build::concat(images)));

    Result r = testsupport::run({d88info, "--json", dir / "big.d88"}, dir.path());
    EXPECT_EQ(r.status, 0);
    Json doc;
    ASSERT_TRUE(testsupport::parsed(r.out, doc));
    ASSERT_EQ(doc["images"].size(), 64u);
    EXPECT_EQ(doc["images"][63]["tracks"][163]["ids"].size(), 26u);
    EXPECT_LT(r.cpuSeconds, 1.0 * testsupport::slowdown);
}

TEST(D88info, ReadsTheRealDisks)
{
    const std::string folder = REALDISKS_DIR;
    if (!std::filesystem::is_directory(folder))
        GTEST_SKIP() << "no real disks at " << folder;

    struct Disk {
        const char* file;
        int media;
        const char* name;
        int tracks;
        std::vector<int> order; // R of slot 4, as stored
    } disks[] = {
        {"HuBASIC_Format_2D.d88", 0x00, "by_github_ORYZAP", 80, {}},
        {"CPM_Format_2D_turboCPM_X1turbo.d88",
         0x00,
         nullptr,
         80,
         {1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3, 16, 13, 10, 7, 4}},
        {"SOS_TEST.d88", 0x00, nullptr, 80, {}},
        {"unformat_2d.d88", 0x00, "Unformat", 0, {}},
        {"unformat_2dd.d88", 0x10, "Unformat", 0, {}},
        {"unformat_2hd.d88", 0x20, "Unformat", 0, {}},
    };
    TempDir dir;
    for (const Disk& d : disks) {
        SCOPED_TRACE(d.file);
        const std::string path = folder + "/" + d.file;
        Result r = testsupport::run({d88info, "--json", path}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        Json doc;
        ASSERT_TRUE(testsupport::parsed(r.out, doc));
        EXPECT_EQ(doc["imageCount"].number, 1);
        const Json& image = doc["images"][0];
        EXPECT_EQ(image["mediaType"].number, d.media);
        if (d.name) {
            EXPECT_EQ(image["name"].string, d.name);
        }
        EXPECT_EQ(image["diskSize"].number, doc["fileSize"].number);
        EXPECT_EQ(image["warnings"].size(), 0u);
        ASSERT_EQ(image["tracks"].size(), size_t(d.tracks));
        for (size_t k = 0; k < image["tracks"].size(); ++k) {
            const Json& t = image["tracks"][k];
            ASSERT_EQ(t["slot"].number, double(k));
            ASSERT_EQ(t["ids"].size(), 16u);
            std::vector<int> order;
            for (const Json& id : t["ids"].array) {
                EXPECT_EQ(id[0].number * 2 + id[1].number, double(k));
                EXPECT_EQ(id[3].number, 1);
                order.push_back(int(id[2].number));
            }
            std::vector<int> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            if (!d.order.empty() && k >= 4)
                expected = d.order;
            EXPECT_EQ(order, expected) << "slot " << k;
        }
    }
}
