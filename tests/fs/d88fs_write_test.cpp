// d88fs's writing commands as a user runs them: a disk changed in place or written to OUT, whole
// or not at all, and what each file system takes it gives back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "builder/hubasic_disk.h"
#include "builder/image_builder.h"
#include "tests/support/run.h"

using testsupport::readFile;
using testsupport::Result;
using testsupport::TempDir;

namespace {

const std::string d88fs = D88FS_PATH;

Result fs(const std::vector<std::string>& args, const TempDir& dir)
{
    std::vector<std::string> argv = {d88fs};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, dir.path());
}

void writeText(const std::string& path, const std::string& bytes)
{
    d88build::writeFile(path, d88build::Bytes(bytes.begin(), bytes.end()));
}

std::string pattern(size_t size, int seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = char(i * 7 + size_t(seed) + i / 251);
    return s;
}

} // namespace

TEST(D88fsWrite, EachFileSystemTakesFilesAndGivesThemBack)
{
    const struct {
        const char* fs;
        const char* format;
        bool sectors; // the file system counts sectors: a file comes back in whole ones
    } cases[] = {
        {"n88", "2d", true},       {"n88", "2dd16", true},      {"n88", "2hd26", true},
        {"hubasic", "2d", false},  {"hubasic", "2dd16", false}, {"hubasic", "2hd26mfm", false},
        {"fbasic", "2d", true},    {"fat12", "2hd", false},     {"fat12", "2dd9", false},
        {"fat12", "2hd18", false}, {"cpm-x1", "2d", false},     {"cpm-pc88", "2d", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fs) + " " + c.format);
        TempDir work;
        const Result made = fs({"format", "--fs", c.fs, "--format", c.format, "-o", "d.d88"}, work);
        ASSERT_EQ(made.status, 0) << made.err;
        const Result empty = fs({"--fs", c.fs, "ls", "d.d88"}, work);
        EXPECT_EQ(empty.status, 0) << empty.err;
        const Result clean = fs({"--fs", c.fs, "check", "d.d88"}, work);
        EXPECT_EQ(clean.status, 0) << clean.out;

        const std::vector<std::pair<std::string, std::string>> files = {
            {"EMPTY", ""}, {"ONE", "A"}, {"SOME", pattern(5000, 1)}, {"MORE", pattern(20000, 2)}};
        std::vector<std::string> put = {"--fs", c.fs, "put", "d.d88"};
        for (const auto& [name, bytes] : files) {
            writeText(work / name, bytes);
            put.push_back(name);
        }
        const Result r = fs(put, work);
        ASSERT_EQ(r.status, 0) << r.err;
        const Result all = fs({"--fs", c.fs, "get", "--all", "-d", "out", "d.d88"}, work);
        ASSERT_EQ(all.status, 0) << all.err;
        for (const auto& [name, bytes] : files) {
            const std::string back = readFile(work / ("out/" + name));
            if (c.sectors) {
                ASSERT_GE(back.size(), bytes.size()) << name;
                EXPECT_EQ(back.substr(0, bytes.size()), bytes) << name;
                EXPECT_EQ(back.substr(bytes.size()), std::string(back.size() - bytes.size(), '\0'));
            } else {
                EXPECT_EQ(back, bytes) << name;
            }
        }
        EXPECT_EQ(fs({"--fs", c.fs, "check", "d.d88"}, work).status, 0);
        // Removed, the space is free again as it was.
        EXPECT_EQ(fs({"--fs", c.fs, "rm", "d.d88", "EMPTY", "ONE", "SOME", "MORE"}, work).status,
                  0);
        EXPECT_EQ(fs({"--fs", c.fs, "ls", "d.d88"}, work).out, empty.out);
    }
}

TEST(D88fsWrite, ChangesTheDiskInPlaceKeepingItsLinkAndMode)
{
    TempDir work;
    ASSERT_EQ(fs({"format", "--fs", "fbasic", "--format", "2d", "-o", "disk.d88"}, work).status, 0);
    const std::string blank = readFile(work / "disk.d88");
    ASSERT_EQ(chmod((work / "disk.d88").c_str(), 0640), 0);
    ASSERT_EQ(symlink("disk.d88", (work / "link.d88").c_str()), 0);
    ASSERT_EQ(link((work / "disk.d88").c_str(), (work / "old.d88").c_str()), 0);
    writeText(work / "PROG", pattern(3000, 3));

    // To OUT: the disk stays as it was.
    const Result out = fs({"put", "-o", "new.d88", "disk.d88", "PROG"}, work);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "d88fs: disk.d88: PROG: machine, from its bytes\n");
    EXPECT_EQ(readFile(work / "disk.d88"), blank);

    // In place, through a link: the link stays one, its target is written, with its mode; another
    // hard link keeps the old disk.
    const Result in = fs({"put", "link.d88", "PROG"}, work);
    EXPECT_EQ(in.status, 0) << in.err;
    struct stat st;
    ASSERT_EQ(lstat((work / "link.d88").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat((work / "disk.d88").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readFile(work / "disk.d88"), readFile(work / "new.d88"));
    EXPECT_EQ(readFile(work / "old.d88"), blank);
    EXPECT_EQ(work.entries(),
              (std::vector<std::string>{"PROG", "disk.d88", "link.d88", "new.d88", "old.d88"}));
}

TEST(D88fsWrite, RefusesWithNothingWritten)
{
    TempDir work;
    ASSERT_EQ(fs({"format", "--fs", "fbasic", "--format", "2d", "-o", "disk.d88"}, work).status, 0);
    writeText(work / "PROG", pattern(3000, 3));
    ASSERT_EQ(fs({"put", "disk.d88", "PROG"}, work).status, 0);
    const std::string before = readFile(work / "disk.d88");

    // Write-protected: refused unless forced.
    std::string protectedDisk = before;
    protectedDisk[26] = '\x10';
    writeText(work / "wp.d88", protectedDisk);
    // A FAT value pointing past the disk: check finds it broken.
    std::string broken = before;
    broken[688 + 2 * 16 * (16 + 256) + 16 + 5] = char(0x98);
    writeText(work / "broken.d88", broken);
    writeText(work / "LONGNAME9", "x");
    writeText(work / "BIG", pattern(400000, 4));
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"put", "disk.d88", "PROG"},
         1,
         "d88fs: disk.d88: PROG: exists on the disk; --overwrite replaces it; nothing is "
         "written\n"},
        {{"put", "disk.d88", "LONGNAME9"}, 1, ""},
        {{"put", "disk.d88", "BIG"}, 1, ""},
        {{"put", "disk.d88", "ABSENT"}, 1, "d88fs: ABSENT: No such file or directory\n"},
        {{"rm", "disk.d88", "NONE"},
         1,
         "d88fs: disk.d88: NONE: no such file on the disk; nothing is written\n"},
        {{"put", "wp.d88", "LONGNAME9"},
         1,
         "d88fs: wp.d88: the image is write-protected; --force writes it\n"},
        {{"rm", "broken.d88", "PROG"}, 1, ""},
        {{"put", "-", "PROG"},
         2,
         "d88fs: standard input cannot be changed in place: give -o OUT. Try 'd88fs --help'.\n"},
        {{"format", "--fs", "fbasic", "--format", "2hd", "-o", "x.d88"}, 1, ""},
    };
    for (const auto& c : cases) {
        const Result r = fs(c.args, work);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << " " << r.err;
        if (!c.err.empty())
            EXPECT_EQ(r.err, c.err);
        else
            EXPECT_NE(r.err.find("nothing is written"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(work / "disk.d88"), before);
    }
    EXPECT_EQ(readFile(work / "wp.d88"), protectedDisk);
    EXPECT_EQ(readFile(work / "broken.d88"), broken);
    EXPECT_EQ(access((work / "x.d88").c_str(), F_OK), -1);
    // Forced, the write-protected disk is written, and stays write-protected.
    const Result forced = fs({"--force", "rm", "wp.d88", "PROG"}, work);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(readFile(work / "wp.d88")[26], '\x10');
}

TEST(D88fsWrite, Fat12DisksItWritesReadInMtools)
{
    const std::string mcopy = MCOPY_PATH;
    TempDir work;
    ASSERT_EQ(
        fs({"format", "--fs", "fat12", "--format", "2hd", "--name", "WORK", "-o", "dos.d88"}, work)
            .status,
        0);
    writeText(work / "a.txt", "hello\r\n");
    writeText(work / "big.bin", pattern(70000, 5));
    ASSERT_EQ(fs({"mkdir", "dos.d88", "SUB"}, work).status, 0);
    const Result put = fs({"put", "dos.d88", "a.txt"}, work);
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(fs({"put", "--as", "SUB/BIG.BIN", "dos.d88", "big.bin"}, work).status, 0);
    EXPECT_EQ(fs({"rename", "dos.d88", "A.TXT", "README.TXT"}, work).status, 0);
    const Result ls = fs({"ls", "dos.d88", "SUB"}, work);
    EXPECT_NE(ls.out.find("BIG.BIN  file  A  70000"), std::string::npos) << ls.out;
    if (mcopy.empty())
        GTEST_SKIP() << "mtools is not installed";
    ASSERT_EQ(testsupport::run({D88RAW_PATH, "-o", "dos.img", "dos.d88"}, work.path()).status, 0);
    const Result readme =
        testsupport::run({mcopy, "-i", work / "dos.img", "::README.TXT", "-"}, work.path());
    EXPECT_EQ(readme.status, 0) << readme.err;
    EXPECT_EQ(readme.out, "hello\r\n");
    const Result big =
        testsupport::run({mcopy, "-i", work / "dos.img", "::SUB/BIG.BIN", "-"}, work.path());
    EXPECT_EQ(big.out, pattern(70000, 5));
}

TEST(D88fsWrite, KeepsEverySectorItDoesNotWrite)
{
    // A Hu-BASIC 2D disk whose free tracks hold what copy protection leaves: a read error, a
    // deleted-data mark, an ID twice, a track of another cylinder's IDs.
    d88build::HuBasicDisk disk;
    d88build::HuFile first;
    first.name = "FIRST";
    first.data.assign(100, 7);
    disk.add(first);
    d88build::Image image = disk.image();
    std::vector<d88build::Sector>& odd = image.tracks.at(60);
    odd[2].status = 0xB0;
    odd[4].deletedMark = 0x10;
    odd[6].r = 1;
    for (d88build::Sector& s : image.tracks.at(70))
        s.c = 50;
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "disk.d88", image.bytes()));
    writeText(work / "SECOND", pattern(5000, 6));
    const Result put = fs({"put", "-o", "out.d88", "disk.d88", "SECOND"}, work);
    ASSERT_EQ(put.status, 0) << put.err;

    // Every record of the builder's image is 16 bytes of header and 256 of data, the tracks in
    // slot order: a byte that changed is in the FAT (C0 H0 R15), the directory's first sector
    // (C0 H1 R1) or the two clusters the file took, slots 3 and 4.
    const std::string before = readFile(work / "disk.d88"), after = readFile(work / "out.d88");
    ASSERT_EQ(before.size(), after.size());
    for (size_t at = 688; at < before.size(); ++at) {
        if (before[at] == after[at])
            continue;
        const size_t record = (at - 688) / 272, slot = record / 16, r = record % 16 + 1;
        ASSERT_GE((at - 688) % 272, 16u) << "a record header changed at " << at;
        EXPECT_TRUE((slot == 0 && r == 15) || (slot == 1 && r == 1) || slot == 3 || slot == 4)
            << "slot " << slot << " R" << r << " changed";
    }
    EXPECT_EQ(before.substr(0, 688), after.substr(0, 688));
    EXPECT_NE(before, after);
}
