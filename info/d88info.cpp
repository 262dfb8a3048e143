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

void fail(const char* path, const std::string& reason)
{
    d88common::say("d88info", path, reason);
}

enum class Reported { ok, failed, outputFailed };

// Reports one file; says why it could not be read, but leaves a failed standard output to the
// caller, which says it once however many files follow.
Reported report(d88::D88File& disk, const char* path, int only, bool json)
{
    try {
        d88info::FileFacts file;
        std::string reason;
        if (!d88info::gatherFile(disk, path, only, file, reason)) {
            fail(path, reason);
            return Reported::failed;
        }
        const bool written =
            json ? d88info::printJson(stdout, file) : d88info::printText(stdout, file);
        return written && !std::ferror(stdout) ? Reported::ok : Reported::outputFailed;
    } catch (const std::bad_alloc&) {
        fail(path, "out of memory");
        return Reported::failed;
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool json = false;
    int only = -1;
    d88common::CommandLine line("d88info", usage, help);
    enum { jsonKey = 256, imageKey };
    const int parsed = line.parse(
        argc, argv, {{"json", 0, false, jsonKey}, {"image", 0, true, imageKey}},
        [&](int key, const char* value) -> std::string {
            if (key == jsonKey) {
                json = true;
                return "";
            }
            return d88common::parseNumber(value, 0, INT_MAX, only) ? "" : "not an image number";
        });
    if (parsed >= 0)
        return parsed;
    if (line.operands().empty())
        return line.usageError("no file given");

    d88::D88File disk;
    bool failed = false;
    for (const char* path : line.operands()) {
        const Reported reported = report(disk, path, only, json);
        if (reported == Reported::outputFailed)
            break;
        failed = failed || reported == Reported::failed;
    }
    // Standard output is checked until it is flushed: a report that did not arrive is a failure.
    if (!d88common::outputWritten("d88info") || failed)
        return d88common::failureStatus;
    return 0;
}
