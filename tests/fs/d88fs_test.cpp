// d88fs as a user runs it: the built binary in a fresh directory, its exit status, its messages,
// what it lists and the files it writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "builder/fat12_disk.h"
#include "builder/hubasic_disk.h"
#include "builder/image_builder.h"
#include "builder/n88_disk.h"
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

} // namespace

TEST(D88fs, HelpNamesEveryFileSystem)
{
    TempDir work;
    const Result help = fs({"--help"}, work);
    EXPECT_EQ(help.status, 0);
    for (const char* name : {"n88", "hubasic", "fbasic", "fat12", "cpm-x1", "cpm-pc88"})
        EXPECT_NE(help.out.find(std::string("  ") + name + " "), std::string::npos) << name;
    const Result version = fs({"--version"}, work);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("d88fs ") + D88_VERSION + "\n");
}

TEST(D88fs, RefusesWhatItCannotDoWithOneLine)
{
    TempDir work;
    d88build::writeFile(work / "plain.d88", d88build::commonDisk(40, 2, 16, 1, 0x00).bytes());
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{},
         2,
         "d88fs: no command given (ls, get, cat, check, put, rm, mkdir, rename or format). Try "
         "'d88fs --help'.\n"},
        {{"dir", "plain.d88"}, 2, "d88fs: unknown command dir. Try 'd88fs --help'.\n"},
        {{"ls"}, 2, "d88fs: no disk given. Try 'd88fs --help'.\n"},
        {{"get", "plain.d88"}, 2, "d88fs: no NAME given. Try 'd88fs --help'.\n"},
        {{"get", "--all", "plain.d88"}, 2, "d88fs: get --all needs -d DIR. Try 'd88fs --help'.\n"},
        {{"get", "-o", "x", "plain.d88", "A", "B"},
         2,
         "d88fs: -o takes one NAME. Try 'd88fs --help'.\n"},
        {{"cat", "plain.d88"}, 2, "d88fs: cat takes one NAME. Try 'd88fs --help'.\n"},
        {{"check", "-l", "plain.d88"}, 2, "d88fs: -l is for ls. Try 'd88fs --help'.\n"},
        {{"ls", "--fs", "dos", "plain.d88"},
         2,
         "d88fs: --fs 'dos': not a file system d88fs knows (see --help). Try 'd88fs --help'.\n"},
        {{"ls", "absent.d88"}, 1, "d88fs: absent.d88: No such file or directory\n"},
        {{"ls", "plain.d88"},
         1,
         "d88fs: plain.d88: no file system found (the likeliest, n88, scores 30 of 100: FAT "
         "copies differ, system track not reserved, 192 files, 96 implausible entries); name "
         "one with --fs\n"},
    };
    for (const auto& c : cases) {
        const Result r = fs(c.args, work);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(work.entries(), std::vector<std::string>{"plain.d88"});
}

namespace {

const std::string realDisks = REALDISKS_DIR;

// Every file below `dir`, by its path from there, with its bytes.
std::map<std::string, std::string> filesBelow(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[e.path().lexically_relative(dir).string()] = readFile(e.path().string());
    return files;
}

bool haveRealDisks()
{
    return access((realDisks + "/SOS_TEST.d88").c_str(), R_OK) == 0;
}

// A Hu-BASIC 2D disk of three files: a binary of known bytes, an ASCII text, and a file whose
// name holds a slash and a control byte.
d88build::Image huDisk(d88build::Bytes& program, d88build::Bytes& text)
{
    d88build::HuBasicDisk disk;
    program.resize(5000);
    for (size_t i = 0; i < program.size(); ++i)
        program[i] = uint8_t(i * 7 + 3);
    text = {'1', '0', ' ', 'P', 'R', 'I', 'N', 'T', '\r', 0x1A};
    d88build::HuFile bin;
    bin.name = "PROG";
    bin.ext = "bin";
    bin.data = program;
    bin.load = 0x3000;
    bin.exec = 0x3010;
    bin.date = {0x23, 0x31, 0x10, 0x19, 0x05};
    disk.add(bin);
    d88build::HuFile asc;
    asc.name = "NOTE";
    asc.ext = "Asc";
    asc.mode = 0x04;
    asc.data = text;
    disk.add(asc);
    d88build::HuFile odd;
    odd.name = std::string("A/B\x01");
    odd.data = {1, 2, 3};
    disk.add(odd);
    return disk.image();
}

} // namespace

TEST(D88fs, ListsGetsAndCatsTheFilesOfADisk)
{
    TempDir work;
    d88build::Bytes program, text;
    d88build::writeFile(work / "hu.d88", huDisk(program, text).bytes());

    const Result ls = fs({"ls", "hu.d88"}, work);
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(ls.err, "");
    EXPECT_EQ(ls.out, "hubasic: Hu-BASIC, 2D (40 x 2 x 16 x 256)\n"
                      "PROG.bin  binary  -      5000  load 0x3000  exec 0x3010  2023-03-10 19:05\n"
                      "NOTE.Asc  ascii   -  1 sector\n"
                      "A%2FB%01  binary  -         3  load 0x0000  exec 0x0000\n"
                      "free: 303104 bytes (74 x 4096)\n");

    // Every file, under its name as shown; the escaped one said.
    const Result all = fs({"get", "--all", "-d", "out", "hu.d88"}, work);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "d88fs: hu.d88: A%2FB%01: its name holds bytes no file name can: written "
                       "as A%2FB%01\n");
    EXPECT_EQ(testsupport::filesIn(work / "out"),
              (std::map<std::string, std::string>{{"A%2FB%01", std::string("\1\2\3")},
                                                  {"NOTE.Asc", testsupport::asString(text)},
                                                  {"PROG.bin", testsupport::asString(program)}}));

    // Names as the file system matches them: Hu-BASIC's in any case.
    const Result one = fs({"get", "-o", "p.bin", "hu.d88", "prog.BIN"}, work);
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(readFile(work / "p.bin"), testsupport::asString(program));
    const Result cat = fs({"cat", "hu.d88", "NOTE.ASC"}, work);
    EXPECT_EQ(cat.status, 0);
    EXPECT_EQ(cat.out, testsupport::asString(text));

    // A name not on the disk fails, and the others are still written.
    const Result some = fs({"get", "-d", "some", "hu.d88", "NONE", "PROG.bin"}, work);
    EXPECT_EQ(some.status, 1);
    EXPECT_EQ(some.err, "d88fs: hu.d88: NONE: no such file on the disk\n");
    EXPECT_EQ(readFile(work / "some/PROG.bin"), testsupport::asString(program));

    // One JSON line a file, each of the same keys.
    const Result json = fs({"ls", "--json", "hu.d88"}, work);
    EXPECT_EQ(json.status, 0);
    const size_t first = json.out.find('\n');
    EXPECT_EQ(json.out.substr(0, first),
              "{\"disk\":\"hu.d88\",\"image\":0,\"fs\":\"hubasic\",\"path\":\"PROG.bin\","
              "\"name\":\"PROG.bin\",\"storedHex\":\"50524f472e62696e\",\"type\":\"binary\","
              "\"attributes\":\"\",\"size\":5000,\"sizeUnit\":\"bytes\",\"load\":12288,"
              "\"exec\":12304,\"date\":\"2023-03-10 19:05\",\"first\":2,\"user\":null,"
              "\"deleted\":false,\"hidden\":false,\"directory\":false,\"label\":false}");
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 3);
}

TEST(D88fs, SaysDamageAndWritesWhatCanBeRead)
{
    TempDir work;
    // An N88-BASIC 2D disk whose file loses a sector, and whose FAT copies differ.
    d88build::N88Disk n88;
    d88build::N88File file;
    file.name = "GAME";
    file.ext = "BAS";
    file.data.assign(3 * 256, 0x41);
    n88.files.push_back(file);
    d88build::Image image = n88.image();
    const d88build::N88Place place = d88build::n88Cluster(n88.kind, 72);
    std::vector<d88build::Sector>& track = image.tracks[place.c * 2 + place.h];
    for (size_t i = 0; i < track.size(); ++i)
        if (track[i].r == place.r + 1)
            track.erase(track.begin() + long(i));
    d88build::writeFile(work / "n88.d88", image.bytes());

    const Result get = fs({"get", "n88.d88", "GAME.BAS"}, work);
    EXPECT_EQ(get.status, 3);
    EXPECT_EQ(get.err, "d88fs: n88.d88: GAME.BAS: sector C18 H0 R2 N1 not found: 256 bytes of "
                       "zeros in its place\n");
    std::string expected(3 * 256, 'A');
    std::fill(expected.begin() + 256, expected.begin() + 512, '\0');
    EXPECT_EQ(readFile(work / "GAME.BAS"), expected);

    const Result check = fs({"check", "n88.d88"}, work);
    EXPECT_EQ(check.status, 3);
    EXPECT_EQ(check.out, "n88.d88: n88: GAME.BAS: sector C18 H0 R2 N1 not found: 256 bytes of "
                         "zeros in its place\n");
    const Result json = fs({"check", "--json", "n88.d88"}, work);
    EXPECT_EQ(json.out, "{\"disk\":\"n88.d88\",\"image\":0,\"fs\":\"n88\",\"subject\":\"GAME.BAS\","
                        "\"problem\":\"sector C18 H0 R2 N1 not found: 256 bytes of zeros in its "
                        "place\"}\n");

    d88build::setN88Fat(image, n88.kind, 72, 0xC2, 1);
    d88build::writeFile(work / "fat.d88", image.bytes());
    const Result copies = fs({"check", "fat.d88"}, work);
    EXPECT_EQ(copies.status, 3);
    EXPECT_NE(copies.out.find("n88: FAT: "), std::string::npos) << copies.out;
}

TEST(D88fs, ListsTheRealDisksAsTheyAre)
{
    if (!haveRealDisks())
        GTEST_SKIP() << realDisks << " is absent";
    TempDir work;
    const Result hu = fs({"ls", realDisks + "/HuBASIC_Format_2D.d88"}, work);
    EXPECT_EQ(hu.status, 0);
    EXPECT_EQ(hu.out, "hubasic: Hu-BASIC, 2D (40 x 2 x 16 x 256)\n"
                      "StopTheClock.Bas  basic  -       1346  2022-02-02 21:33\n"
                      "StopTheClock.Asc  ascii  -  6 sectors  2022-02-02 21:42\n"
                      "free: 311296 bytes (76 x 4096)\n");
    const Result blank = fs({"ls", realDisks + "/neetan_blank_2DD.d88"}, work);
    EXPECT_EQ(blank.status, 0);
    EXPECT_EQ(blank.out, "n88: N88-BASIC(86), PC-9801 2DD (80 x 2 x 16 x 256)\n"
                         "free: 651264 bytes (159 x 4096)\n");
    const Result fm = fs({"ls", realDisks + "/2019_FM77AVDEMO_CaptainYS_V2.D77"}, work);
    EXPECT_EQ(fm.status, 0);
    EXPECT_EQ(fm.out, "fbasic: F-BASIC, FM-7 2D (40 x 2 x 16 x 256)\n"
                      "DEMO2019  basic    A     1 sector\n"
                      "DM2019-0  machine  -  129 sectors  load 0x1800  exec 0x1800\n"
                      "DM2019-1  machine  -   71 sectors  load 0x1800  exec 0x1800\n"
                      "DM2019-2  machine  -   65 sectors  load 0x1800  exec 0x1800\n"
                      "DM2019-3  machine  -    7 sectors  load 0x1800  exec 0x1800\n"
                      "DM2019M   machine  -  153 sectors  load 0x1800  exec 0x1800\n"
                      "DM2019L   machine  -    5 sectors  load 0x1000  exec 0x1000\n"
                      "free: 192512 bytes (94 x 2048)\n");
    const Result cpm = fs({"ls", realDisks + "/CPM_Format_2D_turboCPM_X1turbo.d88"}, work);
    EXPECT_EQ(cpm.status, 0);
    EXPECT_EQ(cpm.out, "cpm-x1: CP/M 2.2, X1 2D (40 x 2 x 16 x 256)\n"
                       "HOGE.TXT  file  -    128\n"
                       "WM.COM    file  -  15360\n"
                       "free: 290816 bytes (142 x 2048)\n");
    const Result fat = fs({"ls", realDisks + "/FPUTEST.D77"}, work);
    EXPECT_EQ(fat.status, 0);
    EXPECT_EQ(fat.out, "fat12: MS-DOS FAT12, PC-98 2HD (77 x 2 x 8 x 1024)\n"
                       "AOMORI        label  A      -  2020-08-20 12:52:16\n"
                       "FPU_CALC.EXP  file   A  23836  2021-10-15 07:24:56\n"
                       "SUCCESS.EXE   file   A    526  2021-10-15 12:21:18\n"
                       "FAIL.EXE      file   A    526  2021-10-15 12:21:18\n"
                       "FPU_CALC.BAT  file   A    242  2024-03-21 23:38:22\n"
                       "TMENU.ITM     file   A    169  2024-04-18 16:49:34\n"
                       "FPU_CALC.BAK  file   A    126  2021-10-15 12:24:16\n"
                       "FPU2          dir    -      -  2024-03-21 23:36:26\n"
                       "free: 1170432 bytes (1143 x 1024)\n");
    const Result sub = fs({"ls", realDisks + "/FPUTEST.D77", "fpu2"}, work);
    EXPECT_EQ(sub.status, 0);
    EXPECT_EQ(sub.out, "fat12: MS-DOS FAT12, PC-98 2HD (77 x 2 x 8 x 1024)\n"
                       "387.ASM   file  A  16186  2024-03-21 22:08:34\n"
                       "MAIN.C    file  A   3872  2024-03-21 22:11:28\n"
                       "MAIN.EXP  file  A  28544  2024-03-21 22:11:00\n"
                       "free: 1170432 bytes (1143 x 1024)\n");
    // Every file of every real disk with a file system comes out, and nothing is found broken.
    for (const char* name : {"SOS_TEST.d88", "HuBASIC_Format_2D.d88", "neetan_blank_2DD.d88",
                             "2019_FM77AVDEMO_CaptainYS_V2.D77",
                             "CPM_Format_2D_turboCPM_X1turbo.d88", "FPUTEST.D77"}) {
        const Result all = fs({"get", "--all", "-d", name, realDisks + "/" + name}, work);
        EXPECT_EQ(all.status, 0) << name << all.err;
        const Result check = fs({"check", realDisks + "/" + name}, work);
        EXPECT_EQ(check.status, 0) << name << check.out;
    }
    EXPECT_EQ(testsupport::filesIn(work / "SOS_TEST.d88").size(), 12u);
    EXPECT_EQ(readFile(work / "FPUTEST.D77/FPU2/MAIN.EXP").size(), 28544u);
    EXPECT_EQ(readFile(work / "HuBASIC_Format_2D.d88/StopTheClock.Bas").size(), 1346u);
    EXPECT_EQ(readFile(work / "CPM_Format_2D_turboCPM_X1turbo.d88/WM.COM").substr(6, 18),
              "Copyright (C) 1982");
    // A machine-language file is its stored sectors: the header's length and load address, the
    // bytes, and the end record with the exec address.
    const std::string machine = readFile(work / "2019_FM77AVDEMO_CaptainYS_V2.D77/DM2019L");
    ASSERT_EQ(machine.size(), 5u * 256);
    EXPECT_EQ(machine.substr(0, 1), std::string(1, '\0'));
    EXPECT_EQ(machine.substr(3, 2), std::string("\x10\0", 2));
}

TEST(D88fs, GetsEveryFileOfAFat12DiskAsMtoolsDoes)
{
    const std::string mcopy = MCOPY_PATH;
    TempDir work;
    // A full 1.44 MB disk's worth of files in two directories, the last one taking what is left.
    d88build::FatDisk disk(d88build::fat2hd1440());
    d88build::Bytes bytes;
    disk.addDirectory("", "DOCS");
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "FILE" + std::to_string(i) + ".DAT";
        bytes.resize(size_t(1000 + i * 9000));
        for (size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = uint8_t(k * 31 + size_t(i));
        disk.addFile(i % 2 ? "DOCS" : "", name, bytes);
    }
    bytes.assign(size_t((disk.freeClusters() - 1) * disk.clusterBytes()), 0x5A);
    disk.addFile("", "REST.BIN", bytes);
    d88build::writeFile(work / "dos.d88", disk.image().bytes());

    const Result all = fs({"get", "--all", "-d", "out", "dos.d88"}, work);
    ASSERT_EQ(all.status, 0) << all.err;
    const Result ls = fs({"ls", "dos.d88"}, work);
    EXPECT_NE(ls.out.find("\nfree: 512 bytes (1 x 512)\n"), std::string::npos) << ls.out;
    if (mcopy.empty())
        GTEST_SKIP() << "mtools is not installed";
    ASSERT_EQ(testsupport::run({D88RAW_PATH, "-o", "dos.img", "dos.d88"}, work.path()).status, 0);
    std::filesystem::create_directory(work / "mtools");
    const Result copied = testsupport::run(
        {mcopy, "-s", "-n", "-i", work / "dos.img", "::*", work / "mtools"}, work.path());
    ASSERT_EQ(copied.status, 0) << copied.err;
    const std::map<std::string, std::string> ours = filesBelow(work / "out");
    EXPECT_EQ(ours, filesBelow(work / "mtools"));
    EXPECT_EQ(ours.size(), 13u);
    EXPECT_EQ(ours.count("DOCS/FILE1.DAT"), 1u);
}
