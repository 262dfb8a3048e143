// d88pack as a user runs it: the built binary in a fresh directory, its exit status, its
// messages, and the D88 file it writes, read back with the built d88raw and d88info.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "tests/support/run.h"

using d88build::Bytes;
using d88build::Image;
using d88build::Sector;
using testsupport::asString;
using testsupport::readFile;
using testsupport::Result;
using testsupport::TempDir;

namespace {

const std::string d88pack = D88PACK_PATH;
const std::string d88raw = D88RAW_PATH;
const std::string d88info = D88INFO_PATH;

// `size` bytes that differ from sector to sector and within each.
Bytes rawBytes(size_t size, unsigned seed = 1)
{
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : out) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return out;
}

Result runIn(const TempDir& work, std::vector<std::string> argv)
{
    return testsupport::run(argv, work.path());
}

// How many bytes of `a` and `b`, of one size, differ.
size_t differing(const std::string& a, const std::string& b)
{
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        n += a[i] != b[i];
    return n;
}

// A disk that d88raw cannot read by its layout alone: sectors out of order, foreign C and H, an
// FM track of another size, a deleted-data mark and CRC statuses, and a sector stored twice.
Image oddDisk()
{
    Image image = d88build::labelledDisk(6, 16, 1);
    std::reverse(image.tracks[0].begin(), image.tracks[0].end());
    image.tracks[1][2].c = 9;
    image.tracks[1][2].h = 1;
    image.tracks[2].clear();
    for (int r = 1; r <= 26; ++r) {
        Sector s = d88build::labelledSector(2, r, 0);
        s.density = 0x40;
        image.tracks[2].push_back(s);
    }
    image.tracks[3][4].deletedMark = 0x10;
    image.tracks[3][4].status = 0x10;
    image.tracks[3][6].status = 0xB0;
    image.tracks[4][0].status = 0xA0;
    Sector again = image.tracks[5][3];
    again.data.assign(256, 'x');
    image.tracks[5].push_back(again);
    image.name = "ODD";
    image.mediaType = 0x10;
    return image;
}

} // namespace

TEST(D88pack, MakesEachFormatOfTheTableAndD88rawGivesTheRawImageBack)
{
    struct Case {
        const char* format;
        Image disk; // the disk d88pack is to write, byte for byte
        std::vector<std::string> rawOptions;
        bool bySize = true; // a raw image of its size is taken to be of it
    } cases[] = {
        {"2d", d88build::commonDisk(40, 2, 16, 1, 0x00), {}},
        {"2dd8", d88build::commonDisk(80, 2, 8, 2, 0x10), {}},
        {"2dd9", d88build::commonDisk(80, 2, 9, 2, 0x10), {}},
        {"2hd", d88build::commonDisk(77, 2, 8, 3, 0x20), {}},
        {"2hd15", d88build::commonDisk(80, 2, 15, 2, 0x20), {}},
        {"2hd18", d88build::commonDisk(80, 2, 18, 2, 0x20), {}},
        {"2hd26", d88build::commonDisk(77, 2, 26, 1, 0x20, true), {"--per-track"}},
        // The disk BASICs' 2DD has 2dd8's size, and 2hd26mfm is named only.
        {"2dd16", d88build::commonDisk(80, 2, 16, 1, 0x10), {}, false},
        {"2hd26mfm", d88build::commonDisk(77, 2, 26, 1, 0x20), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        TempDir work;
        const Bytes disk = c.disk.bytes();
        ASSERT_TRUE(d88build::writeFile(work / "disk.d88", disk));
        std::vector<std::string> raw = {d88raw, "-o", "disk.img", "disk.d88"};
        raw.insert(raw.begin() + 1, c.rawOptions.begin(), c.rawOptions.end());
        ASSERT_EQ(runIn(work, raw).status, 0);
        // By name, and guessed from the size alone.
        for (bool named : {true, false}) {
            std::vector<std::string> pack = {d88pack, "-o", "new.d88", "disk.img"};
            if (named)
                pack.insert(pack.begin() + 1, {"--format", c.format});
            Result r = runIn(work, pack);
            if (!named && !c.bySize) {
                EXPECT_FALSE(r.status == 0 && readFile(work / "new.d88") == asString(disk));
                continue;
            }
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(readFile(work / "new.d88") == asString(disk)) << "the disk itself";
        }
        ASSERT_EQ(runIn(work, {d88pack, "--format", c.format, "-o", "new.d88", "disk.img"}).status,
                  0);
        raw[raw.size() - 1] = "new.d88";
        raw[raw.size() - 2] = "again.img";
        EXPECT_EQ(runIn(work, raw).status, 0);
        EXPECT_TRUE(readFile(work / "again.img") == readFile(work / "disk.img"));
        Result check = runIn(work, {d88info, "--check", "new.d88"});
        EXPECT_EQ(check.status, 0) << check.out;
    }
}

TEST(D88pack, TakesAGeometryGivenByOptions)
{
    struct Case {
        const char* what;
        std::vector<std::string> geometry;
        size_t size;
        std::vector<std::string> rawOptions; // what d88raw needs to read it back
        const char* layout;                  // d88info's layout line
    } cases[] = {
        {"2DD of 10 sectors, cylinders from the size",
         {"--sectors", "1-10", "--size", "2"},
         80 * 2 * 10 * 512,
         {},
         "  layout: 160 tracks x 10 sectors of 512 bytes (N 2), R 1-10, MFM, 80 cylinders x 2 "
         "heads"},
        {"single-sided FM, sectors from 0",
         {"--sectors", "0-15", "--size", "0", "--heads", "1", "--cylinders", "35", "--fm"},
         35 * 16 * 128,
         {},
         "  layout: 35 tracks x 16 sectors of 128 bytes (N 0), R 0-15, FM, 35 cylinders x 1 "
         "head"},
        {"8 x 1024 on 3 cylinders",
         {"--sectors", "1-8", "--size", "3", "--cylinders", "3"},
         3 * 2 * 8 * 1024,
         {},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const Bytes raw = rawBytes(c.size);
        ASSERT_TRUE(d88build::writeFile(work / "disk.img", raw));
        std::vector<std::string> pack = {d88pack, "-o", "new.d88", "disk.img"};
        pack.insert(pack.begin() + 1, c.geometry.begin(), c.geometry.end());
        Result r = runIn(work, pack);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        Result back = runIn(work, {d88raw, "-o", "again.img", "new.d88"});
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_TRUE(readFile(work / "again.img") == asString(raw));
        Result info = runIn(work, {d88info, "--brief", "new.d88"});
        EXPECT_EQ(info.status, 0);
        EXPECT_EQ(info.out.find("warning"), std::string::npos) << info.out;
        if (c.layout) {
            EXPECT_NE(info.out.find(std::string(c.layout) + "\n"), std::string::npos) << info.out;
        }
    }
}

TEST(D88pack, WritesTheHeaderAsAsked)
{
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "a.img", rawBytes(327680, 1)));
    ASSERT_TRUE(d88build::writeFile(work / "b.img", rawBytes(1474560, 2)));
    Result r = runIn(work, {d88pack, "--name", "テスト disk", "--media", "2dd", "--write-protect",
                            "-o", "two.d88", "a.img", "b.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = readFile(work / "two.d88");
    // The name in Shift-JIS, zero-padded; write protect and media as given, for both images.
    const std::string name = "\x83\x65\x83\x58\x83\x67 disk";
    EXPECT_EQ(file.substr(0, 17), name + std::string(17 - name.size(), '\0'));
    EXPECT_EQ(file[26], '\x10');
    EXPECT_EQ(file[27], '\x10');
    Result split = runIn(work, {D88SPLIT_PATH, "two.d88"});
    EXPECT_EQ(split.status, 0);
    Result first = runIn(work, {d88raw, "-o", "a2.img", "two.00.d88"});
    Result second = runIn(work, {d88raw, "-o", "b2.img", "two.01.d88"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(readFile(work / "a2.img") == readFile(work / "a.img"));
    EXPECT_TRUE(readFile(work / "b2.img") == readFile(work / "b.img"));
    const std::string second0 = readFile(work / "two.01.d88");
    EXPECT_EQ(second0.substr(0, 17), file.substr(0, 17));
    EXPECT_EQ(second0[27], '\x10');

    // Standard in and standard out.
    Result piped = testsupport::run(
        {"/bin/sh", "-c", "'" + d88pack + "' --format 2d - < a.img | cat > p.d88"}, work.path());
    EXPECT_EQ(piped.status, 0);
    Result pack = runIn(work, {d88pack, "-o", "a.d88", "a.img"});
    EXPECT_EQ(pack.status, 0);
    EXPECT_TRUE(readFile(work / "p.d88") == readFile(work / "a.d88"));
    EXPECT_EQ(readFile(work / "a.d88")[27], '\0') << "2D by the table";
}

TEST(D88pack, RefusesWhatItCannotWriteAsAsked)
{
    struct Case {
        const char* what;
        size_t size;
        std::vector<std::string> options;
        int status;
        std::string err;
    } cases[] = {
        {"a size of no format",
         1000,
         {},
         2,
         "d88pack: disk.img: 1000 bytes is the size of no format of the table (2d 327680, 2dd8 "
         "655360, 2dd9 737280, 2hd 1261568, 2hd15 1228800, 2hd18 1474560, 2hd26 1021696): give "
         "--format, or --sectors and --size\n"},
        {"longer than the format",
         327681,
         {"--format", "2d"},
         1,
         "d88pack: disk.img: is 327681 bytes, but the format 2d holds 327680; nothing written\n"},
        {"shorter than the format",
         1000,
         {"--format", "2d"},
         1,
         "d88pack: disk.img: is 1000 bytes, but the format 2d holds 327680; --pad fills the "
         "rest\n"},
        {"no whole cylinders",
         1000,
         {"--sectors", "1-16", "--size", "1"},
         1,
         "d88pack: disk.img: 1000 bytes is not a whole number from 1 to 82 of cylinders of 8192 "
         "bytes; give --cylinders\n"},
        {"a geometry past the track table",
         size_t(84) * 2 * 16 * 256,
         {"--sectors", "1-16", "--size", "1", "--cylinders", "84"},
         1,
         "d88pack: disk.img: 84 cylinders of 2 heads need track slots up to 167, past the 164 of "
         "a D88 image's table: at most 82 cylinders\n"},
        {"a name too long",
         327680,
         {"--name", "ABCDEFGHIJKLMNOPQ"},
         1,
         "d88pack: --name 'ABCDEFGHIJKLMNOPQ': is 17 bytes in Shift-JIS; a name holds 16\n"},
        {"a name beyond Shift-JIS",
         327680,
         {"--name", "disk \xF0\x9F\x98\x80"},
         1,
         "d88pack: --name 'disk \xF0\x9F\x98\x80': cannot be written in Shift-JIS\n"},
        {"the output is the input",
         327680,
         {"-o", "disk.img"},
         1,
         "d88pack: disk.img: is the input file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const Bytes raw = rawBytes(c.size);
        ASSERT_TRUE(d88build::writeFile(work / "disk.img", raw));
        std::vector<std::string> argv = {d88pack};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        if (std::find(c.options.begin(), c.options.end(), "-o") == c.options.end())
            argv.insert(argv.end(), {"-o", "new.d88"});
        argv.push_back("disk.img");
        Result r = runIn(work, argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(work.entries(), std::vector<std::string>{"disk.img"}) << "nothing written";
        EXPECT_TRUE(readFile(work / "disk.img") == asString(raw));
    }

    // --pad fills the rest, and says so: not a clean result.
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "disk.img", rawBytes(1000)));
    Result r = runIn(
        work, {d88pack, "--format", "2d", "--pad", "--fill", "0xE5", "-o", "new.d88", "disk.img"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "d88pack: disk.img: is 1000 bytes, but the format 2d holds 327680: the rest "
                     "filled with 0xE5\n");
    ASSERT_EQ(runIn(work, {d88raw, "-o", "back.img", "new.d88"}).status, 0);
    EXPECT_TRUE(readFile(work / "back.img") ==
                asString(rawBytes(1000)) + std::string(327680 - 1000, '\xE5'));
}

TEST(D88pack, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, "d88pack: no raw image given. Try 'd88pack --help'.\n"},
        {{"--format", "3hd", "x"},
         "d88pack: --format '3hd': not a format of the table (2d, 2dd8, 2dd9, 2dd16, 2hd, 2hd15, "
         "2hd18, 2hd26, 2hd26mfm). Try 'd88pack --help'.\n"},
        {{"--format", "2d", "--sectors", "1-16", "x"},
         "d88pack: --format and the geometry's options exclude each other. Try 'd88pack "
         "--help'.\n"},
        {{"--sectors", "1-16", "x"},
         "d88pack: a geometry needs --sectors and --size. Try 'd88pack --help'.\n"},
        {{"--like", "d.d88", "a", "b"},
         "d88pack: --like puts back one raw image. Try 'd88pack --help'.\n"},
        {{"--like", "d.d88", "--name", "X", "a"},
         "d88pack: --like takes the disk's own geometry and header: no --format, --fm, --pad, "
         "--name, --media or --write-protect. Try 'd88pack --help'.\n"},
        {{"--per-track", "a"},
         "d88pack: --image, --per-track and --force go with --like. Try 'd88pack --help'.\n"},
        {{"-", "-"}, "d88pack: standard input can be read once. Try 'd88pack --help'.\n"},
    };
    TempDir work;
    for (const Case& c : cases) {
        std::vector<std::string> argv = {d88pack};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = runIn(work, argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    Result help = runIn(work, {d88pack, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: d88pack", 0), 0u);
    Result version = runIn(work, {d88pack, "--version"});
    EXPECT_EQ(version.out, "d88pack " D88_VERSION "\n");
}

TEST(D88pack, PutsARawImageBackIntoItsDisk)
{
    struct Case {
        const char* what;
        Image disk;
        std::vector<std::string> options;
    } cases[] = {
        {"an odd disk, per track", oddDisk(), {"--per-track"}},
        {"an odd disk, by its layout", oddDisk(), {}},
        {"the 26-sector disk, per track",
         d88build::commonDisk(77, 2, 26, 1, 0x20, true),
         {"--per-track"}},
        {"a layout given", oddDisk(), {"--sectors", "1-8", "--size", "1", "--cylinders", "4"}},
        {"as many cylinders as the track table holds", oddDisk(), {"--cylinders", "82"}},
        {"an image of no tracks",
         Image(),
         {"--sectors", "1-16", "--size", "1", "--cylinders", "2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const Bytes disk = c.disk.bytes();
        ASSERT_TRUE(d88build::writeFile(work / "disk.d88", disk));
        std::vector<std::string> raw = {d88raw, "-q", "-o", "disk.img", "disk.d88"};
        raw.insert(raw.begin() + 1, c.options.begin(), c.options.end());
        runIn(work, raw);
        std::vector<std::string> pack = {d88pack, "--like",  "disk.d88",
                                         "-o",    "new.d88", "disk.img"};
        pack.insert(pack.begin() + 1, c.options.begin(), c.options.end());
        Result r = runIn(work, pack);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(readFile(work / "new.d88") == asString(disk)) << "the disk byte for byte";

        // A changed raw image changes those sectors' data and nothing else.
        std::string img = readFile(work / "disk.img");
        for (size_t at = 100; at < img.size(); at += 4000)
            img[at] = char(img[at] ^ 0x5A);
        ASSERT_TRUE(d88build::writeFile(work / "changed.img", Bytes(img.begin(), img.end())));
        pack.back() = "changed.img";
        Result changed = runIn(work, pack);
        const std::string out = readFile(work / "new.d88");
        ASSERT_EQ(out.size(), disk.size());
        raw[raw.size() - 1] = "new.d88";
        raw[raw.size() - 2] = "again.img";
        runIn(work, raw);
        const std::string again = readFile(work / "again.img");
        // Where d88raw filled a sector the change has no place: said, and the rest written.
        const size_t lost = differing(again, img);
        EXPECT_EQ(differing(out, asString(disk)) + lost, (img.size() - 100 + 3999) / 4000);
        EXPECT_EQ(changed.status, lost ? 3 : 0) << changed.err;
    }
}

TEST(D88pack, RefusesToPutBackWhatDoesNotFit)
{
    Image shared = d88build::labelledDisk(4, 16, 1);
    shared.trackOffsets[3] = 688; // slot 3 holds slot 0's track
    // Slot 1 begins within the data of slot 0's R1: its first record header is those bytes.
    Image inside = d88build::labelledDisk(2, 16, 1);
    inside.trackOffsets[1] = 688 + 16 + 100;
    // Two images; the last sector of the first holds 100 bytes before its image ends, and its
    // data size of 256 runs on over the second image's header.
    Image first = d88build::labelledDisk(2, 16, 1);
    first.tracks[1].back().data.resize(100);
    first.tracks[1].back().dataSize = 256;
    const Bytes chained =
        d88build::concat({first.bytes(), d88build::labelledDisk(2, 16, 1).bytes()});
    struct Case {
        const char* what;
        Bytes disk;
        std::vector<std::string> options;
        std::function<void(std::string&)> change;
        int status;
        std::string err;
    } cases[] = {
        {"a raw image of another size",
         d88build::labelledDisk(4, 16, 1).bytes(),
         {},
         [](std::string& img) { img += "x"; },
         1,
         "d88pack: disk.img: is 16385 bytes, but d88raw writes 16384 of disk.d88 with these "
         "options; nothing written\n"},
        {"a shared track changed once",
         shared.bytes(),
         {"--per-track"},
         [](std::string& img) { img[3 * 4096] ^= 1; },
         1,
         "d88pack: disk.img: C0 H0 (slot 0) R1 and C1 H1 (slot 3) C0 H0 R1 are the same bytes of "
         "the disk, and the raw image holds them differently; nothing written\n"},
        {"a record header changed",
         inside.bytes(),
         {"--sectors", "1-16", "--size", "1", "--cylinders", "1", "--heads", "1"},
         [](std::string& img) { img[100 + 2] ^= 1; },
         1,
         "d88pack: disk.img: C0 H0 (slot 0) R1: their data in the disk runs over record headers, "
         "and the raw image changes them; nothing written\n"},
        {"the next image's disk size changed to 0",
         chained,
         {},
         [](std::string& img) {
             for (int i = 0; i < 4; ++i)
                 img[2 * 4096 - 256 + 100 + 28 + size_t(i)] = 0;
         },
         1,
         "d88pack: disk.img: C0 H1 (slot 1) R16: their data in the disk runs over the header of "
         "image 1, and the raw image changes them; nothing written\n"},
        {"a geometry past the track table",
         d88build::labelledDisk(4, 16, 1).bytes(),
         {"--cylinders", "84"},
         [](std::string&) {},
         1,
         "d88pack: disk.d88: 84 cylinders of 2 heads need track slots up to 167, past the 164 of "
         "a D88 image's table: at most 82 cylinders\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        ASSERT_TRUE(d88build::writeFile(work / "disk.d88", c.disk));
        std::vector<std::string> raw = {d88raw, "-q", "-o", "disk.img", "disk.d88"};
        raw.insert(raw.begin() + 1, c.options.begin(), c.options.end());
        runIn(work, raw);
        std::string img = readFile(work / "disk.img");
        c.change(img);
        ASSERT_TRUE(d88build::writeFile(work / "disk.img", Bytes(img.begin(), img.end())));
        std::vector<std::string> pack = {d88pack, "--like",  "disk.d88",
                                         "-o",    "new.d88", "disk.img"};
        pack.insert(pack.begin() + 1, c.options.begin(), c.options.end());
        Result r = runIn(work, pack);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(work.entries(), (std::vector<std::string>{"disk.d88", "disk.img"}));
        EXPECT_TRUE(readFile(work / "disk.d88") == asString(c.disk));
    }

    // Unchanged, such raw images go back as they were: the sectors a search of a slot finds in
    // the tracks after it, as d88raw --per-track writes them, too.
    Image searchedOn = d88build::labelledDisk(4, 16, 1);
    for (Sector& s : searchedOn.tracks[1])
        s.count = 0x1000;
    const struct {
        Bytes disk;
        std::vector<std::string> options;
    } unchanged[] = {{chained, {}}, {searchedOn.bytes(), {"--per-track"}}};
    for (const auto& u : unchanged) {
        TempDir work;
        ASSERT_TRUE(d88build::writeFile(work / "disk.d88", u.disk));
        std::vector<std::string> raw = {d88raw, "-q", "-o", "disk.img", "disk.d88"};
        raw.insert(raw.begin() + 1, u.options.begin(), u.options.end());
        runIn(work, raw);
        std::vector<std::string> pack = {d88pack, "--like",  "disk.d88",
                                         "-o",    "new.d88", "disk.img"};
        pack.insert(pack.begin() + 1, u.options.begin(), u.options.end());
        Result r = runIn(work, pack);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readFile(work / "new.d88") == asString(u.disk));
    }

    // What d88raw filled has no place: said, status 3, the rest written.
    TempDir work;
    Image missing = d88build::labelledDisk(2, 16, 1);
    missing.tracks[1].erase(missing.tracks[1].begin() + 4); // R5 of slot 1
    ASSERT_TRUE(d88build::writeFile(work / "disk.d88", missing.bytes()));
    runIn(work, {d88raw, "-q", "-o", "disk.img", "disk.d88"});
    std::string img = readFile(work / "disk.img");
    img[16 * 256 + 4 * 256 + 7] = 'Z';
    img[0] = 'A';
    ASSERT_TRUE(d88build::writeFile(work / "disk.img", Bytes(img.begin(), img.end())));
    Result r = runIn(work, {d88pack, "--like", "disk.d88", "-o", "new.d88", "disk.img"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "d88pack: disk.img: C0 H1 (slot 1) R5: the raw image holds bytes there that "
                     "d88raw filled, which have no place in the disk: not written\n");
    EXPECT_EQ(readFile(work / "new.d88")[688 + 16], 'A');
    Result same = runIn(work, {d88pack, "--like", "disk.d88", "-o", "disk.d88", "disk.img"});
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "d88pack: disk.d88: is the input file\n");
}

// A file-size limit (ulimit -f) stops a write as any failed write does: one line naming the output
// and the reason, status 1, nothing left behind; the limit's signal does not end the command.
TEST(D88pack, SaysSoWhenAFileSizeLimitStopsTheOutput)
{
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "disk.img", rawBytes(327680)));
    ASSERT_EQ(runIn(work, {d88pack, "-o", "disk.d88", "disk.img"}).status, 0);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"a raw image", {"-o", "new.d88", "disk.img"}, "d88pack: new.d88: File too large\n"},
        {"a raw image put back",
         {"--like", "disk.d88", "-o", "new.d88", "disk.img"},
         "d88pack: new.d88: File too large\n"},
        {"standard output, a file", {"disk.img"}, "d88pack: standard output: File too large\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{d88pack};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = testsupport::runUnderUlimit(argv, work.path(), 8);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(work.entries(), (std::vector<std::string>{"disk.d88", "disk.img"}));
    }
}

// The test of a file being an input is the same for every kind of file: a device read as the raw
// image is not written either, as cp refuses to copy a file onto itself.
TEST(D88pack, NeverWritesAnInputThatIsADevice)
{
    // The device reached through a link of the test's own, to a descriptor open on it: never a
    // system path that a faulty build could rename a file over.
    TempDir work;
    ASSERT_EQ(symlink("/proc/self/fd/3", (work / "null").c_str()), 0);
    Result r = testsupport::runWithDescriptor3(
        {d88pack, "--format", "2d", "--pad", "-o", "null", "null"}, work.path(), "3<>/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "d88pack: null: is 0 bytes, but the format 2d holds 327680: the rest "
                     "filled with 0x00\nd88pack: null: is the input file\n");
    Result other = testsupport::runWithDescriptor3(
        {d88pack, "--format", "2d", "--pad", "-o", "new.d88", "null"}, work.path(), "3<>/dev/null");
    EXPECT_EQ(other.status, 3) << other.err;
    EXPECT_EQ(work.entries(), (std::vector<std::string>{"new.d88", "null"}));
}

TEST(D88pack, PutsTheRealDisksBackTogether)
{
    const std::string folder = REALDISKS_DIR;
    if (!std::filesystem::is_directory(folder))
        GTEST_SKIP() << "no real disks at " << folder;
    TempDir work;
    int formatted = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".d88")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        const std::string disk = entry.path().string();
        if (runIn(work, {d88raw, "-q", "-o", "disk.img", disk}).status != 0)
            continue; // an unformatted disk has no layout to take apart
        ++formatted;
        Result r = runIn(work, {d88pack, "--like", disk, "-o", "new.d88", "disk.img"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(readFile(work / "new.d88") == readFile(disk));
    }
    EXPECT_GT(formatted, 0);
}
