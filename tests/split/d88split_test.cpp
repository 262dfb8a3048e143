// d88split as a user runs it: the built binary in a fresh directory, its exit status, its
// messages, and the parts it writes, joined again.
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
using testsupport::asString;
using testsupport::filesIn;
using testsupport::readFile;
using testsupport::Result;
using testsupport::TempDir;

namespace {

// Each test starts the command by this path, either as the first argument or inside a shell's
// command text.
const std::string d88split = D88SPLIT_PATH;

// Three images of different sizes and names.
std::vector<Bytes> threeImages()
{
    // b keeps the defaults of Image apart from its name, while c also gets its own media type.
    // Because the three differ in their bytes, a part that is swapped or written twice shows up in
    // the comparisons.
    Image a = d88build::fiveSectorDisk(4), b, c = d88build::fiveSectorDisk(1);
    a.name = "FIRST";
    b.name = "EMPTY";
    c.name = "THIRD";
    c.mediaType = 0x20;
    return {a.bytes(), b.bytes(), c.bytes()};
}

} // namespace

// Checks two directions: each part equals the image it came from, and the parts put end to end
// equal the input. The input's ending is upper case, and the parts are expected to keep it that
// way.
TEST(D88split, WritesEachImageWholeAndTheyJoinAgain)
{
    const std::vector<Bytes> images = threeImages();
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "games.D88", d88build::concat(images)));
    ASSERT_EQ(mkdir((work / "parts").c_str(), 0755), 0);
    Result r = testsupport::run({d88split, "-d", "parts", "games.D88"}, work.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::map<std::string, std::string> expected = {{"games.00.D88", asString(images[0])},
                                                   {"games.01.D88", asString(images[1])},
                                                   {"games.02.D88", asString(images[2])}};
    // The map sorts by file name, and the two-digit numbers 00, 01, 02 sort in image order, so the
    // loop below joins the parts in the order they had in the input.
    const std::map<std::string, std::string> parts = filesIn(work / "parts");
    EXPECT_EQ(parts, expected);
    std::string joined;
    for (const auto& [name, bytes] : parts)
        joined += bytes;
    EXPECT_EQ(joined, readFile(work / "games.D88"));

    // Into the current directory, from a name without the ending.
    TempDir here;
    ASSERT_TRUE(d88build::writeFile(here / "disk", images[2]));
    Result plain = testsupport::run({d88split, "disk"}, here.path());
    EXPECT_EQ(plain.status, 0);
    // With no ending to carry over, the part gets a lower-case .d88 after its number.
    EXPECT_EQ(readFile(here / "disk.00.d88"), asString(images[2]));
}

// Each case holds something that can't become a part. The command must still write the good image
// before it, say what it left out, and exit with 3, which sets a partial result apart from the 1
// and 2 of the other tests.
TEST(D88split, SkipsImagesThatCannotStandAlone)
{
    Image selfChained;
    // The disk size is the step to the next image. A size of 0 gives no step, so nothing from here
    // to the end of the file can be split.
    selfChained.diskSize = 0;
    selfChained.name = "LOOP"; // a header of zeros alone is no disk at all
    Image tiny;
    tiny.diskSize = 100;
    Image pastEnd = d88build::fiveSectorDisk(1);
    Bytes cut = pastEnd.bytes();
    // The header inside still states the full size, so the image claims 10 bytes more than the
    // file has. That is why the expected message adds 10 to cut.size().
    cut.resize(cut.size() - 10);
    const Bytes good = d88build::fiveSectorDisk(1).bytes();
    // written lists the expected parts without the input, and err is the whole of standard error.
    // In the second case the last disk is good but can't be reached, so the message counts the 688
    // bytes of the bad image plus good.size(), starting at offset good.size().
    struct Case {
        const char* what;
        Bytes file;
        std::vector<std::string> written;
        std::string err;
    } cases[] = {
        {"disk size 0",
         selfChained.bytes(),
         {},
         "d88split: x.d88: image 0 is not written: its disk size is 0: it chains to itself, "
         "and the reader takes it again as every image after it\n"
         "d88split: x.d88: the 688 bytes from offset 0 to the end of the file are not written\n"},
        {"disk size 0 between two disks",
         d88build::concat({good, selfChained.bytes(), good}),
         {"x.00.d88"},
         "d88split: x.d88: image 1 is not written: its disk size is 0: it chains to itself, "
         "and the reader takes it again as every image after it\n"
         "d88split: x.d88: the " +
             std::to_string(688 + good.size()) + " bytes from offset " +
             std::to_string(good.size()) + " to the end of the file are not written\n"},
        {"a disk size below a header",
         d88build::concat({good, tiny.bytes()}),
         {"x.00.d88"},
         "d88split: x.d88: image 1 is not written: its disk size 100 is smaller than the "
         "688-byte header\n"},
        {"past the end of the file",
         d88build::concat({good, cut}),
         {"x.00.d88"},
         "d88split: x.d88: image 1 is not written: its disk size " +
             std::to_string(cut.size() + 10) + " runs 10 bytes past the end of the file\n"},
        {"bytes after the last image",
         d88build::concat({good, Bytes(5, 1)}),
         {"x.00.d88"},
         "d88split: x.d88: 5 bytes after the last image are no image; they are not written\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        ASSERT_TRUE(d88build::writeFile(work / "x.d88", c.file));
        Result r = testsupport::run({d88split, "x.d88"}, work.path());
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, c.err);
        // The directory may hold only the expected parts and the input. The comparison depends on
        // order, and x.d88 goes last because '0' sorts before 'd'.
        std::vector<std::string> written = c.written;
        written.push_back("x.d88");
        EXPECT_EQ(work.entries(), written);
        if (!c.written.empty()) {
            EXPECT_EQ(readFile(work / "x.00.d88"), asString(good));
        }
    }
}

// Three ways a write can go wrong: the output is the input, the device is full, and the file grows
// past a limit. Each must end with status 1 and one message that names the part.
TEST(D88split, NeverWritesOverTheInputNorLeavesAHalfFile)
{
    const Bytes file = d88build::concat(threeImages());
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "x.d88", file));
    // A hard link gives the input a second name, the very one that the second of the three images
    // would be written to. Comparing names can't reveal this, since both names differ but lead to
    // the same file.
    ASSERT_EQ(link((work / "x.d88").c_str(), (work / "x.01.d88").c_str()), 0);
    Result same = testsupport::run({d88split, "x.d88"}, work.path());
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "d88split: x.01.d88: is the input file\n");
    EXPECT_EQ(readFile(work / "x.d88"), asString(file));

    TempDir full;
    ASSERT_TRUE(d88build::writeFile(full / "x.d88", file));
    // The part's name leads through descriptor 3 to /dev/full, a device on which each write fails
    // for lack of space. This tests a failed write without filling a real disk.
    ASSERT_EQ(symlink("/proc/self/fd/3", (full / "x.00.d88").c_str()), 0);
    Result r = testsupport::runWithDescriptor3({d88split, "x.d88"}, full.path(), "3>/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "d88split: x.00.d88: No space left on device\n");

    TempDir limited;
    ASSERT_TRUE(d88build::writeFile(limited / "x.d88", file));
    // An older part of three bytes stands in the way, so the checks below can tell whether a
    // failed run damaged it.
    ASSERT_TRUE(d88build::writeFile(limited / "x.00.d88", Bytes(3, 'o')));
    // A file-size limit as a user sets one, whose signal would end the command part way.
    Result big = testsupport::runUnderUlimit({d88split, "x.d88"}, limited.path(), 8);
    EXPECT_EQ(big.status, 1);
    EXPECT_EQ(big.err, "d88split: x.00.d88: File too large\n");
    EXPECT_EQ(readFile(limited / "x.00.d88"), "ooo") << "an earlier file is left as it was";
    // Only the two files from before the run may remain, so a partly written or temporary file
    // left behind fails here.
    EXPECT_EQ(limited.entries(), (std::vector<std::string>{"x.00.d88", "x.d88"}));
}

// Wrong usage exits with 2 and points to --help, while a file that can't be opened exits with 1
// and gives the system's reason. The directory stays empty, so the name a is sure to be missing.
TEST(D88split, CommandLine)
{
    TempDir work;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"no file", {}, 2, "d88split: no file given. Try 'd88split --help'.\n"},
        {"two files", {"a", "b"}, 2, "d88split: more than one file: b. Try 'd88split --help'.\n"},
        {"unknown option", {"-x", "a"}, 2, "d88split: unknown option -x. Try 'd88split --help'.\n"},
        {"an empty directory name",
         {"-d", "", "a"},
         2,
         "d88split: --directory '': not a directory name. Try 'd88split --help'.\n"},
        {"a file named like an option, after --",
         {"--", "-v"},
         1,
         "d88split: -v: No such file or directory\n"},
        {"missing", {"a"}, 1, "d88split: a: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The program's path comes first, then the arguments of the case; the first case adds none
        // and so runs the bare command.
        std::vector<std::string> argv{d88split};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = testsupport::run(argv, work.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    Result version = testsupport::run({d88split, "--version"}, work.path());
    // D88_VERSION must be a string literal, because it is joined to its neighbours at compile
    // time.
    EXPECT_EQ(version.out, "d88split " D88_VERSION "\n");
}

// The number goes before a known disk ending, whose case is kept: GAME.D88 gives GAME.00.D88. An
// ending that isn't known counts as part of the name, so disk.img gives disk.img.00.d88.
TEST(D88split, NamesPartsAfterTheirFileAndMakesTheDirectory)
{
    const Bytes disk = d88build::fiveSectorDisk(1).bytes();
    struct Case {
        const char* file;
        const char* part;
    } cases[] = {
        {"disk.d77", "disk.00.d77"}, {"GAME.D88", "GAME.00.D88"},     {"x.88d", "x.00.88d"},
        {"a.1DD", "a.00.1DD"},       {"b.d68", "b.00.d68"},           {"c.D98", "c.00.D98"},
        {"e.d8u", "e.00.d8u"},       {"disk.img", "disk.img.00.d88"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir work;
        ASSERT_TRUE(d88build::writeFile(work / c.file, disk));
        // The directory is made (one level), and -v names each part on standard output.
        Result r = testsupport::run({d88split, "-v", "-d", "parts", c.file}, work.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, std::string("parts/") + c.part + "\n");
        EXPECT_EQ(filesIn(work / "parts"),
                  (std::map<std::string, std::string>{{c.part, asString(disk)}}));
    }
    // One directory serves the next three runs. The first two must fail without writing x.00.d88,
    // or the symlink call further down would find that name taken.
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "x.d88", disk));
    // Neither a nor a/b exists, and only the last level of a path is made, so the missing parent
    // is an error.
    Result deep = testsupport::run({d88split, "-d", "a/b", "x.d88"}, work.path());
    EXPECT_EQ(deep.status, 1);
    EXPECT_EQ(deep.err, "d88split: a/b: No such file or directory\n");
    ASSERT_TRUE(d88build::writeFile(work / "plain", disk));
    Result notDir = testsupport::run({d88split, "-d", "plain", "x.d88"}, work.path());
    EXPECT_EQ(notDir.status, 1);
    EXPECT_EQ(notDir.err, "d88split: plain: Not a directory\n");

    // A part's name that is a link: its target is written, and the link stays.
    ASSERT_EQ(mkdir((work / "real").c_str(), 0755), 0);
    ASSERT_TRUE(d88build::writeFile(work / "real/first.d88", Bytes(3, 'o')));
    // A relative link target is resolved from the directory that holds the link, so this one leads
    // to work/real/first.d88.
    ASSERT_EQ(symlink("real/first.d88", (work / "x.00.d88").c_str()), 0);
    Result linked = testsupport::run({d88split, "x.d88"}, work.path());
    EXPECT_EQ(linked.status, 0);
    EXPECT_TRUE(readFile(work / "real/first.d88") == asString(disk));
    struct stat st;
    // lstat looks at the link itself, where stat would follow it and report a regular file. A part
    // moved into place over the link would fail this check.
    ASSERT_EQ(lstat((work / "x.00.d88").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A lone - reads the input from standard input. There is no file name to build on, so the parts
// are called stdin and end in .d88.
TEST(D88split, SplitsStandardInputIntoPartsNamedStdin)
{
    const std::vector<Bytes> images = threeImages();
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "games.d88", d88build::concat(images)));
    // The shell sets up the pipe, and its exit status is that of the last command in the pipeline,
    // so r.status is the one d88split gave. A pipe can't be rewound, so the input has to be read
    // in one pass.
    Result r = testsupport::run({"/bin/sh", "-c", "cat games.d88 | '" + d88split + "' -v -d p -"},
                                work.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "p/stdin.00.d88\np/stdin.01.d88\np/stdin.02.d88\n");
    const std::map<std::string, std::string> expected = {{"stdin.00.d88", asString(images[0])},
                                                         {"stdin.01.d88", asString(images[1])},
                                                         {"stdin.02.d88", asString(images[2])}};
    EXPECT_EQ(filesIn(work / "p"), expected);
}
