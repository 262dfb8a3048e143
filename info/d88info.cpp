// d88info: shows what D88 files hold: their images, their header facts, the layout their tracks
// agree on, every present track's sector IDs as stored with what is unusual about its records,
// and warnings about what would make a read of them find nothing or less.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/cli.h"
#include "d88/d88file.h"
#include "info/facts.h"
#include "info/render.h"

namespace {

const char usage[] = "usage: d88info [--json] [--image N] FILE...\n";

const char help[] =
    "Shows the images of D88 files, their layout and the sector IDs of every track.\n"
    "\n"
    "  --json       print a JSON document a line for each file instead of text\n"
    "  --image N    show image N only (counted from 0)\n"
    "  -h, --help   print this help\n"
    "  --version    print the version\n";

d88::D88File disk;

int usageError(const char* what, const char* arg)
{
    std::fprintf(stderr, "d88info: %s: %s\n%s", what, arg, usage);
    return 2;
}

void fail(const char* path, const char* reason)
{
    std::fflush(stdout);
    std::fprintf(stderr, "d88info: %s: %s\n", path, reason);
}

// Standard output is checked until it is flushed: a report that did not arrive is a failure.
bool outputWritten()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    fail("standard output", std::strerror(errno ? errno : EIO));
    return false;
}

bool parseIndex(const char* text, int& index)
{
    long long value = 0;
    if (!d88common::parseNumber(text, INT_MAX, value))
        return false;
    index = int(value);
    return true;
}

// Reports one file; false when it could not be read or its report not written.
bool report(const char* path, int only, bool json)
{
    try {
        d88info::FileFacts file;
        std::string reason;
        if (!d88info::gatherFile(disk, path, only, file, reason)) {
            fail(path, reason.c_str());
            return false;
        }
        const bool written =
            json ? d88info::printJson(stdout, file) : d88info::printText(stdout, file);
        if (!written || std::ferror(stdout)) {
            fail("standard output", std::strerror(errno ? errno : EIO));
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        fail(path, "out of memory");
        return false;
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool json = false;
    int only = -1;
    std::vector<const char*> paths;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (options && std::strcmp(arg, "--") == 0) {
            options = false;
        } else if (options && (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0)) {
            return d88common::printHelp("d88info", usage, help);
        } else if (options && std::strcmp(arg, "--version") == 0) {
            return d88common::printVersion("d88info");
        } else if (options && std::strcmp(arg, "--json") == 0) {
            json = true;
        } else if (options && std::strcmp(arg, "--image") == 0) {
            if (++i == argc)
                return usageError("option needs a number", arg);
            if (!parseIndex(argv[i], only))
                return usageError("not an image number", argv[i]);
        } else if (options && std::strncmp(arg, "--image=", 8) == 0) {
            if (!parseIndex(arg + 8, only))
                return usageError("not an image number", arg + 8);
        } else if (options && arg[0] == '-' && arg[1] != 0) {
            return usageError("unknown option", arg);
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }

    bool failed = false;
    for (const char* path : paths)
        if (!report(path, only, json))
            failed = true;
    return outputWritten() && !failed ? 0 : 1;
}
