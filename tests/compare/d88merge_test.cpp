// d88merge as a user runs it: dumps of a builder's disk, each with reads that failed somewhere
// else, merged back into the sound disk; reads that disagree; dumps of another disk refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "tests/support/run.h"

using d88build::Image;
using testsupport::asString;
using testsupport::readFile;
using testsupport::Result;
using testsupport::TempDir;

namespace {

const std::string d88merge = D88MERGE_PATH;
const std::string d88diff = D88DIFF_PATH;

Image sound()
{
    Image image = d88build::commonDisk(40, 2, 16, 1, 0x00);
    image.name = "GAME";
    return image;
}

// Sector (c, h, r) of `image` read with a CRC error in its data: the bytes are not what the
// disk holds.
void failRead(Image& image, int c, int h, int r)
{
    d88build::Sector* s = d88build::findSector(image, c, h, r);
    ASSERT_NE(s, nullptr);
    s->status = 0xB0;
    for (size_t i = 0; i < s->data.size(); i += 7)
        s->data[i] = uint8_t(s->data[i] ^ 0x5A);
}

Result mergeOf(const TempDir& work, const std::vector<Image>& dumps)
{
    std::vector<std::string> argv = {d88merge, "-o", "out.d88"};
    for (size_t i = 0; i < dumps.size(); ++i) {
        const std::string name = std::string(1, char('a' + i)) + ".d88";
        EXPECT_TRUE(d88build::writeFile(work / name, dumps[i].bytes()));
        argv.push_back(name);
    }
    return testsupport::run(argv, work.path());
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

TEST(D88merge, ThreeDumpsFailedInDifferentPlacesGiveTheSoundDisk)
{
    std::vector<Image> dumps = {sound(), sound(), sound()};
    failRead(dumps[0], 3, 1, 4);
    failRead(dumps[0], 3, 1, 5);
    failRead(dumps[1], 0, 0, 1);
    failRead(dumps[2], 39, 1, 16);
    ASSERT_TRUE(d88build::removeSector(dumps[2], 3, 1, 6));
    TempDir work;
    const Result r = mergeOf(work, dumps);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "d88merge: out.d88: slot 0 (C0 H0 N1) R1: the error read of b.d88 set aside for a.d88's\n"
        "d88merge: out.d88: slot 7 (C3 H1 N1) R4-5: the error read of a.d88 set aside for b.d88's\n"
        "d88merge: out.d88: slot 7 (C3 H1 N1) R6: only in a.d88, b.d88\n"
        "d88merge: out.d88: slot 79 (C39 H1 N1) R16: the error read of c.d88 set aside for "
        "a.d88's\n"
        "d88merge: out.d88: 1280 sectors from 3 dumps: a clean disk\n");
    // The tracks are laid as the builder lays them, so the disk is the sound one byte for byte.
    EXPECT_EQ(readFile(work / "out.d88"), asString(sound().bytes()));
}

TEST(D88merge, SaysWhatIsStillDoubtful)
{
    // Every dump failed to read R2 of slot 0; a and b read R3 of slot 1 each its own way.
    std::vector<Image> dumps = {sound(), sound()};
    failRead(dumps[0], 0, 0, 2);
    failRead(dumps[1], 0, 0, 2);
    d88build::findSector(dumps[1], 0, 1, 3)->data[0] ^= 1;
    TempDir work;
    const Result r = mergeOf(work, dumps);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "d88merge: out.d88: slot 0 (C0 H0 N1) R2: only error reads (status 0xB0)\n"
              "d88merge: out.d88: slot 1 (C0 H1 N1) R3: reads disagree: a.d88's kept, not b.d88's\n"
              "d88merge: out.d88: 1280 sectors from 2 dumps: still doubtful: 1 sector only with "
              "error reads, 1 sector in conflict\n");
    Image expected = sound();
    failRead(expected, 0, 0, 2);
    EXPECT_EQ(readFile(work / "out.d88"), asString(expected.bytes()));
}

TEST(D88merge, TheMajorityOfGoodReadsWins)
{
    std::vector<Image> dumps = {sound(), sound(), sound()};
    d88build::findSector(dumps[0], 2, 0, 9)->data[100] ^= 0x80;
    dumps[1].name = "OTHER";
    TempDir work;
    const Result r = mergeOf(work, dumps);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "d88merge: out.d88: slot 4 (C2 H0 N1) R9: the read of a.d88 differs from "
                     "the 2 that agree\n"
                     "d88merge: out.d88: 1280 sectors from 3 dumps: a clean disk\n");
    // The header is the first dump's.
    EXPECT_EQ(readFile(work / "out.d88"), asString(sound().bytes()));
}

TEST(D88merge, ADumpOfMostlyFailedReadsIsStillOfTheDisk)
{
    // The failed reads' bytes are not the disk's: they neither agree nor count against it.
    Image worn = sound();
    for (int c = 0; c < 30; ++c)
        for (int h = 0; h < 2; ++h)
            for (int r = 1; r <= 16; ++r)
                failRead(worn, c, h, r);
    TempDir work;
    const Result r = mergeOf(work, {sound(), worn});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(work / "out.d88"), asString(sound().bytes()));
}

TEST(D88merge, RefusesDumpsOfAnotherDiskAndWritesNothing)
{
    Image other = sound();
    for (auto& [slot, records] : other.tracks)
        for (d88build::Sector& s : records)
            s.data.assign(s.data.size(), 0xE5);
    TempDir work;
    const Result r = mergeOf(work, {sound(), sound(), other});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "d88merge: c.d88: not a dump of the disk of a.d88: 0 of the 1280 sectors "
                     "both hold agree\n");
    EXPECT_FALSE(exists(work / "out.d88"));

    // Nor is an input written over, nor is a run without an output or with one dump taken.
    Result s = testsupport::run({d88merge, "-o", "a.d88", "a.d88", "b.d88"}, work.path());
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(readFile(work / "a.d88"), asString(sound().bytes()));
    EXPECT_EQ(testsupport::run({d88merge, "a.d88", "b.d88"}, work.path()).status, 2);
    EXPECT_EQ(testsupport::run({d88merge, "-o", "x.d88", "a.d88"}, work.path()).status, 2);
    EXPECT_FALSE(exists(work / "x.d88"));
}

TEST(D88merge, ARealDiskMergedWithItselfIsItsSectorsAgain)
{
    const std::string folder = REALDISKS_DIR;
    if (!std::filesystem::is_directory(folder))
        GTEST_SKIP() << "no real disks at " << folder;
    TempDir work;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string ending = entry.path().extension().string();
        if (ending != ".d88" && ending != ".D77")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        const std::string disk = entry.path().string();
        Result same = testsupport::run({d88diff, disk, disk}, work.path());
        EXPECT_EQ(same.status, 0);
        EXPECT_EQ(same.out, "");
        const Result r = testsupport::run({d88merge, "-o", "out.d88", disk, disk}, work.path());
        EXPECT_TRUE(r.status == 0 || r.status == 3) << r.err;
        // The sectors, their fields and the header are the disk's own.
        same = testsupport::run({d88diff, disk, "out.d88"}, work.path());
        EXPECT_EQ(same.status, 0);
        EXPECT_EQ(same.out, "");
    }
}
