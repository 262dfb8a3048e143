// d88raw as a user runs it: the built binary in a fresh directory, its exit status, both streams,
// and the raw image it writes, compared with one made from the disk's description alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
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

const std::string d88raw = D88RAW_PATH;

// The raw image of `image` as its description says: for each cylinder, head and R, the data of
// the first record of slot C x 2 + H with that ID, cut or padded with `fill` to 128 << N.
std::string rawOf(const Image& image, int cylinders, int heads, int first, int last, int n,
                  uint8_t fill = 0)
{
    const size_t size = size_t(128) << n;
    std::string out;
    for (int c = 0; c < cylinders; ++c)
        for (int h = 0; h < heads; ++h)
            for (int r = first; r <= last; ++r) {
                std::string data;
                auto track = image.tracks.find(c * 2 + h);
                if (track != image.tracks.end())
                    for (const Sector& s : track->second)
                        if (s.c == c && s.h == h && s.r == r && s.n == n) {
                            data = asString(s.data).substr(0, size);
                            break;
                        }
                out += data + std::string(size - data.size(), char(fill));
            }
    return out;
}

// Runs d88raw on `disk` in a fresh directory, writing OUT there.
struct Raw {
    Raw(const Bytes& disk, std::vector<std::string> options)
    {
        EXPECT_TRUE(d88build::writeFile(work / "disk.d88", disk));
        std::vector<std::string> argv{d88raw};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-o", "OUT", "disk.d88"});
        result = testsupport::run(argv, work.path());
    }
    std::string out() const { return readFile(work / "OUT"); }

    TempDir work;
    Result result;
};

// A disk of 16 sectors of 256 bytes, R 1 to 16, on 2 cylinders of 2 heads.
Image sixteenSectorDisk()
{
    return d88build::labelledDisk(4, 16, 1);
}

} // namespace

TEST(D88raw, WritesTheSampleDiskByItsLayout)
{
    TempDir work;
    Result r = testsupport::run({d88raw, "-o", "demo.img", DEMO_DISK}, work.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    const std::string raw = readFile(work / "demo.img");
    EXPECT_EQ(raw.size(), 409600u);
    EXPECT_EQ(raw, rawOf(d88build::fiveSectorDisk(80), 40, 2, 1, 5, 3));
    EXPECT_EQ(work.entries(), std::vector<std::string>{"demo.img"}) << "no temporary file left";

    // The same bytes on standard output, when it is not a terminal.
    Result piped =
        testsupport::run({"/bin/sh", "-c", "'" + d88raw + "' '" DEMO_DISK "' | cat"}, work.path());
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, raw);
}

TEST(D88raw, FindsEverySectorByItsIdAndSaysWhatItFilled)
{
    Image image = sixteenSectorDisk();
    // Slot 0 stored out of order; slot 1 with a foreign C and H in place of R 3, and R 5 twice
    // (the first used); slot 2 with R 4 short and R 6 long; slot 3 absent.
    std::reverse(image.tracks[0].begin(), image.tracks[0].end());
    image.tracks[1][2].c = 7;
    image.tracks[1][2].h = 0;
    Sector again = image.tracks[1][4];
    again.data.assign(256, 'x');
    image.tracks[1].push_back(again);
    image.tracks[2][3].data.resize(100);
    image.tracks[2][5].data.resize(300, 'L');
    image.tracks.erase(3);

    Raw raw(image.bytes(), {"--fill", "0xE5", "--cylinders", "2", "--heads", "2"});
    EXPECT_EQ(raw.result.status, 3);
    EXPECT_EQ(raw.result.out, "");
    EXPECT_EQ(raw.result.err,
              "d88raw: disk.d88: C0 H1 (slot 1): R3 not found, filled; R5 stored more than "
              "once, the first used\n"
              "d88raw: disk.d88: C1 H0 (slot 2): R4 (100 bytes) shorter than the sector, "
              "padded; R6 (300 bytes) longer than the sector, cut\n"
              "d88raw: disk.d88: C1 H1 (slot 3): R1-16 not found, filled\n");
    EXPECT_EQ(raw.out(), rawOf(image, 2, 2, 1, 16, 1, 0xE5));
}

TEST(D88raw, TakesTheLayoutGivenWhereTheTracksAgreeOnNone)
{
    Image image;
    image.tracks[0] = {d88build::labelledSector(0, 1, 1), d88build::labelledSector(0, 1, 1)};
    image.tracks[1] = {d88build::labelledSector(1, 2, 1), d88build::labelledSector(1, 2, 1)};
    Raw refused(image.bytes(), {});
    EXPECT_EQ(refused.result.status, 1);
    EXPECT_EQ(refused.result.err,
              "d88raw: disk.d88: the tracks agree on no layout; give --sectors and --size\n");
    EXPECT_EQ(refused.work.entries(), std::vector<std::string>{"disk.d88"})
        << "nothing left behind";

    Raw given(image.bytes(), {"--sectors", "1-2", "--size", "1"});
    EXPECT_EQ(given.result.status, 3);
    EXPECT_EQ(given.result.err, "d88raw: disk.d88: C0 H0 (slot 0): R2 not found, filled; R1 "
                                "stored more than once, the first used\n"
                                "d88raw: disk.d88: C0 H1 (slot 1): R1 not found, filled; R2 "
                                "stored more than once, the first used\n");
    EXPECT_EQ(given.out(), rawOf(image, 1, 2, 1, 2, 1));

    // One cylinder per slot: slot k is read as cylinder k, head 0.
    Image single;
    for (int slot = 0; slot < 3; ++slot)
        for (int r = 1; r <= 4; ++r) {
            Sector s = d88build::labelledSector(slot, r, 0);
            s.c = uint8_t(slot);
            s.h = 0;
            single.tracks[slot].push_back(s);
        }
    Raw perSlot(single.bytes(), {});
    EXPECT_EQ(perSlot.result.status, 0) << perSlot.result.err;
    std::string expected;
    for (int slot = 0; slot < 3; ++slot)
        for (const Sector& s : single.tracks[slot])
            expected += asString(s.data);
    EXPECT_EQ(perSlot.out(), expected);
}

TEST(D88raw, WritesARunAsTheReaderGivesIt)
{
    Bytes disk = d88build::fiveSectorDisk(80).bytes();
    Raw prog(disk, {"--from", "1,0,1,3", "--length", "30720"});
    EXPECT_EQ(prog.result.status, 0);
    std::string expected;
    for (int slot = 2; slot <= 7; ++slot)
        for (int r = 1; r <= 5; ++r)
            expected += asString(d88build::labelledData(slot, slot / 2, slot % 2, r, 3));
    EXPECT_EQ(prog.out(), expected);

    // A run that stops early writes what it read and names where it stopped.
    Image gap = d88build::fiveSectorDisk(60);
    gap.tracks[58].erase(gap.tracks[58].begin() + 1);
    Raw stopped(gap.bytes(), {"--from=28,1,5,3", "--length=4096", "--slot=57"});
    EXPECT_EQ(stopped.result.status, 3);
    EXPECT_EQ(stopped.result.err,
              "d88raw: disk.d88: the run stopped at C29 H0 R2 N3 (slot 58): 2048 of 4096 bytes "
              "read\n");
    EXPECT_EQ(stopped.out(), asString(d88build::labelledData(57, 28, 1, 5, 3)) +
                                 asString(d88build::labelledData(58, 29, 0, 1, 3)));
}

TEST(D88raw, NeverWritesOverTheInputNorLeavesAHalfFile)
{
    const Bytes disk = d88build::fiveSectorDisk(80).bytes();
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "disk.d88", disk));
    ASSERT_EQ(link((work / "disk.d88").c_str(), (work / "same.img").c_str()), 0);
    ASSERT_TRUE(d88build::writeFile(work / "old.img", Bytes(10, 'o')));
    // A full device reached through a link of the test's own, to a descriptor open on it.
    ASSERT_EQ(symlink("/proc/self/fd/3", (work / "full.img").c_str()), 0);
    struct Case {
        const char* what;
        std::string output;
        long fileSizeLimit;
        std::string err;
    } cases[] = {
        {"the input itself", "disk.d88", -1, "d88raw: disk.d88: is the input file\n"},
        {"a link to the input", "same.img", -1, "d88raw: same.img: is the input file\n"},
        {"a write that fails part way", "old.img", 100000, "d88raw: old.img: File too large\n"},
        {"a full device", "full.img", -1, "d88raw: full.img: No space left on device\n"},
        {"a directory that is not there", "none/x.img", -1,
         "d88raw: none/x.img: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = testsupport::runWithDescriptor3({d88raw, "-o", c.output, "disk.d88"},
                                                   work.path(), "3>/dev/full", c.fileSizeLimit);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readFile(work / "disk.d88"), asString(disk));
        EXPECT_EQ(readFile(work / "old.img"), "oooooooooo") << "an earlier file is left as it was";
        EXPECT_EQ(work.entries(),
                  (std::vector<std::string>{"disk.d88", "full.img", "old.img", "same.img"}));
    }
}

// A file-size limit (ulimit -f) stops a write as any failed write does: one line naming the output
// and the reason, status 1, and no temporary file left behind; the process is not ended by the
// limit's signal, SIGXFSZ.
TEST(D88raw, SaysSoWhenAFileSizeLimitStopsTheOutput)
{
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "disk.d88", d88build::fiveSectorDisk(80).bytes()));
    ASSERT_TRUE(d88build::writeFile(work / "old.img", Bytes(10, 'o')));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"a new file", {"-o", "new.img"}, "d88raw: new.img: File too large\n"},
        {"a file replaced", {"-o", "old.img"}, "d88raw: old.img: File too large\n"},
        {"a run",
         {"--from", "0,0,1,3", "--length", "409600", "-o", "run.bin"},
         "d88raw: run.bin: File too large\n"},
        {"standard output, a file", {}, "d88raw: standard output: File too large\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{d88raw};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("disk.d88");
        Result r = testsupport::runUnderUlimit(argv, work.path(), 8);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(work.entries(), (std::vector<std::string>{"disk.d88", "old.img"}));
        EXPECT_EQ(readFile(work / "old.img"), "oooooooooo") << "an earlier file is left as it was";
    }
}

TEST(D88raw, RefusesToWriteToATerminal)
{
    TempDir work;
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0)
        GTEST_SKIP() << "no pseudo-terminal can be made here: " << std::strerror(errno);
    if (pid == 0) {
        // Standard output is the terminal; standard error goes to a file to be read.
        const int err = ::open((work / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || dup2(err, 2) < 0)
            _exit(127);
        execl(d88raw.c_str(), d88raw.c_str(), DEMO_DISK, static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string shown;
    char buffer[4096];
    ssize_t got;
    while ((got = read(terminal, buffer, sizeof buffer)) > 0)
        shown.append(buffer, size_t(got));
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(shown, "") << "no binary data on the terminal";
    EXPECT_EQ(readFile(work / "err"),
              "d88raw: standard output: is a terminal; give -o FILE or redirect it\n");
}

TEST(D88raw, CommandLine)
{
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "one.d88", Image().bytes()));
    ASSERT_EQ(mkfifo((work / "pipe").c_str(), 0600), 0);
    const int pipeFd = ::open((work / "pipe").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(pipeFd, 0);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err; // its first line
    } cases[] = {
        {"no file", {}, 2, "d88raw: no file given. Try 'd88raw --help'."},
        {"unknown option",
         {"--bogus", "one.d88"},
         2,
         "d88raw: unknown option --bogus. Try 'd88raw --help'."},
        {"a size too large",
         {"--size", "9", "one.d88"},
         2,
         "d88raw: --size '9': not a size code from 0 to 8. Try 'd88raw --help'."},
        {"a backward range",
         {"--sectors=5-1", "one.d88"},
         2,
         "d88raw: --sectors '5-1': not a range of sector numbers FIRST-LAST. Try 'd88raw --help'."},
        {"from without length",
         {"--from", "0,0,1,1", "one.d88"},
         2,
         "d88raw: --from and --length go together. Try 'd88raw --help'."},
        {"an abbreviation that could be two options",
         {"--s", "3", "one.d88"},
         2,
         "d88raw: option --s is ambiguous. Try 'd88raw --help'."},
        {"output glued to -o, and options after the file",
         {"one.d88", "-ox", "--image", "0x1"},
         1,
         "d88raw: one.d88: no image 1: the file holds 1 image"},
        {"no such image",
         {"--image", "1", "-o", "x", "one.d88"},
         1,
         "d88raw: one.d88: no image 1: the file holds 1 image"},
        {"no tracks",
         {"-o", "x", "one.d88"},
         1,
         "d88raw: one.d88: the image holds no tracks: give --sectors, --size and --cylinders"},
        {"no tracks, and some of the geometry given",
         {"--size", "1", "--heads", "1", "-o", "x", "one.d88"},
         1,
         "d88raw: one.d88: the image holds no tracks: give --sectors and --cylinders"},
        {"a geometry past the track table",
         {"--sectors", "1-16", "--size", "1", "--cylinders", "84", "-o", "x", "one.d88"},
         1,
         "d88raw: one.d88: 84 cylinders of 2 heads need track slots up to 167, past the 164 of "
         "a D88 image's table: at most 82 cylinders"},
        {"cylinders past any table",
         {"--cylinders", "165", "one.d88"},
         2,
         "d88raw: --cylinders '165': not a number of cylinders from 1 to 164. Try 'd88raw "
         "--help'."},
        {"a pipe",
         {"-o", "x", "pipe"},
         1,
         "d88raw: pipe: a pipe, socket or terminal cannot be read by offset; save it to a file "
         "first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{d88raw};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = testsupport::run(argv, work.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
        EXPECT_EQ(r.out, "");
    }
    close(pipeFd);
    for (const char* flag : {"-h", "--help"}) {
        Result r = testsupport::run({d88raw, flag}, work.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find("usage: d88raw"), 0u);
    }
    Result version = testsupport::run({d88raw, "--version"}, work.path());
    EXPECT_EQ(version.out, "d88raw " D88_VERSION "\n");
}

// A number is its digits and nothing else: what strtol would also take (blanks before it, a sign,
// a second 0x after the first) is a usage error, in every option that takes a number.
TEST(D88raw, TakesANumberOnlyAsItsDigits)
{
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "one.d88", d88build::fiveSectorDisk(4).bytes()));
    struct Option {
        std::string name;
        std::string problem;
        std::vector<std::string> others; // what the option needs beside it
    } options[] = {
        {"--image", "not an image number", {}},
        {"--fill", "not a byte", {}},
        {"--cylinders", "not a number of cylinders from 1 to 164", {}},
        {"--length", "not a length in bytes", {"--from", "0,0,1,3"}},
    };
    for (const Option& option : options)
        for (const std::string bad : {"0x0x10", " 5", "\t5", "\n5", "+5", "-5", "0x 5", "0x+5",
                                      "0x-5", "5 ", "0x", "", "5x", "1e3", "0x0X1"}) {
            SCOPED_TRACE(option.name + " '" + bad + "'");
            std::vector<std::string> argv{d88raw, option.name, bad};
            argv.insert(argv.end(), option.others.begin(), option.others.end());
            argv.insert(argv.end(), {"-o", "out", "one.d88"});
            Result r = testsupport::run(argv, work.path());
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "d88raw: " + option.name + " '" + bad + "': " + option.problem +
                                 ". Try 'd88raw --help'.\n");
            EXPECT_EQ(r.out, "");
        }
    // Within --from and --sectors, each number is taken the same way.
    for (const std::string bad : {"0,0,0x0x1,3", "0,0, 1,3", "0,0,+1,3", "0,0,1,\t3"}) {
        SCOPED_TRACE(bad);
        Result r = testsupport::run(
            {d88raw, "--from", bad, "--length", "1024", "-o", "out", "one.d88"}, work.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("d88raw: --from '" + bad + "': ", 0), 0u) << r.err;
    }
    for (const std::string bad : {"1- 5", " 1-5", "+1-5", "1-+5", "0x0x1-5", "1-0x0x5"}) {
        SCOPED_TRACE(bad);
        Result r =
            testsupport::run({d88raw, "--sectors", bad, "-o", "out", "one.d88"}, work.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "d88raw: --sectors '" + bad +
                             "': not a range of sector numbers FIRST-LAST. Try 'd88raw --help'.\n");
    }
    EXPECT_EQ(work.entries(), std::vector<std::string>{"one.d88"});
    // What is a number still is one: decimal with leading zeros, and hexadecimal after 0x or 0X.
    for (const std::string good : {"0x0", "0X0", "00", "0x00"}) {
        SCOPED_TRACE(good);
        Result r = testsupport::run(
            {d88raw, "--image", good, "--fill", "0x0e5", "-o", "out", "one.d88"}, work.path());
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

namespace {

bool isLink(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Whether an entry of `dir` is an output's temporary file.
bool holdsTemporaryFile(const TempDir& dir)
{
    for (const std::string& name : dir.entries())
        if (name.find(".unfinished-") != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(D88raw, WritesThroughLinksAndKeepsWhatItReplaces)
{
    TempDir work;
    const std::string demo = readFile(DEMO_DISK);
    ASSERT_TRUE(d88build::writeFile(work / "disk.d88", Bytes(demo.begin(), demo.end())));
    Result plain = testsupport::run({d88raw, "disk.d88"}, work.path());
    ASSERT_EQ(plain.status, 0);
    const std::string image = plain.out;
    ASSERT_EQ(image.size(), 409600u);

    // A link: its target is written and keeps its mode, and the link stays.
    ASSERT_EQ(mkdir((work / "keep").c_str(), 0755), 0);
    ASSERT_TRUE(d88build::writeFile(work / "keep/target.img", Bytes(3, 'o')));
    ASSERT_EQ(chmod((work / "keep/target.img").c_str(), 0600), 0);
    ASSERT_EQ(symlink("keep/target.img", (work / "link.img").c_str()), 0);
    Result linked = testsupport::run({d88raw, "-o", "link.img", "disk.d88"}, work.path());
    EXPECT_EQ(linked.status, 0);
    EXPECT_EQ(linked.err, "");
    EXPECT_TRUE(isLink(work / "link.img"));
    EXPECT_EQ(readFile(work / "keep/target.img"), image);
    EXPECT_EQ(modeOf(work / "keep/target.img"), 0600u);
    EXPECT_EQ(testsupport::filesIn(work / "keep").size(), 1u) << "nothing left beside it";

    // A link to nothing is refused, and nothing is made.
    ASSERT_EQ(symlink("nowhere.img", (work / "dangling.img").c_str()), 0);
    Result dangling = testsupport::run({d88raw, "-o", "dangling.img", "disk.d88"}, work.path());
    EXPECT_EQ(dangling.status, 1);
    EXPECT_EQ(dangling.err,
              "d88raw: dangling.img: is a symbolic link to nowhere.img, which does not exist\n");
    EXPECT_TRUE(isLink(work / "dangling.img"));
    EXPECT_EQ(readFile(work / "nowhere.img"), "");

    // A link to the process's own standard output, as /dev/stdout is, into a file and a pipe.
    // The test's own link: renaming over /dev/stdout itself must never be risked.
    ASSERT_EQ(symlink("/proc/self/fd/1", (work / "stdout").c_str()), 0);
    Result toFile = testsupport::run({d88raw, "-o", "stdout", "disk.d88"}, work.path());
    EXPECT_EQ(toFile.status, 0);
    EXPECT_EQ(toFile.err, "");
    EXPECT_EQ(toFile.out, image);
    EXPECT_TRUE(isLink(work / "stdout"));
    Result toPipe = testsupport::run(
        {"/bin/sh", "-c", "'" + d88raw + "' -o stdout disk.d88 | cat > piped.img"}, work.path());
    EXPECT_EQ(toPipe.status, 0);
    EXPECT_EQ(readFile(work / "piped.img"), image);

    // A file the user may not write is not replaced (root may write any).
    ASSERT_TRUE(d88build::writeFile(work / "readonly.img", Bytes(3, 'r')));
    ASSERT_EQ(chmod((work / "readonly.img").c_str(), 0444), 0);
    if (geteuid() != 0) {
        Result refused = testsupport::run({d88raw, "-o", "readonly.img", "disk.d88"}, work.path());
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "d88raw: readonly.img: Permission denied\n");
        EXPECT_EQ(readFile(work / "readonly.img"), "rrr");
    }
    EXPECT_FALSE(holdsTemporaryFile(work));
}

TEST(D88raw, LeavesNoTemporaryFileWhenEndedBySignal)
{
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "disk.d88", sixteenSectorDisk().bytes()));
    // Gigabytes of fill: a write long enough to be ended part way.
    const std::vector<std::string> huge{d88raw, "--sectors", "0-255",    "--size",
                                        "8",    "--heads",   "2",        "--cylinders",
                                        "82",   "-o",        "huge.img", "disk.d88"};
    const int devNull = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(devNull, 0);

    const int pid = testsupport::start(huge, work.path(), devNull, devNull);
    for (int i = 0; i < 500 && !holdsTemporaryFile(work); ++i)
        usleep(10000);
    EXPECT_TRUE(holdsTemporaryFile(work)) << "the write has begun";
    kill(pid, SIGTERM);
    int status = testsupport::waitFor(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "ended by the signal";
    EXPECT_EQ(work.entries(), std::vector<std::string>{"disk.d88"});

    // Standard error a pipe that no one reads, as in "d88raw ... 2>&1 | head -1": the first line
    // on it ends the process.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    const int broken = testsupport::start(huge, work.path(), devNull, fds[1]);
    close(fds[1]);
    status = testsupport::waitFor(broken);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
    EXPECT_EQ(work.entries(), std::vector<std::string>{"disk.d88"});
    close(devNull);
}

TEST(D88raw, HoldsARunToWhatTheDiskHolds)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
    // A run of the largest length takes the memory of a track, not of the length, under 1 GB.
    const Image disk = sixteenSectorDisk();
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "disk.d88", disk.bytes()));
    Result r = testsupport::run(
        {d88raw, "--from", "0,0,1,1", "--length", "2147483647", "-o", "run.img", "disk.d88"},
        work.path(), -1, 1L << 30);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "d88raw: disk.d88: the run stopped at C2 H0 R1 N1 (slot 4): 16384 of "
                     "2147483647 bytes read\n");
    EXPECT_EQ(readFile(work / "run.img"), rawOf(disk, 2, 2, 1, 16, 1));
}

TEST(D88raw, TakesTheLayoutOfTheTracksNotOfTheSlots)
{
    // 40 tracks of 16 x 256 bytes, and 124 slots that all point at one track of 5 x 1024.
    Image disk = d88build::labelledDisk(40, 16, 1);
    disk.tracks[40] = d88build::fiveSectorDisk(41).tracks[40];
    const uint32_t shared = 688 + 40 * 16 * (16 + 256);
    for (int slot = 41; slot < 164; ++slot)
        disk.trackOffsets[slot] = shared;
    Raw raw(disk.bytes(), {});
    EXPECT_EQ(raw.result.status, 3) << "the five-sector track is not of the layout";
    const std::string out = raw.out();
    EXPECT_EQ(out.size(), size_t(82) * 2 * 16 * 256);
    EXPECT_EQ(out.substr(0, 40 * 4096), rawOf(disk, 20, 2, 1, 16, 1));
}

namespace {

// A track as --per-track writes it: its records in ascending R, the first of an ID stored twice,
// their data as stored.
std::string ownTrack(const std::vector<Sector>& records)
{
    std::vector<Sector> sorted = records;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Sector& a, const Sector& b) { return a.r < b.r; });
    std::string out;
    for (size_t i = 0; i < sorted.size(); ++i) {
        const Sector& s = sorted[i];
        bool again = false;
        for (size_t k = 0; k < i; ++k)
            again = again || (sorted[k].c == s.c && sorted[k].h == s.h && sorted[k].r == s.r &&
                              sorted[k].n == s.n);
        if (!again)
            out += asString(s.data);
    }
    return out;
}

// Every track of `image` so, in slot order.
std::string ownTracks(const Image& image)
{
    std::string out;
    for (const auto& [slot, records] : image.tracks)
        out += ownTrack(records);
    return out;
}

} // namespace

TEST(D88raw, GivesTheRawImageOfEachCommonDisk)
{
    // The README's table: each disk, the command, and the raw image's size.
    struct Case {
        const char* what;
        Image disk;
        std::vector<std::string> options;
        size_t size;
    } cases[] = {
        {"2D, 16 x 256", d88build::commonDisk(40, 2, 16, 1, 0x00), {}, 327680},
        {"2DD, 8 x 512", d88build::commonDisk(80, 2, 8, 2, 0x10), {}, 655360},
        {"2DD, 9 x 512", d88build::commonDisk(80, 2, 9, 2, 0x10), {}, 737280},
        {"2HD, 8 x 1024", d88build::commonDisk(77, 2, 8, 3, 0x20), {}, 1261568},
        {"2HD, 18 x 512", d88build::commonDisk(80, 2, 18, 2, 0x20), {}, 1474560},
        {"2HD, 26 sectors, FM track 0",
         d88build::commonDisk(77, 2, 26, 1, 0x20, true),
         {"--per-track"},
         1021696},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Raw raw(c.disk.bytes(), c.options);
        EXPECT_EQ(raw.result.status, 0);
        EXPECT_EQ(raw.result.err, "");
        const std::string out = raw.out();
        EXPECT_EQ(out.size(), c.size);
        EXPECT_TRUE(out == ownTracks(c.disk)) << "every sector in C, H, R order";
    }

    // The 26-sector disk by its layout alone: track 0 is of another shape, and its line says
    // which option takes it.
    Raw layout(d88build::commonDisk(77, 2, 26, 1, 0x20, true).bytes(), {});
    EXPECT_EQ(layout.result.status, 3);
    EXPECT_EQ(
        layout.result.err.substr(0, layout.result.err.find('\n')),
        "d88raw: disk.d88: C0 H0 (slot 0): the track holds R1-26 of 128 bytes (N 0, FM), "
        "not of this layout: --per-track writes it at its own shape; R1-26 not found, filled");
    EXPECT_EQ(std::count(layout.result.err.begin(), layout.result.err.end(), '\n'), 1);
}

TEST(D88raw, WritesEachTrackAsItStandsWithPerTrack)
{
    Image disk = d88build::labelledDisk(4, 8, 2);
    // Slot 1: out of order, a gap (no R4), a sector stored twice; slot 2: a 128-byte sector among
    // 512-byte ones; slot 3 is missing, slot 5 present past it.
    std::vector<Sector>& odd = disk.tracks[1];
    odd.erase(odd.begin() + 3);
    std::swap(odd[0], odd[5]);
    odd.push_back(d88build::filledSector(0, 1, 2, 2, 512, 0x22));
    disk.tracks[2][6] = d88build::labelledSector(2, 7, 0);
    disk.tracks.erase(3);
    disk.tracks[5] = d88build::labelledDisk(6, 8, 2).tracks[5];
    Raw raw(disk.bytes(), {"--per-track", "--fill", "0xE5"});
    EXPECT_EQ(raw.result.status, 3);
    // Slots 3 and 4 are missing: the layout's cylinders run to slot 5's.
    const std::string missing(8 * 512, '\xE5');
    EXPECT_TRUE(raw.out() == ownTrack(disk.tracks[0]) + ownTrack(disk.tracks[1]) +
                                 ownTrack(disk.tracks[2]) + missing + missing +
                                 ownTrack(disk.tracks[5]));
    EXPECT_EQ(raw.out().size(), size_t(4 * 4096 + 7 * 512 + (7 * 512 + 128)));
    EXPECT_EQ(
        raw.result.err,
        "d88raw: disk.d88: C0 H1 (slot 1): its records form no one shape (a gap in R, an ID "
        "stored twice, or sizes or densities mixed): written in ascending R, each at its own "
        "size; R2 N2 stored more than once, the first used\n"
        "d88raw: disk.d88: C1 H0 (slot 2): its records form no one shape (a gap in R, an ID "
        "stored twice, or sizes or densities mixed): written in ascending R, each at its own "
        "size\n"
        "d88raw: disk.d88: C1 H1 (slot 3): no track: written as 8 sectors of 512 bytes of the "
        "fill byte\n"
        "d88raw: disk.d88: C2 H0 (slot 4): no track: written as 8 sectors of 512 bytes of the "
        "fill byte\n");
}

TEST(D88raw, SaysWhatWasCopiedFromAReadThatFailed)
{
    Image disk = sixteenSectorDisk();
    disk.tracks[1][2].status = 0xB0;      // R3
    disk.tracks[1][4].deletedMark = 0x10; // R5, with the status such a mark gives
    disk.tracks[1][4].status = 0x10;
    disk.tracks[2][0].status = 0xE0;
    const std::string trackLine =
        "d88raw: disk.d88: C0 H1 (slot 1): R3 (status 0xB0 (CRC error in the data field)), R5 "
        "(deleted data) copied as the dump holds them, not a clean read\n";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string err;
    } cases[] = {
        {"the image",
         {},
         trackLine + "d88raw: disk.d88: C1 H0 (slot 2): R1 (status 0xE0 (no address mark)) copied "
                     "as the dump holds them, not a clean read\n"},
        {"quietly",
         {"-q"},
         "d88raw: disk.d88: 2 tracks with notes: 3 sectors copied as the dump holds them, not a "
         "clean read\n"},
        {"a run", {"--from", "0,1,1,1", "--length", "4096"}, trackLine},
        {"per track",
         {"--per-track", "--quiet"},
         "d88raw: disk.d88: 2 tracks with notes: 3 sectors copied as the dump holds them, not a "
         "clean read\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Raw raw(disk.bytes(), c.options);
        EXPECT_EQ(raw.result.status, 3) << "written, but not a clean copy";
        EXPECT_EQ(raw.result.err, c.err);
    }
    Raw clean(sixteenSectorDisk().bytes(), {"-q"});
    EXPECT_EQ(clean.result.status, 0);
    EXPECT_EQ(clean.result.err, "");
}

TEST(D88raw, ReadsStandardInput)
{
    const Image disk = sixteenSectorDisk();
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "disk.d88", disk.bytes()));
    // The disk after 100 bytes of something else, which a reader before d88raw takes.
    const Bytes bytes = disk.bytes();
    Bytes prefixed(100, 'x');
    prefixed.insert(prefixed.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(d88build::writeFile(work / "prefixed.d88", prefixed));
    const std::string expected = rawOf(disk, 2, 2, 1, 16, 1);
    const std::string taken = "head -c 100 >/dev/null; exec '" + d88raw + "' -o ";
    struct Case {
        const char* what;
        std::string command;
    } cases[] = {
        {"a pipe", "cat disk.d88 | '" + d88raw + "' -o out.img -"},
        {"a file", "'" + d88raw + "' -o out.img - < disk.d88"},
        {"a file read from where an earlier reader left it",
         "(" + taken + "out.img -) < prefixed.d88"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((work / "out.img").c_str());
        Result r = testsupport::run({"/bin/sh", "-c", c.command}, work.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(readFile(work / "out.img") == expected);
    }
    // Standard input that is the output file is refused, as any input is, also where what is read
    // of it is a copy of its rest.
    Result same = testsupport::run({"/bin/sh", "-c", "'" + d88raw + "' -o disk.d88 - < disk.d88"},
                                   work.path());
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "d88raw: disk.d88: is the input file\n");
    Result rest = testsupport::run(
        {"/bin/sh", "-c", "(" + taken + "prefixed.d88 -) < prefixed.d88"}, work.path());
    EXPECT_EQ(rest.status, 1);
    EXPECT_EQ(rest.err, "d88raw: prefixed.d88: is the input file\n");
    EXPECT_TRUE(readFile(work / "prefixed.d88") == asString(prefixed));
    // Nor is the output the copy of a pipe that the reader reads, reached as an open file of the
    // command's own: with descriptors 3 and up closed, the copy is descriptor 3.
    Result copy =
        testsupport::run({"/bin/sh", "-c",
                          "cat disk.d88 | (exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; exec '" +
                              d88raw + "' -o /dev/fd/3 -)"},
                         work.path());
    EXPECT_EQ(copy.status, 1);
    EXPECT_EQ(copy.err, "d88raw: /dev/fd/3: is the input file\n");
    EXPECT_EQ(work.entries(), (std::vector<std::string>{"disk.d88", "out.img", "prefixed.d88"}));
}

TEST(D88raw, WritesEverySectorTheSearchFindsWithPerTrack)
{
    // Three tracks of R1 to R4 of 256 bytes; what each case does to them, and what the search of
    // each slot then walks, in stored order.
    auto plain = [] { return d88build::labelledDisk(3, 4, 1); };
    auto joined = [](std::initializer_list<std::vector<Sector>> tracks) {
        std::vector<Sector> all;
        for (const std::vector<Sector>& t : tracks)
            all.insert(all.end(), t.begin(), t.end());
        return all;
    };
    const Image base = plain();
    const std::vector<Sector>& t0 = base.tracks.at(0);
    const std::vector<Sector>& t1 = base.tracks.at(1);
    const std::vector<Sector>& t2 = base.tracks.at(2);
    const std::string noTrack(4 * 256, '\0');
    const std::string walkedOn =
        "found by the search past the track's own records, where its walk runs on";
    struct Case {
        const char* what;
        Image disk;
        std::string out;
        std::string err;
    } cases[] = {
        {"byte-swapped counts carry the search through the tracks after",
         [&] {
             Image d = plain();
             for (Sector& s : d.tracks[0])
                 s.count = 0x0400;
             return d;
         }(),
         ownTrack(joined({t0, t1, t2})) + ownTrack(t1) + ownTrack(t2) + noTrack,
         "d88raw: disk.d88: C0 H0 (slot 0): C0 H1 R1, C1 H0 R1, C0 H1 R2, C1 H0 R2, C0 H1 R3, C1 "
         "H0 R3, C0 H1 R4, C1 H0 R4 " +
             walkedOn +
             "\n"
             "d88raw: disk.d88: C1 H1 (slot 3): no track: written as 4 sectors of 256 bytes of "
             "the fill byte\n"},
        {"a count too large carries the search into the next track",
         [&] {
             Image d = plain();
             for (Sector& s : d.tracks[0])
                 s.count = 6;
             d.tracks[1][1].count = 6; // the sixth record walked, where the search ends
             return d;
         }(),
         ownTrack(joined({t0, {t1[0], t1[1]}})) + ownTrack(t1) + ownTrack(t2) + noTrack,
         "d88raw: disk.d88: C0 H0 (slot 0): C0 H1 R1,2 " + walkedOn +
             "\n"
             "d88raw: disk.d88: C1 H1 (slot 3): no track: written as 4 sectors of 256 bytes of "
             "the fill byte\n"},
        {"a table entry into another track",
         [&] {
             Image d = plain();
             d.trackOffsets[2] = 688 + 4 * (16 + 256) + 2 * (16 + 256); // slot 1's R3
             return d;
         }(),
         ownTrack(t0) + ownTrack(t1) + ownTrack({t1[2], t1[3], t2[0], t2[1]}) + noTrack,
         "d88raw: disk.d88: C0 H1 (slot 1): R3,4 " + walkedOn +
             "\n"
             "d88raw: disk.d88: C1 H1 (slot 3): no track: written as 4 sectors of 256 bytes of "
             "the fill byte\n"},
        {"a count of 0 leaves the records after it unread",
         [&] {
             Image d = plain();
             d.tracks[1][2].count = 0;
             return d;
         }(),
         ownTrack(t0) + asString(t1[0].data) + asString(t1[1].data) + std::string(512, '\0') +
             ownTrack(t2) + noTrack,
         "d88raw: disk.d88: C0 H1 (slot 1): R3,4 not found, filled\n"
         "d88raw: disk.d88: C1 H1 (slot 3): no track: written as 4 sectors of 256 bytes of "
         "the fill byte\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Raw raw(c.disk.bytes(), {"--per-track", "--heads", "2"});
        EXPECT_EQ(raw.result.status, 3);
        EXPECT_EQ(raw.result.err, c.err);
        EXPECT_TRUE(raw.out() == c.out) << "every sector the search finds, each ID once";
    }
}

TEST(D88raw, WritesAnImageOfNoTracksByTheGeometryGiven)
{
    // As d88pack would make it: two heads unless told.
    Raw raw(Image().bytes(), {"--sectors", "1-16", "--size", "1", "--cylinders", "2", "-q"});
    EXPECT_EQ(raw.result.status, 3);
    EXPECT_EQ(raw.result.err, "d88raw: disk.d88: 4 tracks with notes: 64 sectors not found, "
                              "filled\n");
    EXPECT_EQ(raw.out(), std::string(2 * 2 * 16 * 256, '\0'));
}
