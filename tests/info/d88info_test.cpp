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
#include "fuzz/json_check.h"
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
            "  warning: 3 bytes of the file follow the last image read\n"
            "  warning: slots 0-8 absent, inside the layout of 5 cylinders x 2 heads\n");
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
    EXPECT_EQ(a["nameHex"].string, "889fc3bdc4206f6b" + std::string(18, '0'));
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
    // Every field of every record past its ID, in the order that the document names them.
    std::map<std::string, double> record;
    for (size_t i = 0; i < doc["recordFields"].size(); ++i)
        record[doc["recordFields"][i].string] = t2["records"][3][i].number;
    const double dataOffset = t2["offset"].number + 3 * 16 + 2 * 256 + 256 + 16;
    EXPECT_EQ(t2["records"].size(), t2["ids"].size());
    EXPECT_EQ(record, (std::map<std::string, double>{{"count", 4},
                                                     {"density", 0},
                                                     {"deletedMark", 0},
                                                     {"status", 0},
                                                     {"dataSize", 512},
                                                     {"dataOffset", dataOffset}}));
    EXPECT_FALSE(t2["overrun"].boolean);

    const Json& b = doc["images"][1];
    EXPECT_EQ(b["name"].string, "\\x80\\x07\\\\\"\\xA0Z\\x83");
    EXPECT_EQ(b["nameHex"].string, "80075c22a05a83" + std::string(20, '0'));
    EXPECT_EQ(b["media"].type, Json::Null);
    EXPECT_EQ(b["writeProtect"].number, 0x42);
    EXPECT_EQ(b["writeProtected"].type, Json::Null);
    ASSERT_EQ(b["warnings"].size(), 2u);
    EXPECT_EQ(b["warnings"][0]["kind"].string, "bytes-after-image");
    EXPECT_EQ(b["warnings"][0]["slot"].type, Json::Null);
    EXPECT_EQ(b["warnings"][1]["kind"].string, "tracks-missing");
    EXPECT_EQ(b["warnings"][1]["slot"].type, Json::Null);
    std::vector<double> absent;
    for (const Json& slot : b["warnings"][1]["slots"].array)
        absent.push_back(slot.number);
    EXPECT_EQ(absent, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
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
    const std::string usage =
        "usage: d88info [--json | --brief | --check [--json] [-v]] [--image N] FILE...\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {"no file", {}, 2, "", "d88info: no file given. Try 'd88info --help'.\n"},
        {"unknown option",
         {"--jsn", "a"},
         2,
         "",
         "d88info: unknown option --jsn. Try 'd88info --help'.\n"},
        {"image without a number",
         {"a", "--image"},
         2,
         "",
         "d88info: --image needs a value. Try 'd88info --help'.\n"},
        {"image not a number",
         {"--image", "x1", "a"},
         2,
         "",
         "d88info: --image 'x1': not an image number. Try 'd88info --help'.\n"},
        {"negative image",
         {"--image", "-1", "a"},
         2,
         "",
         "d88info: --image '-1': not an image number. Try 'd88info --help'.\n"},
        {"image with a second 0x",
         {"--image", "0x0x1", "a"},
         2,
         "",
         "d88info: --image '0x0x1': not an image number. Try 'd88info --help'.\n"},
        {"image after a blank",
         {"--image", " 1", "a"},
         2,
         "",
         "d88info: --image ' 1': not an image number. Try 'd88info --help'.\n"},
        {"image= not a number",
         {"--image=", "a"},
         2,
         "",
         "d88info: --image '': not an image number. Try 'd88info --help'.\n"},
        {"a value for a flag",
         {"--json=yes", "a"},
         2,
         "",
         "d88info: --json takes no value. Try 'd88info --help'.\n"},
        {"hexadecimal image, after the file",
         {"a", "--image=0x1"},
         1,
         "",
         "d88info: a: No such file or directory\n"},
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

TEST(D88info, ListsTheLargestRegularFile)
{
    // 64 images of 164 tracks of 26 sectors each.
    Image image;
    for (int slot = 0; slot < 164; ++slot)
        for (int r = 1; r <= 26; ++r)
            image.tracks[slot].push_back(sector(slot / 2, slot % 2, r, 0));
    std::vector<Bytes> images(64, image.bytes());
    TempDir dir;
    ASSERT_TRUE(d88build::writeFile(dir / "big.d88", d88build::concat(images)));

    for (const char* form : {"--json", "--image=63"}) {
        SCOPED_TRACE(form);
        Result r = testsupport::run({d88info, form, dir / "big.d88"}, dir.path());
        EXPECT_EQ(r.status, 0);
        if (form[2] == 'i') {
            EXPECT_NE(r.out.find("  slot 163 (C81 H1): 26 records: C81 H1 N0 R1-26\n"),
                      std::string::npos);
        }
    }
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
        // The layout the tracks agree on: 2D disks of 16 sectors of 256 bytes, MFM.
        const Json& layout = image["layout"];
        EXPECT_EQ(layout["tracks"].number, d.tracks);
        EXPECT_EQ(layout["differing"].size(), 0u);
        if (d.tracks > 0) {
            EXPECT_EQ(layout["agreeing"].number, d.tracks);
            EXPECT_EQ(layout["cylinders"].number, 40);
            EXPECT_EQ(layout["heads"].number, 2);
            EXPECT_FALSE(layout["cylinderPerSlot"].boolean);
            EXPECT_EQ(layout["shape"]["first"].number, 1);
            EXPECT_EQ(layout["shape"]["last"].number, 16);
            EXPECT_EQ(layout["shape"]["sectorSize"].number, 256);
            EXPECT_EQ(layout["shape"]["density"].number, 0);
        } else {
            EXPECT_EQ(layout["shape"].type, Json::Null);
        }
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

namespace {

// A disk of `slots` tracks of 16 sectors of 256 bytes, R 1 to 16.
Image sixteenSectorDisk(int slots)
{
    return d88build::labelledDisk(slots, 16, 1);
}

// The warnings of the first image of `file`, as "kind@slot: message".
std::vector<std::string> warningsOf(const Bytes& file)
{
    Info info(file, {"--json"});
    EXPECT_EQ(info.result.status, 0);
    std::vector<std::string> out;
    const Json doc = info.json();
    for (const Json& w : doc["images"][0]["warnings"].array)
        out.push_back(w["kind"].string + "@" +
                      (w["slot"].type == Json::Null ? "-" : std::to_string(int(w["slot"].number))) +
                      ": " + w["message"].string);
    return out;
}

} // namespace

TEST(D88info, SaysWhyEachReadFailsOrReturnsLess)
{
    Image swapped = sixteenSectorDisk(4);
    for (Sector& s : swapped.tracks[2])
        s.count = 0x1000; // a known fault of one old converter
    Image firstZero = sixteenSectorDisk(1);
    firstZero.tracks[0][0].count = 0;
    Image laterZero = sixteenSectorDisk(1);
    laterZero.tracks[0][5].count = 0;
    Image allZero = sixteenSectorDisk(2);
    for (Sector& s : allZero.tracks[0])
        s.count = 0;
    Image disagree = sixteenSectorDisk(1);
    disagree.tracks[0][3].count = 9;
    Image shortData = sixteenSectorDisk(1);
    shortData.tracks[0][2].data.resize(100);
    shortData.tracks[0][4].data.clear();
    Bytes cutShort = sixteenSectorDisk(1).bytes();
    cutShort.resize(cutShort.size() - 56);

    const std::string tail = ": searches of this track can find sectors that are not its own; ";
    struct Case {
        const char* what;
        Bytes file;
        std::vector<std::string> warnings;
    } cases[] = {
        {"a byte-swapped count",
         swapped.bytes(),
         {"walk-overrun@2: slot 2: the walk of the track runs on past the start of slot 3 at file "
          "offset " +
          std::to_string(688 + 3 * 16 * (16 + 256)) + tail +
          "16 records fit, and the record count 4096 is 16 byte-swapped"}},
        {"a first record count of 0",
         firstZero.bytes(),
         {"count-zero@0: slot 0: the first record has a record count of 0: no search of this "
          "track finds anything",
          "counts-disagree@0: slot 0: the records disagree on the record count: 0 (1 record), 16 "
          "(15 records); a walk ends at the first record whose count is its place"}},
        {"a later record count of 0",
         laterZero.bytes(),
         {"count-zero@0: slot 0: record 6 has a record count of 0: a search ends there, so the "
          "11 records from it on cannot be found",
          "counts-disagree@0: slot 0: the records disagree on the record count: 0 (1 record), 16 "
          "(15 records); a walk ends at the first record whose count is its place"}},
        {"counts of 0 on every record",
         allZero.bytes(),
         {"count-zero@0: slot 0: the first record has a record count of 0: no search of this "
          "track finds anything"}},
        {"counts that disagree",
         disagree.bytes(),
         {"counts-disagree@0: slot 0: the records disagree on the record count: 9 (1 record), 16 "
          "(15 records); a walk ends at the first record whose count is its place"}},
        {"data sizes below 128 << N, and 0",
         shortData.bytes(),
         {"data-empty@0: slot 0: R5 holds no data: a read finds nothing",
          "data-short@0: slot 0: R3 holds 100 of 256 bytes: fewer than the size code says, so a "
          "whole-sector read fails"}},
        {"data cut short by the end of the file",
         cutShort,
         {"disk-size-past-file@-: disk size " + std::to_string(688 + 16 * (16 + 256)) +
              " runs 56 bytes past the end of the file",
          "data-past-file@0: slot 0: the data of R16 (200 of 256 bytes) is cut short by the end "
          "of the file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(warningsOf(c.file), c.warnings);
    }
}

TEST(D88info, ShowsWhatIsUnusualInTheRecords)
{
    Image image = sixteenSectorDisk(2);
    image.writeProtect = 0x10;
    image.tracks[0][1].density = 0x40;
    image.tracks[0][2].deletedMark = 0x10;
    image.tracks[0][2].status = 0x10; // what a deleted-data mark reads as: not said twice
    image.tracks[0][3].status = 0xB0;
    image.tracks[0][4].status = 0x33;
    image.tracks[0][5].data.resize(300);
    image.tracks[1][6].c = 9;
    image.tracks[1][6].status = 0xE0;
    Info info(image.bytes());
    EXPECT_EQ(info.result.status, 0);
    EXPECT_NE(info.result.out.find(", write-protected, 2 tracks,"), std::string::npos)
        << info.result.out;
    EXPECT_NE(info.result.out.find(
                  "  slot   0 (C0 H0): 16 records: C0 H0 N1 R1-16; FM: R2; deleted data: R3; "
                  "status 0x33 (unknown): R5; status 0xB0 (CRC error in the data field): R4; "
                  "data size 300: R6\n"),
              std::string::npos)
        << info.result.out;
    EXPECT_NE(info.result.out.find("  slot   1 (C0 H1): 16 records: C0 H1 N1 R1-6; C9 H1 N1 R7; "
                                   "C0 H1 N1 R8-16; status 0xE0 (no address mark): C9 H1 R7\n"),
              std::string::npos)
        << info.result.out;
}

TEST(D88info, SummarisesTheLayoutTheTracksAgreeOn)
{
    Image odd = sixteenSectorDisk(6);
    odd.tracks[4].pop_back();
    odd.tracks[5][0].n = 2;
    Image perSlot;
    perSlot.mediaType = 0x30;
    for (int slot = 0; slot < 4; ++slot)
        for (int r = 1; r <= 16; ++r)
            perSlot.tracks[slot].push_back(sector(slot, 0, r, 1));
    Image irregular;
    irregular.tracks[0] = {sector(0, 0, 1, 1), sector(0, 0, 1, 1)};
    struct Case {
        const char* what;
        Bytes file;
        std::string layout;
        std::string slot3;
    } cases[] = {
        {"all agree", sixteenSectorDisk(4).bytes(),
         "80 tracks x 16 sectors of 256 bytes (N 1), R 1-16, MFM, 2 cylinders x 2 heads", ""},
        {"two differ", odd.bytes(),
         "4 of 6 tracks x 16 sectors of 256 bytes (N 1), R 1-16, MFM, 3 cylinders x 2 heads; "
         "slots 4, 5 differ",
         ""},
        {"one cylinder per slot", perSlot.bytes(),
         "one cylinder per slot (slot k is cylinder k, head 0); 4 tracks x 16 sectors of 256 "
         "bytes (N 1), R 1-16, MFM, 4 cylinders x 1 head",
         "  slot   3 (C3 H0): 16 records: C3 H0 N1 R1-16\n"},
        {"no shape", irregular.bytes(), "no track holds one run of sector numbers of one size", ""},
    };
    cases[0].layout.replace(0, 2, "4");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Info info(c.file);
        EXPECT_EQ(info.result.status, 0);
        EXPECT_NE(info.result.out.find("  layout: " + c.layout + "\n"), std::string::npos)
            << info.result.out;
        if (!c.slot3.empty()) {
            EXPECT_NE(info.result.out.find(c.slot3), std::string::npos) << info.result.out;
            EXPECT_EQ(info.result.out.find("warning"), std::string::npos)
                << "recognised once, not warned on per track";
        }
    }
}

TEST(D88info, ShowsWhatIsSharedOnce)
{
    Image selfChained;
    selfChained.diskSize = 0;
    selfChained.name = "LOOP"; // a header of zeros alone is no disk at all
    Info self(selfChained.bytes());
    EXPECT_EQ(self.result.status, 0);
    EXPECT_EQ(self.result.out,
              self.path() +
                  ": 64 images in 688 bytes\n"
                  "image 0: offset 0, disk size 0, media 0x00 (2D), not write-protected, 0 tracks, "
                  "name \"LOOP\"\n"
                  "  layout: no tracks\n"
                  "  warning: disk size 0: the image chains to itself\n"
                  "images 1 to 63: offset 0, the same bytes as image 0\n");
    Json doc = Info(selfChained.bytes(), {"--json"}).json();
    ASSERT_EQ(doc["images"].size(), 64u);
    EXPECT_EQ(doc["images"][63]["sameAs"].number, 0);
    EXPECT_EQ(doc["images"][63]["tracks"].type, Json::Null);

    // Slots 5 and 6 hold slot 0's track: listed once, their own IDs checked still.
    Image shared = sixteenSectorDisk(2);
    shared.trackOffsets[5] = 688;
    shared.trackOffsets[6] = 688;
    Info info(shared.bytes());
    EXPECT_NE(
        info.result.out.find("  slot   5 (C2 H1): the same records as slot 0\n"
                             "  slot   6 (C3 H0): the same records as slot 0\n"
                             "  warning: slots 2-4 absent, inside the layout of 4 cylinders x 2 "
                             "heads\n"
                             "  warning: slot 5: 16 of 16 sector IDs name another cylinder or "
                             "head than C 2 H 1\n"),
        std::string::npos)
        << info.result.out;
}

TEST(D88info, StaysSmallOnTracksThatShareTheirRecords)
{
    // Four images of 1 MiB of records of 128 bytes whose counts are all 0, so that no walk ends
    // by its count, and every slot starting somewhere in them: a walk of each would list up to
    // 65,535 records. The file is made and let go of before d88info runs, since a child's peak
    // memory starts from what its parent holds when it forks.
    const size_t recordSize = 16 + 128, records = 1024 * 1024 / recordSize, images = 4;
    TempDir dir;
    const std::string path = dir / "shared.d88";
    const long fileSize = [&] {
        Image image;
        for (int slot = 0; slot < 164; ++slot)
            image.trackOffsets[slot] = uint32_t(688 + recordSize * (size_t(slot) * 397 % records));
        Bytes one = image.bytes();
        one.resize(688 + recordSize * records, 0);
        for (size_t i = 0; i < records; ++i)
            d88build::putLE16(one, 688 + recordSize * i + 14, 128);
        d88build::putLE32(one, 28, uint32_t(one.size()));
        const Bytes file = d88build::concat(std::vector<Bytes>(images, one));
        EXPECT_TRUE(d88build::writeFile(path, file));
        return long(file.size());
    }();

    for (const char* form : {"--json", "--image=0", "--"}) {
        SCOPED_TRACE(form);
        Result r = testsupport::run({d88info, form, path}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_LT(long(r.out.size()), 10 * fileSize);
        EXPECT_LT(r.cpuSeconds, 5.0 * testsupport::slowdown);
#if !defined(__SANITIZE_ADDRESS__) // its shadow memory and quarantine are not the command's
        EXPECT_LT(r.peakKiB * 1024, 4 * fileSize + 16 * 1024 * 1024) << r.peakKiB << " KiB";
#endif
        if (form[2] != 0)
            continue;
        // Each record is listed once, in the track it belongs to.
        size_t listed = 0;
        for (size_t at = 0; (at = r.out.find("  slot ", at)) != std::string::npos; ++at)
            listed += std::strtoul(r.out.c_str() + r.out.find("): ", at) + 3, nullptr, 10);
        EXPECT_EQ(listed, images * records);
    }
}

TEST(D88info, SaysSoWhenMemoryRunsOut)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address space limit";
#else
    // What a report holds at once is a slot's records and warnings: two tracks of 65,535 records
    // of no data, every other one repeating the ID before it, give 32,767 warnings a slot, more
    // than the limit holds.
    Image image;
    for (int slot = 0; slot < 2; ++slot) {
        std::vector<d88build::Sector>& records = image.tracks[slot];
        records.resize(65535);
        for (size_t i = 0; i < records.size(); ++i) {
            records[i].c = uint8_t(i / 2 >> 8);
            records[i].h = uint8_t(slot);
            records[i].r = uint8_t(i / 2);
            records[i].n = 0;
        }
    }
    TempDir dir;
    const std::string path = dir / "big.d88";
    ASSERT_TRUE(d88build::writeFile(path, image.bytes()));
    ASSERT_TRUE(d88build::writeFile(dir / "small.d88", sixteenSectorDisk(1).bytes()));
    Result r =
        testsupport::run({d88info, "--json", path, "small.d88"}, dir.path(), -1, 24L * 1024 * 1024);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "d88info: " + path + ": out of memory\n");
    EXPECT_EQ(r.out.find("{\"file\":\"small.d88\""), 0u) << "the next file is still reported";
#endif
}

TEST(D88info, ReportsEveryFileAndFailsIfAnyFailed)
{
    TempDir dir;
    ASSERT_TRUE(d88build::writeFile(dir / "a.d88", sixteenSectorDisk(1).bytes()));
    ASSERT_TRUE(d88build::writeFile(dir / "c.d88", Image().bytes()));
    Result text = testsupport::run({d88info, "a.d88", "missing.d88", "c.d88"}, dir.path());
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err, "d88info: missing.d88: No such file or directory\n");
    EXPECT_EQ(text.out.find("a.d88: 1 image"), 0u);
    EXPECT_NE(text.out.find("\nc.d88: 1 image"), std::string::npos);

    Result json =
        testsupport::run({d88info, "--json", "a.d88", "missing.d88", "c.d88"}, dir.path());
    EXPECT_EQ(json.status, 1);
    // JSON Lines: a document on each line.
    std::vector<std::string> lines;
    for (size_t at = 0; at < json.out.size();) {
        size_t end = json.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "every document ends its line";
        lines.push_back(json.out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 2u);
    Json a, c;
    ASSERT_TRUE(testsupport::parsed(lines[0], a));
    ASSERT_TRUE(testsupport::parsed(lines[1], c));
    EXPECT_EQ(a["file"].string, "a.d88");
    EXPECT_EQ(c["file"].string, "c.d88");
}

TEST(D88info, GivesThePathAsGivenInJson)
{
    TempDir dir;
    const std::string name = std::string("back\\slash \"q\" \xff\xfe.d88");
    ASSERT_TRUE(d88build::writeFile(dir / name, Image().bytes()));
    Result json = testsupport::run({d88info, "--json", name}, dir.path());
    EXPECT_EQ(json.status, 0);
    Json doc;
    ASSERT_TRUE(testsupport::parsed(json.out, doc));
    EXPECT_EQ(doc["file"].string, "back\\slash \"q\" \xEF\xBF\xBD\xEF\xBF\xBD.d88");
    Result text = testsupport::run({d88info, name}, dir.path());
    EXPECT_EQ(text.out.substr(0, text.out.find(':')), "back\\\\slash \"q\" \\xFF\\xFE.d88");

    // A name that the file opens by, round trip: what JSON gives back opens the file.
    const std::string plain = "dir\\name.d88";
    ASSERT_TRUE(d88build::writeFile(dir / plain, Image().bytes()));
    Result back = testsupport::run({d88info, "--json", plain}, dir.path());
    ASSERT_TRUE(testsupport::parsed(back.out, doc));
    EXPECT_EQ(testsupport::readFile(dir / doc["file"].string),
              testsupport::asString(Image().bytes()));
}

TEST(D88info, SaysEachFaultOnceAndShowsTheFieldsAsStored)
{
    // A disk size of 2 GiB or more: one warning, not one more for every track past it.
    Image huge = sixteenSectorDisk(4);
    huge.diskSize = 0xFFFFFFFFu;
    Info text(huge.bytes());
    EXPECT_EQ(text.result.status, 0);
    size_t warnings = 0;
    for (size_t at = text.result.out.find("warning:"); at != std::string::npos;
         at = text.result.out.find("warning:", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << text.result.out;
    EXPECT_NE(text.result.out.find("warning: disk size 4294967295 is 2 GiB or more"),
              std::string::npos);

    // The name field holds 17 bytes: the 16 of the name and the byte after them.
    Image named;
    named.name = "ABCDEFGHIJKLMNOPQ";
    Info json(named.bytes(), {"--json"});
    const Json image = json.json()["images"][0];
    EXPECT_EQ(image["name"].string, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(image["nameHex"].string, "4142434445464748494a4b4c4d4e4f5051");
}

TEST(D88info, WritesValidUtf8WhateverANameHolds)
{
    TempDir dir;
    // F4 90 80 80 would be U+110000: past Unicode, though a UTF-8 to UTF-8 conversion passes it.
    const std::string past = "\xF4\x90\x80\x80", fileName = "disk" + past + "\xF7\xBF\xBF\xBF.d88";
    Image image = sixteenSectorDisk(1);
    image.name = "N" + past + "\xED\xA0\x80"; // and a surrogate
    ASSERT_TRUE(d88build::writeFile(dir / fileName, image.bytes()));
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
        std::vector<std::string> argv{d88info};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(fileName);
        Result r = testsupport::run(argv, dir.path());
        SCOPED_TRACE(options.empty() ? "text" : "JSON");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(fuzz::isUtf8(r.out)) << r.out;
        if (options.empty()) {
            EXPECT_EQ(r.out.substr(0, r.out.find(':')),
                      "disk\\xF4\\x90\\x80\\x80\\xF7\\xBF\\xBF\\xBF.d88");
        }
    }
}

TEST(D88info, GivesATriageOfManyDisks)
{
    TempDir dir;
    // A clean disk, one cut short in the middle of its tracks, and one missing.
    const Bytes clean = sixteenSectorDisk(80).bytes();
    ASSERT_TRUE(d88build::writeFile(dir / "clean.d88", clean));
    ASSERT_TRUE(d88build::writeFile(dir / "cut.d88", Bytes(clean.begin(), clean.begin() + 200000)));

    // The slots past the end say so in one line, not one each.
    Result text = testsupport::run({d88info, "cut.d88"}, dir.path());
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("  warning: slots 46-79: no record header can be read\n"),
              std::string::npos)
        << text.out;

    Result brief = testsupport::run({d88info, "--brief", "cut.d88"}, dir.path());
    EXPECT_EQ(brief.status, 0);
    EXPECT_EQ(brief.out.find("  slot "), std::string::npos) << "no line for each track";
    std::string expected = text.out;
    for (size_t at; (at = expected.find("  slot ")) != std::string::npos;)
        expected.erase(at, expected.find('\n', at) + 1 - at);
    EXPECT_EQ(brief.out, expected) << "the rest as the full report has it";

    struct Case {
        const char* what;
        std::vector<std::string> files;
        int status;
        std::string out;
    } cases[] = {
        {"a clean disk", {"clean.d88"}, 0, ""},
        {"warnings",
         {"clean.d88", "cut.d88"},
         3,
         "cut.d88: 4 warnings: disk-size-past-file, data-past-file, sectors-missing, "
         "track-unreadable\n"},
        {"a file that cannot be read",
         {"missing.d88", "cut.d88"},
         1,
         "cut.d88: 4 warnings: disk-size-past-file, data-past-file, sectors-missing, "
         "track-unreadable\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{d88info, "--check"};
        argv.insert(argv.end(), c.files.begin(), c.files.end());
        Result r = testsupport::run(argv, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }

    // From a pipe, as out of an archive.
    Result piped =
        testsupport::run({"/bin/sh", "-c", "cat clean.d88 | '" + d88info + "' -"}, dir.path());
    EXPECT_EQ(piped.status, 0);
    Result named = testsupport::run({d88info, "clean.d88"}, dir.path());
    EXPECT_EQ(piped.out, "-" + named.out.substr(named.out.find(':')));
    // From a file that an earlier reader has read into: the rest of it, as cat would give it.
    std::string prefixed = "#!d88 " + testsupport::readFile(dir / "clean.d88");
    ASSERT_TRUE(d88build::writeFile(dir / "prefixed.d88", Bytes(prefixed.begin(), prefixed.end())));
    Result rest = testsupport::run(
        {"/bin/sh", "-c", "(head -c 6 >/dev/null; exec '" + d88info + "' -) < prefixed.d88"},
        dir.path());
    EXPECT_EQ(rest.status, 0);
    EXPECT_EQ(rest.err, "");
    EXPECT_EQ(rest.out, piped.out);
}

TEST(D88info, NamesTheSectorsOfANoteAsTheIdsDo)
{
    // A track of FM sectors on an MFM disk, with a status on a run of them.
    Image disk = sixteenSectorDisk(4);
    disk.tracks[0].clear();
    for (int r = 1; r <= 26; ++r) {
        Sector s = sector(0, 0, r, 0);
        s.density = 0x40;
        s.status = r >= 3 && r <= 9 ? 0xB0 : 0;
        disk.tracks[0].push_back(s);
    }
    disk.tracks[0][12].c = 40;
    Info info(disk.bytes());
    EXPECT_NE(info.result.out.find(
                  "; FM: R1-12, C40 H0 R13, R14-26; status 0xB0 (CRC error in the data field): "
                  "R3-9\n"),
              std::string::npos)
        << info.result.out;
}

TEST(D88info, SaysWhatTheLayoutLacks)
{
    Image gap = sixteenSectorDisk(80);
    for (int slot = 40; slot <= 43; ++slot)
        gap.tracks.erase(slot);
    Image oneHead = sixteenSectorDisk(80);
    oneHead.tracks.erase(7);
    Image singleSided; // a disk of one head: its odd slots are none of it
    for (int slot = 0; slot < 20; slot += 2)
        singleSided.tracks[slot] = sixteenSectorDisk(slot + 1).tracks[slot];
    Image cutByItsWriter = sixteenSectorDisk(80);
    cutByItsWriter.tracks[79].resize(1);
    cutByItsWriter.tracks[79][0].count = 16;
    Image fewer = sixteenSectorDisk(80);
    fewer.tracks[3].erase(fewer.tracks[3].begin() + 4, fewer.tracks[3].begin() + 8);
    Image twoHD = d88build::commonDisk(77, 2, 8, 3, 0x20);
    Image twoHDSaidTwoD = twoHD;
    twoHDSaidTwoD.mediaType = 0x00;
    Image twoDDSaidTwoHD = d88build::commonDisk(80, 2, 16, 1, 0x20);

    struct Case {
        const char* what;
        Bytes file;
        std::vector<std::string> warnings;
    } cases[] = {
        {"slots absent between present ones",
         gap.bytes(),
         {"tracks-missing@-: slots 40-43 absent, inside the layout of 40 cylinders x 2 heads"}},
        {"one head of a cylinder absent",
         oneHead.bytes(),
         {"tracks-missing@-: slot 7 absent, inside the layout of 40 cylinders x 2 heads"}},
        {"a single-sided disk", singleSided.bytes(), {}},
        {"a track cut short by its own writer",
         cutByItsWriter.bytes(),
         {"sectors-missing@79: slot 79: R2-16 missing: the track holds 1 record of the layout's "
          "16"}},
        {"a track of fewer sectors than the layout",
         fewer.bytes(),
         {"sectors-missing@3: slot 3: R5-8 missing: the track holds 12 records of the layout's "
          "16"}},
        {"a 2HD disk", twoHD.bytes(), {}},
        {"a 2HD disk said to be 2D",
         twoHDSaidTwoD.bytes(),
         {"media-disagrees@-: media 0x00 (2D) disagrees with the tracks, 77 cylinders x 2 heads "
          "of 8 x 1024 bytes: those of media 0x20 (2HD)"}},
        {"a 2DD disk said to be 2HD",
         twoDDSaidTwoHD.bytes(),
         {"media-disagrees@-: media 0x20 (2HD) disagrees with the tracks, 80 cylinders x 2 heads "
          "of 16 x 256 bytes: those of media 0x10 (2DD)"}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(warningsOf(c.file), c.warnings);
        // And --check fails the disk.
        ASSERT_TRUE(d88build::writeFile(dir / "disk.d88", c.file));
        Result check = testsupport::run({d88info, "--check", "disk.d88"}, dir.path());
        EXPECT_EQ(check.status, c.warnings.empty() ? 0 : 3) << check.out;
    }

    // The text names the slots in one line.
    Info text(gap.bytes(), {"--brief"});
    EXPECT_NE(text.result.out.find(
                  "\n  warning: slots 40-43 absent, inside the layout of 40 cylinders x 2 heads\n"),
              std::string::npos)
        << text.result.out;
    Json doc = Info(gap.bytes(), {"--json"}).json();
    std::vector<double> absent;
    for (const Json& slot : doc["images"][0]["warnings"][0]["slots"].array)
        absent.push_back(slot.number);
    EXPECT_EQ(absent, (std::vector<double>{40, 41, 42, 43}));
}

TEST(D88info, ChecksAsJsonAndCountsAsTheTextTells)
{
    TempDir dir;
    const Bytes clean = sixteenSectorDisk(80).bytes();
    ASSERT_TRUE(d88build::writeFile(dir / "clean.d88", clean));
    ASSERT_TRUE(d88build::writeFile(dir / "cut.d88", Bytes(clean.begin(), clean.begin() + 200000)));

    Result json = testsupport::run(
        {d88info, "--check", "--json", "clean.d88", "missing.d88", "cut.d88"}, dir.path());
    EXPECT_EQ(json.status, 1) << "a file that cannot be read fails the run";
    EXPECT_EQ(json.err, "d88info: missing.d88: No such file or directory\n");
    EXPECT_EQ(json.out, "{\"file\":\"clean.d88\",\"warnings\":0,\"kinds\":[]}\n"
                        "{\"file\":\"cut.d88\",\"warnings\":4,\"kinds\":[\"disk-size-past-file\","
                        "\"data-past-file\",\"sectors-missing\",\"track-unreadable\"]}\n");
    Result warned = testsupport::run({d88info, "--json", "--check", "cut.d88"}, dir.path());
    EXPECT_EQ(warned.status, 3);
    Json doc;
    ASSERT_TRUE(testsupport::parsed(warned.out, doc));
    EXPECT_EQ(doc["warnings"].number, 4);

    // --check counts the lines of warnings that --brief shows.
    Result brief = testsupport::run({d88info, "--brief", "cut.d88"}, dir.path());
    size_t lines = 0;
    for (size_t at = brief.out.find("  warning: "); at != std::string::npos;
         at = brief.out.find("  warning: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 4u) << brief.out;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--brief", "--json"},
          std::vector<std::string>{"--brief", "--check"},
          std::vector<std::string>{"--check", "--json", "--brief"}}) {
        std::vector<std::string> argv{d88info};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("clean.d88");
        Result r = testsupport::run(argv, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "d88info: --json, --brief and --check each choose the output: give one, "
                         "or --check --json. Try 'd88info --help'.\n");
    }
}

TEST(D88info, NamesTheSectorsOfANoteInROrder)
{
    // An interleaved track, all of it FM and a run of it deleted: each run said whole.
    Image disk = sixteenSectorDisk(2);
    disk.tracks[1].clear();
    for (int r : {1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3, 16, 13, 10, 7, 4}) {
        Sector s = sector(0, 1, r, 1);
        s.density = 0x40;
        s.deletedMark = r >= 5 && r <= 12 ? 0x10 : 0;
        disk.tracks[1].push_back(s);
    }
    Info info(disk.bytes());
    EXPECT_NE(info.result.out.find("  slot   1 (C0 H1): 16 records: C0 H1 N1 "
                                   "R1,14,11,8,5,2,15,12,9,6,3,16,13,10,7,4; FM: R1-16; deleted "
                                   "data: R5-12\n"),
              std::string::npos)
        << info.result.out;
}
