// d88diff as a user runs it: the differences planted in a copy of a builder's disk, each said
// once for a run of sectors, in text and in JSON, and the exit statuses of cmp and diff.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "tests/support/json.h"
#include "tests/support/run.h"

using d88build::Image;
using testsupport::Result;
using testsupport::TempDir;

namespace {

const std::string d88diff = D88DIFF_PATH;

// A 2D disk: 40 cylinders, 2 heads, 16 sectors of 256 bytes.
Image disk()
{
    Image image = d88build::commonDisk(40, 2, 16, 1, 0x00);
    image.name = "GAME";
    return image;
}

Result diffOf(const Image& a, const Image& b, const std::vector<std::string>& options = {})
{
    TempDir work;
    EXPECT_TRUE(d88build::writeFile(work / "a.d88", a.bytes()));
    EXPECT_TRUE(d88build::writeFile(work / "b.d88", b.bytes()));
    std::vector<std::string> argv = {d88diff};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("a.d88");
    argv.push_back("b.d88");
    return testsupport::run(argv, work.path());
}

struct Planted {
    const char* what;
    void (*plant)(Image&);
    int status;
    const char* said;
};

} // namespace

TEST(D88diff, SaysEachPlantedDifference)
{
    const Planted cases[] = {
        {"nothing", [](Image&) {}, 0, ""},
        {"a changed byte", [](Image& b) { d88build::findSector(b, 1, 1, 5)->data[10] ^= 0xFF; }, 1,
         "slot 3 (C1 H1 N1) R5: data differ: 1 byte, the first at offset 10\n"},
        {"a missing sector", [](Image& b) { ASSERT_TRUE(d88build::removeSector(b, 2, 0, 3)); }, 1,
         "slot 4 (C2 H0 N1) R3: only in a.d88\n"},
        {"an error status", [](Image& b) { d88build::findSector(b, 0, 0, 7)->status = 0xB0; }, 1,
         "slot 0 (C0 H0 N1) R7: status: 0x00 (normal) in a.d88, 0xB0 (CRC error in the data "
         "field) in b.d88\n"},
        {"a deleted mark",
         [](Image& b) {
             d88build::findSector(b, 39, 1, 16)->deletedMark = 0x10;
             d88build::findSector(b, 39, 1, 16)->status = 0x10;
         },
         1,
         "slot 79 (C39 H1 N1) R16: status: 0x00 (normal) in a.d88, 0x10 (normal, deleted data) "
         "in b.d88\n"
         "slot 79 (C39 H1 N1) R16: deleted-data mark: 0x00 in a.d88, 0x10 in b.d88\n"},
        {"a shorter sector", [](Image& b) { d88build::findSector(b, 5, 0, 1)->data.resize(128); },
         1,
         "slot 10 (C5 H0 N1) R1: data differ: 128 bytes, the first at offset 128\n"
         "slot 10 (C5 H0 N1) R1: data size: 256 in a.d88, 128 in b.d88\n"},
        {"a changed name", [](Image& b) { b.name = "GAME\x01"; }, 0,
         "header: name: \"GAME\" in a.d88, \"GAME\\x01\" in b.d88\n"},
        {"write protect and media",
         [](Image& b) {
             b.writeProtect = 0x10;
             b.mediaType = 0x10;
         },
         0,
         "header: write_protect: 0x00 in a.d88, 0x10 in b.d88\n"
         "header: media: 0x00 (2D) in a.d88, 0x10 (2DD) in b.d88\n"},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.what);
        Image b = disk();
        c.plant(b);
        const Result r = diffOf(disk(), b);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.said);
        EXPECT_EQ(r.err, "");
    }
}

TEST(D88diff, GroupsRunsOfTheSameDifference)
{
    Image b = disk();
    // R1 to R4 and R6 to R16 of slot 3 differ in their first byte; R5 is another difference.
    for (int r = 1; r <= 16; ++r)
        if (r != 5)
            d88build::findSector(b, 1, 1, r)->data[0] ^= 1;
    d88build::findSector(b, 1, 1, 5)->density = 0x40;
    // A whole track lost, and one gained on the other side.
    b.tracks.erase(20);
    Image a = disk();
    a.tracks.erase(21);
    const Result r = diffOf(a, b);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "slot 3 (C1 H1 N1) R1-4: data differ: 4 bytes, the first at offset 0 of R1\n"
                     "slot 3 (C1 H1 N1) R5: density: 0x00 (MFM) in a.d88, 0x40 (FM) in b.d88\n"
                     "slot 3 (C1 H1 N1) R6-16: data differ: 11 bytes, the first at offset 0 of R6\n"
                     "slot 20 (C10 H0 N1) R1-16: only in a.d88\n"
                     "slot 21 (C10 H1 N1) R1-16: only in b.d88\n");

    const Result j = diffOf(a, b, {"--json"});
    EXPECT_EQ(j.status, 1);
    std::vector<testsupport::Json> lines;
    size_t at = 0;
    for (size_t end; (end = j.out.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.emplace_back();
        ASSERT_TRUE(testsupport::parsed(j.out.substr(at, end - at), lines.back()));
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["kind"].string, "data");
    EXPECT_EQ(lines[0]["slot"].number, 3);
    EXPECT_EQ(lines[0]["r_first"].number, 1);
    EXPECT_EQ(lines[0]["r_last"].number, 4);
    EXPECT_EQ(lines[0]["bytes"].number, 4);
    EXPECT_EQ(lines[1]["kind"].string, "density");
    EXPECT_EQ(lines[1]["a"].number, 0);
    EXPECT_EQ(lines[1]["b"].number, 0x40);
    EXPECT_EQ(lines[3]["kind"].string, "only");
    EXPECT_EQ(lines[3]["in"].string, "a");
    EXPECT_EQ(lines[4]["in"].string, "b");
}

TEST(D88diff, TroubleIsStatusTwo)
{
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "a.d88", disk().bytes()));
    Result r = testsupport::run({d88diff, "a.d88", "none.d88"}, work.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("d88diff: none.d88: ", 0), 0u) << r.err;
    r = testsupport::run({d88diff, "a.d88"}, work.path());
    EXPECT_EQ(r.status, 2);
    r = testsupport::run({d88diff, "--image", "1", "a.d88", "a.d88"}, work.path());
    EXPECT_EQ(r.status, 2);
    r = testsupport::run({d88diff, "a.d88", "a.d88"}, work.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}
