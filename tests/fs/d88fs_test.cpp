// d88fs as a user runs it: the built binary in a fresh directory, its exit status, its messages,
// what it lists and the files it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        {{}, 2, "d88fs: no command given (ls, get, cat or check). Try 'd88fs --help'.\n"},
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
        {{"ls", "plain.d88"}, 1, "d88fs: plain.d88: no file system found; name one with --fs\n"},
    };
    for (const auto& c : cases) {
        const Result r = fs(c.args, work);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(work.entries(), std::vector<std::string>{"plain.d88"});
}
