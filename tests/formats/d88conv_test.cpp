// d88conv as a user runs it: the built binary in a fresh directory, its exit status, its messages
// and the file it writes; and every format with a writer, D88 to it and back, either the same
// sectors or a note for each that is not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "formats/formats.h"
#include "tests/support/run.h"

using d88build::Bytes;
using d88build::Image;
using testsupport::asString;
using testsupport::readFile;
using testsupport::Result;
using testsupport::TempDir;

namespace {

const std::string d88conv = D88CONV_PATH;

Result conv(const TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), d88conv);
    return testsupport::run(args, dir.path());
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A 2D disk of the usual copy protections: an FM track 0, a data CRC error, a deleted-data mark,
// mixed sizes on a track, a duplicate ID, an ID of another C and H than its track's, and a
// sector of N 6.
Image protectedDisk()
{
    Image image = d88build::commonDisk(40, 2, 16, 1, 0x00, true);
    image.name = "PROTECTED";
    image.tracks[3][1].status = 0xB0;
    image.tracks[4][2].deletedMark = 0x10;
    image.tracks[4][2].status = 0x10;
    image.tracks[5][0] = d88build::filledSector(2, 1, 1, 2, 512, 0x55);
    image.tracks[6][5] = image.tracks[6][4];
    image.tracks[6][5].data.assign(256, 0xAA);
    image.tracks[7][7].c = 30;
    image.tracks[7][7].h = 1;
    image.tracks[8] = {d88build::filledSector(4, 0, 1, 6, 8192, 0x66)};
    return image;
}

} // namespace

TEST(D88conv, D88ToD88IsExactWithEveryImageOfAChainOrTheOneAskedFor)
{
    TempDir work;
    Image second = d88build::commonDisk(2, 2, 8, 3, 0x20);
    second.name = "SECOND";
    const Bytes a = protectedDisk().bytes(), b = second.bytes();
    ASSERT_TRUE(d88build::writeFile(work / "in.d88", a));
    ASSERT_TRUE(d88build::writeFile(work / "two.D77", d88build::concat({a, b})));

    Result one = conv(work, {"in.d88", "-o", "out.d88"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, "");
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(readFile(work / "out.d88"), asString(a));

    Result chain = conv(work, {"two.D77", "-o", "chain.88d"});
    EXPECT_EQ(chain.status, 0);
    EXPECT_EQ(chain.err, "");
    EXPECT_EQ(readFile(work / "chain.88d"), asString(d88build::concat({a, b})));

    Result picked = conv(work, {"--image", "1", "two.D77", "-o", "picked", "--output-format=d88"});
    EXPECT_EQ(picked.status, 0);
    EXPECT_EQ(picked.err, "");
    EXPECT_EQ(readFile(work / "picked"), asString(b));
}

TEST(D88conv, WritesStandardOutputAndSaysAWriteThatFailsLeavingNothing)
{
    TempDir work;
    const Bytes disk = protectedDisk().bytes();
    ASSERT_TRUE(d88build::writeFile(work / "in.d88", disk));
    Result piped = conv(work, {"in.d88", "-o", "-", "--output-format", "d88"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, asString(disk));

    // A link of the test's own to a full device, and a link in a name's place that is kept.
    ASSERT_EQ(symlink("/proc/self/fd/3", (work / "full.d88").c_str()), 0);
    Result full = testsupport::runWithDescriptor3({d88conv, "in.d88", "-o", "full.d88"},
                                                  work.path(), "3>/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "d88conv: full.d88: No space left on device\n");
    EXPECT_EQ(work.entries(), (std::vector<std::string>{"full.d88", "in.d88"}));
}

TEST(D88conv, SaysWhatAnUnsoundD88LosesAndEndsWithStatus3)
{
    TempDir work;
    Image image = d88build::commonDisk(2, 2, 4, 1, 0x00);
    image.tracks[1][2].count = 9;
    image.trackOffsets[2] = 688;
    ASSERT_TRUE(d88build::writeFile(work / "odd.d88", image.bytes()));
    Result r = conv(work, {"odd.d88", "-o", "out.d88"});
    EXPECT_EQ(r.status, 3);
    // Slot 2's own records are left behind slot 1's, as bytes no track holds.
    EXPECT_EQ(r.err, "d88conv: odd.d88: cylinder 0 head 1 (slot 1): a record count of 9 disagrees "
                     "with its 4 records; every count is written as 4\n"
                     "d88conv: odd.d88: cylinder 0 head 1 (slot 1): the 1088 bytes after its "
                     "records are not kept\n"
                     "d88conv: odd.d88: cylinder 1 head 0 (slot 2): its records are those of slot "
                     "0; it is written as a copy of its own\n"
                     "d88conv: odd.d88: its tracks are stored out of slot order; they are written "
                     "in slot order\n");
    // What is written is sound: converted again, it is exact.
    Result again = conv(work, {"out.d88", "-o", "again.d88"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(readFile(work / "again.d88"), readFile(work / "out.d88"));
}

TEST(D88conv, SaysTheHeaderFieldsAFormatCannotHold)
{
    TempDir work;
    Image image = d88build::commonDisk(77, 2, 8, 3, 0x20);
    image.name = "GAME DISK";
    image.writeProtect = 0x10;
    ASSERT_TRUE(d88build::writeFile(work / "in.d88", image.bytes()));
    struct Case {
        const char* out;
        std::string err;
    } cases[] = {
        {"out.imd", "d88conv: out.imd: the name \"GAME DISK\" is not kept: IMD holds none\n"
                    "d88conv: out.imd: write protection is not kept: IMD holds none\n"},
        {"out.hdm", "d88conv: out.hdm: the name \"GAME DISK\" is not kept: HDM holds none\n"
                    "d88conv: out.hdm: write protection is not kept: HDM holds none\n"},
        {"out.d88", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const Result r = conv(work, {"in.d88", "-o", c.out});
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 3);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(readFile(work / "out.d88"), readFile(work / "in.d88"));
}

TEST(D88conv, RefusesWhatItCannotDoInOneLineAndWritesNothing)
{
    TempDir work;
    const Bytes disk = d88build::commonDisk(2, 2, 8, 3, 0x20).bytes();
    ASSERT_TRUE(d88build::writeFile(work / "disk.d88", disk));
    ASSERT_TRUE(d88build::writeFile(work / "two.d88", d88build::concat({disk, disk})));
    ASSERT_TRUE(d88build::writeFile(work / "disk.imd", disk));
    std::string text;
    while (text.size() < 3000)
        text += "This is a line of text, not a disk. ";
    ASSERT_TRUE(d88build::writeFile(work / "text.d88", Bytes(text.begin(), text.end())));
    ASSERT_EQ(mkdir((work / "folder.d88").c_str(), 0755), 0);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"a chain to a format of one disk",
         {"two.d88", "-o", "out.hfe"},
         1,
         "d88conv: two.d88: holds 2 images, and HFE holds one disk; choose one with --image N (0 "
         "to 1)\n"},
        {"an image past the chain",
         {"--image", "2", "two.d88", "-o", "out.d88"},
         1,
         "d88conv: two.d88: holds 2 images; there is no image 2\n"},
        {"another format named than the content's",
         {"--input-format", "hfe", "disk.d88", "-o", "out.d88"},
         1,
         "d88conv: disk.d88: is D88 by its content, not HFE as --input-format says; --force "
         "reads it as HFE\n"},
        {"another format by the name than the content's",
         {"disk.imd", "-o", "out.d88"},
         1,
         "d88conv: disk.imd: is D88 by its content, not IMD as its name says; --force reads it "
         "as IMD\n"},
        {"no such file",
         {"none.d88", "-o", "out.d88"},
         1,
         "d88conv: none.d88: No such file or directory\n"},
        {"a directory",
         {"folder.d88", "-o", "out.d88"},
         1,
         "d88conv: folder.d88: Is a directory\n"},
        {"the output is the input",
         {"disk.d88", "-o", "disk.d88"},
         1,
         "d88conv: disk.d88: is the input file\n"},
        {"no output",
         {"disk.d88"},
         2,
         "d88conv: no output file: give -o OUT. Try 'd88conv --help'.\n"},
        {"an output name of no format",
         {"disk.d88", "-o", "out.bin"},
         2,
         "d88conv: 'out.bin': its name does not say a format to write; name one with "
         "--output-format. Try 'd88conv --help'.\n"},
        {"a format only read",
         {"disk.d88", "-o", "out.td0"},
         2,
         "d88conv: 'out.td0': d88conv reads td0 files, but does not write them. Try 'd88conv "
         "--help'.\n"},
        {"an unknown format",
         {"--output-format", "scp", "disk.d88", "-o", "out.d88"},
         2,
         "d88conv: --output-format 'scp': not a format d88conv knows (d88, hfe, imd, dmk, fdi, "
         "hdm, nfd, dim, td0). Try 'd88conv --help'.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = conv(work, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(exists(work / "out.d88"));
        EXPECT_FALSE(exists(work / "out.hfe"));
    }
    EXPECT_EQ(readFile(work / "disk.d88"), asString(disk));

    // A file that is no D88 file, by its name: the reader's reasons.
    Result r = conv(work, {"text.d88", "-o", "out.d88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("d88conv: text.d88: image 0 is not a D88 image (", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// Every format with a writer, D88 itself too: D88 to it and back gives the same sectors, or says of
// each one it does not give back the same that it is not kept.
class D88convFormat : public testing::TestWithParam<const d88formats::Format*> {};

namespace {

std::string extensionOf(const d88formats::Format& f)
{
    const std::string list = f.extensions;
    return list.substr(0, list.find(' '));
}

d88formats::Disk readBack(const std::string& path)
{
    const std::string text = readFile(path);
    d88formats::Disk disk;
    d88formats::Report report;
    EXPECT_TRUE(d88formats::readD88(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                    d88formats::ReadOptions(), disk, report))
        << report.reason;
    return disk;
}

bool sameSector(const d88formats::Sector& a, const d88formats::Sector& b)
{
    return a.c == b.c && a.h == b.h && a.r == b.r && a.n == b.n && a.density == b.density &&
           a.deletedMark == b.deletedMark && a.status == b.status && a.data == b.data;
}

// Whether `notes` (standard error's lines) say something of `sector`, or of its whole track.
bool said(const std::string& notes, const d88formats::Track& track,
          const d88formats::Sector& sector)
{
    const std::string place =
        "cylinder " + std::to_string(track.cylinder) + " head " + std::to_string(track.head);
    return notes.find(d88formats::sectorName(track, sector)) != std::string::npos ||
           notes.find(": " + place + ":") != std::string::npos ||
           notes.find(": " + place + " (") != std::string::npos;
}

// Converts `image` to the format and back, and checks that every sector comes back the same or is
// said not to.
void roundTrip(const d88formats::Format& f, const Image& image, const char* what, bool mustBeExact)
{
    SCOPED_TRACE(what);
    TempDir work;
    EXPECT_TRUE(d88build::writeFile(work / "in.d88", image.bytes()));
    const std::string middle = "middle" + extensionOf(f);
    Result there = conv(work, {"in.d88", "-o", middle});
    Result back = conv(work, {middle, "-o", "back.d88"});
    // A format that cannot hold the disk at all (HDM of a 2D disk) refuses it, saying why.
    if (there.status == 1 && !mustBeExact) {
        EXPECT_EQ(std::count(there.err.begin(), there.err.end(), '\n'), 1) << there.err;
        EXPECT_EQ(there.err.rfind("d88conv: " + middle + ": ", 0), 0u) << there.err;
        EXPECT_FALSE(exists(work / middle));
        return;
    }
    EXPECT_TRUE(there.status == 0 || there.status == 3) << there.err;
    EXPECT_TRUE(back.status == 0 || back.status == 3) << back.err;
    EXPECT_EQ(there.status, there.err.empty() ? 0 : 3) << there.err;
    if (mustBeExact) {
        EXPECT_EQ(there.status, 0) << there.err;
        EXPECT_EQ(back.status, 0) << back.err;
    }
    const d88formats::Disk source = readBack(work / "in.d88"), result = readBack(work / "back.d88");
    for (const d88formats::Track& t : source.tracks) {
        const d88formats::Track* other = nullptr;
        for (const d88formats::Track& u : result.tracks)
            if (u.cylinder == t.cylinder && u.head == t.head)
                other = &u;
        for (size_t i = 0; i < t.sectors.size(); ++i) {
            const bool same =
                other && i < other->sectors.size() && sameSector(t.sectors[i], other->sectors[i]);
            if (!same) {
                EXPECT_TRUE(said(there.err, t, t.sectors[i]))
                    << d88formats::sectorName(t, t.sectors[i]) << " changed unsaid:\n"
                    << there.err;
            }
        }
    }
}

std::vector<const d88formats::Format*> writableFormats()
{
    std::vector<const d88formats::Format*> list;
    for (size_t i = 0; i < d88formats::formatCount; ++i)
        if (d88formats::formats[i].write)
            list.push_back(&d88formats::formats[i]);
    return list;
}

} // namespace

TEST_P(D88convFormat, GivesBackTheSameSectorsOrSaysWhichNot)
{
    const d88formats::Format& f = *GetParam();
    const std::string name = f.name;
    // A plain 2HD disk, which every format holds; a plain 2D disk, which all but the raw 2HD one
    // hold; and the protected disk, which the raw formats cannot hold.
    roundTrip(f, d88build::commonDisk(77, 2, 8, 3, 0x20), "plain 2HD", true);
    if (name != "hdm")
        roundTrip(f, d88build::commonDisk(40, 2, 16, 1, 0x00), "plain 2D", true);
    roundTrip(f, protectedDisk(), "protected 2D", name == "d88");
    if (name == "fdi" || name == "hdm") {
        TempDir work;
        ASSERT_TRUE(d88build::writeFile(work / "in.d88", protectedDisk().bytes()));
        Result r = conv(work, {"in.d88", "-o", "out" + extensionOf(f)});
        EXPECT_NE(r.status, 0) << "a raw format holds no status, mark or FM track";
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, D88convFormat, testing::ValuesIn(writableFormats()),
                         [](const testing::TestParamInfo<const d88formats::Format*>& p) {
                             return std::string(p.param->name);
                         });
