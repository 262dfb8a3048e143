// d88cut as a user runs it: the built binary in a fresh directory, its exit status, both streams
// and every file it leaves, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "tests/support/run.h"

using d88build::Bytes;
using d88build::Image;
using d88build::labelledData;
using testsupport::asString;
using testsupport::readFile;
using testsupport::Result;
using testsupport::TempDir;

namespace {

const std::string d88cut = D88CUT_PATH;

const std::string openFailure = "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x83\x49\x81\x5B\x83\x76"
                                "\x83\x93\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1\x2E\n";

const std::string allLines = "cutting ... PROG\ncutting ... MUS00\ncutting ... MUS01\n"
                             "cutting ... MUS02\ncutting ... MUS03\n";

// The data of sectors (slot, R) of the cutter's layout, one after another.
std::string sectors(std::vector<std::pair<int, int>> ids)
{
    std::string out;
    for (auto [slot, r] : ids)
        out += asString(labelledData(slot, slot / 2, slot % 2, r, 3));
    return out;
}

std::string prog()
{
    std::vector<std::pair<int, int>> ids;
    for (int slot = 2; slot <= 7; ++slot)
        for (int r = 1; r <= 5; ++r)
            ids.push_back({slot, r});
    return sectors(ids);
}

// What a cut of a well-formed disk writes.
std::map<std::string, std::string> wellFormedFiles()
{
    return {{"PROG", prog()},
            {"MUS00", sectors({{57, 1}})},
            {"MUS01", sectors({{57, 2}})},
            {"MUS02", sectors({{57, 3}, {57, 4}})},
            {"MUS03", sectors({{57, 5}, {58, 1}})}};
}

// The files of a well-formed cut, with some replaced and some left out.
std::map<std::string, std::string> wellFormedFilesBut(std::map<std::string, std::string> changed,
                                                      std::vector<std::string> absent = {})
{
    std::map<std::string, std::string> files = wellFormedFiles();
    for (const auto& [name, bytes] : changed)
        files[name] = bytes;
    for (const std::string& name : absent)
        files.erase(name);
    return files;
}

// Runs d88cut on `disk` in a fresh directory, the disk lying outside it.
struct Cut {
    Cut(const Bytes& disk, std::vector<std::string> args = {})
    {
        EXPECT_TRUE(d88build::writeFile(diskDir / "disk.d88", disk));
        if (args.empty())
            args = {diskDir / "disk.d88"};
        args.insert(args.begin(), d88cut);
        result = testsupport::run(args, work.path());
    }
    std::map<std::string, std::string> files() const { return testsupport::filesIn(work.path()); }

    TempDir diskDir, work;
    Result result;
};

} // namespace

TEST(D88cut, CutsTheFiveBlocksOfAWellFormedDisk)
{
    Cut cut(d88build::fiveSectorDisk(80).bytes());
    EXPECT_EQ(cut.result.status, 0);
    EXPECT_EQ(cut.result.out, allLines);
    EXPECT_EQ(cut.result.err, "");
    EXPECT_EQ(cut.files(), wellFormedFiles());
}

TEST(D88cut, CutsTheSampleDisk)
{
    TempDir work;
    Result r = testsupport::run({d88cut, DEMO_DISK}, work.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, allLines);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testsupport::filesIn(work.path()), wellFormedFiles());
}

TEST(D88cut, ReplacesFilesOfTheSameName)
{
    TempDir diskDir, work;
    ASSERT_TRUE(d88build::writeFile(diskDir / "disk.d88", d88build::fiveSectorDisk(80).bytes()));
    ASSERT_TRUE(d88build::writeFile(work / "MUS00", Bytes(5000, 'x')));
    Result r = testsupport::run({d88cut, diskDir / "disk.d88"}, work.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(work / "MUS00"), sectors({{57, 1}}));
}

TEST(D88cut, RefusesAWrongCommandLine)
{
    TempDir work;
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"no argument", {d88cut}},
        {"two arguments", {d88cut, "a.d88", "b.d88"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = testsupport::run(c.args, work.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Usage: " + d88cut + " [d88file]\n");
        EXPECT_TRUE(work.entries().empty());
    }
}

TEST(D88cut, SaysInShiftJisThatTheFileCannotBeOpened)
{
    TempDir work, other;
    // A named pipe that this test holds open, so that opening it to read does not wait. It
    // cannot be read by offset, as a directory cannot be read at all.
    ASSERT_EQ(mkfifo((other / "pipe").c_str(), 0600), 0);
    const int pipeFd = ::open((other / "pipe").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(pipeFd, 0);
    ASSERT_EQ(write(pipeFd, "x", 1), 1);
    for (const std::string& path : {other / "missing.d88", other.path(), other / "pipe"}) {
        SCOPED_TRACE(path);
        Result r = testsupport::run({d88cut, path}, work.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, openFailure);
        EXPECT_TRUE(work.entries().empty());
    }
    close(pipeFd);
}

TEST(D88cut, CutsWhatItFindsAndZeroFillsWhatItDoesNot)
{
    auto without = [](std::vector<std::pair<int, int>> missing, int slots = 80) {
        Image image = d88build::fiveSectorDisk(slots);
        for (auto [slot, r] : missing) {
            auto& track = image.tracks[slot];
            for (auto it = track.begin(); it != track.end(); ++it)
                if (it->r == r) {
                    track.erase(it);
                    break;
                }
        }
        return image.bytes();
    };
    Image noSlot57 = d88build::fiveSectorDisk(80);
    noSlot57.tracks.erase(57);
    Bytes full = d88build::fiveSectorDisk(59).bytes();
    // The file ends 100 bytes into the data of slot 58's first sector.
    Bytes cutShort(full.begin(), full.end() - 5 * (16 + 1024) + 16 + 100);

    std::map<std::string, std::string> well = wellFormedFiles();
    std::string progGap = prog().substr(0, 3 * 1024) + std::string(30720 - 3 * 1024, '\0');
    std::string mus03Half = sectors({{57, 5}}) + std::string(1024, '\0');
    const std::string progShort =
        "d88cut: PROG: cut short: 3 of 30 sectors read, the rest is zeros\n";
    const std::string mus03Short =
        "d88cut: MUS03: cut short: 1 of 2 sectors read, the rest is zeros\n";
    struct Case {
        const char* what;
        Bytes disk;
        std::string out, err;
        std::map<std::string, std::string> files;
    } cases[] = {
        {"a file shorter than a header", Bytes(600, 0), "", "", {}},
        {"no track at all", Image().bytes(), "", "", {}},
        {"slot 57 absent", noSlot57.bytes(), "cutting ... PROG\n", "", {{"PROG", well["PROG"]}}},
        {"slot 2 lacks sector 1", without({{2, 1}}), allLines.substr(17), "",
         wellFormedFilesBut({}, {"PROG"})},
        {"slot 2 lacks sector 4", without({{2, 4}}), allLines, progShort,
         wellFormedFilesBut({{"PROG", progGap}})},
        {"slot 58 lacks sector 1: no bytes left over from MUS02", without({{58, 1}}), allLines,
         mus03Short, wellFormedFilesBut({{"MUS03", mus03Half}})},
        {"the file ends inside slot 58's first sector: only whole sectors count", cutShort,
         allLines, mus03Short, wellFormedFilesBut({{"MUS03", mus03Half}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cut cut(c.disk);
        EXPECT_EQ(cut.result.status, 0);
        EXPECT_EQ(cut.result.out, c.out);
        EXPECT_EQ(cut.result.err, c.err);
        EXPECT_EQ(cut.files(), c.files);
    }
}

TEST(D88cut, SaysWhichBlocksAreCutShort)
{
    // A data size below 1024 makes a sector unreadable whole; the line on standard error comes
    // after the block's own line on standard output, as both reach a terminal.
    Image image = d88build::fiveSectorDisk(80);
    image.tracks[2][2].data.resize(1000);
    TempDir diskDir, work;
    ASSERT_TRUE(d88build::writeFile(diskDir / "disk.d88", image.bytes()));
    Result r = testsupport::run(
        {"/bin/sh", "-c", "'" + d88cut + "' '" + (diskDir / "disk.d88") + "' 2>&1"}, work.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cutting ... PROG\n"
                     "d88cut: PROG: cut short: 2 of 30 sectors read, the rest is zeros\n" +
                         allLines.substr(17));
}

TEST(D88cut, ReportsAnOutputFileItCannotWriteAndGoesOn)
{
    TempDir diskDir;
    ASSERT_TRUE(d88build::writeFile(diskDir / "disk.d88", d88build::fiveSectorDisk(80).bytes()));
    std::map<std::string, std::string> well = wellFormedFiles();

    {
        SCOPED_TRACE("PROG is a directory");
        TempDir work;
        ASSERT_EQ(mkdir((work / "PROG").c_str(), 0755), 0);
        Result r = testsupport::run({d88cut, diskDir / "disk.d88"}, work.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, allLines);
        EXPECT_EQ(r.err, "d88cut: PROG: Is a directory\n");
        for (const char* name : {"MUS00", "MUS01", "MUS02", "MUS03"})
            EXPECT_EQ(readFile(work / name), well[name]) << name;
    }
    {
        SCOPED_TRACE("MUS01 on a full device");
        TempDir work;
        ASSERT_EQ(symlink("/proc/self/fd/3", (work / "MUS01").c_str()), 0);
        Result r = testsupport::runWithDescriptor3({d88cut, diskDir / "disk.d88"}, work.path(),
                                                   "3>/dev/full");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, allLines);
        EXPECT_EQ(r.err, "d88cut: MUS01: No space left on device\n");
        struct stat st;
        EXPECT_EQ(lstat((work / "MUS01").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is not ours to remove";
        for (const char* name : {"PROG", "MUS00", "MUS02", "MUS03"})
            EXPECT_EQ(readFile(work / name), well[name]) << name;
    }
}

TEST(D88cut, NeverWritesOverTheImageItReads)
{
    // The image itself named PROG in the working directory, and a hard link to it named MUS00.
    const Bytes disk = d88build::fiveSectorDisk(80).bytes();
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "PROG", disk));
    ASSERT_EQ(link((work / "PROG").c_str(), (work / "MUS00").c_str()), 0);
    Result r = testsupport::run({d88cut, "PROG"}, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, allLines);
    EXPECT_EQ(r.err, "d88cut: PROG: is the image being read; it is left as it was\n"
                     "d88cut: MUS00: is the image being read; it is left as it was\n");
    EXPECT_EQ(testsupport::filesIn(work.path()),
              wellFormedFilesBut({{"PROG", asString(disk)}, {"MUS00", asString(disk)}}));

    // Through a symbolic link too.
    TempDir other;
    ASSERT_EQ(symlink((work / "PROG").c_str(), (other / "MUS03").c_str()), 0);
    r = testsupport::run({d88cut, work / "PROG"}, other.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "d88cut: MUS03: is the image being read; it is left as it was\n");
    EXPECT_EQ(readFile(work / "PROG"), asString(disk));
}

TEST(D88cut, TellsAReadErrorFromTheEndOfTheFile)
{
    // /proc/self/mem opens and seeks like a file, and fails with EIO at offset 0, where nothing
    // is mapped: what a failing medium does.
    TempDir work;
    Result r = testsupport::run({d88cut, "/proc/self/mem"}, work.path());
    if (r.status == 0 && r.err.empty())
        GTEST_SKIP() << "/proc/self/mem gives no read error here";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "d88cut: /proc/self/mem: Input/output error\n");
    EXPECT_TRUE(work.entries().empty());
}

TEST(D88cut, ReportsStandardOutputItCannotWrite)
{
    TempDir diskDir, work;
    ASSERT_TRUE(d88build::writeFile(diskDir / "disk.d88", d88build::fiveSectorDisk(80).bytes()));
    std::string command = "'" + d88cut + "' '" + (diskDir / "disk.d88") + "' >/dev/full 2>'" +
                          (diskDir / "err") + "'";
    Result r = testsupport::run({"/bin/sh", "-c", command}, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(diskDir / "err"), "d88cut: standard output: No space left on device\n");
    EXPECT_EQ(readFile(work / "PROG"), wellFormedFiles()["PROG"]);
}
