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
#include "common/input.h"
#include "common/text.h"
#include "d88/d88file.h"
#include "info/facts.h"
#include "info/render.h"

namespace {

const char usage[] =
    "usage: d88info [--json | --brief | --check [--json] [-v]] [--image N] FILE...\n";

const char help[] =
    "Shows the images of D88 files, their layout and the sector IDs of every track. A FILE of -\n"
    "is standard input; an archive is every D88 file inside, ARCHIVE:MEMBER one.\n"
    "\n"
    "  --json       print a JSON document a line for each file instead of text\n"
    "  --brief      leave out the line of each track\n"
    "  --check      print only a line for each file with warnings; exit 3 if any has\n"
    "               (with --json: a JSON line for each file read, warnings or not)\n"
    "  -v, --verbose  with --check, end with a line that sums up the files\n"
    "  --image N    show image N only (counted from 0)\n"
    "  -h, --help   print this help\n"
    "  --version    print the version\n";

enum class Form { text, brief, json, check, checkJson };

// The exit status of --check when a file has warnings.
constexpr int warningsFound = 3;

void fail(const char* path, const std::string& reason)
{
    d88common::say("d88info", path, reason);
}

enum class Reported { ok, warned, failed, outputFailed };

// Reports one file; says why it could not be read, but leaves a failed standard output to the
// caller, which says it once however many files follow.
Reported report(d88::D88File& disk, const char* path, int only, Form form)
{
    try {
        d88info::FileFacts file;
        std::string reason;
        if (!d88info::gatherFile(disk, path, only, file, reason)) {
            fail(path, reason);
            return Reported::failed;
        }
        // Every warning is made once before anything is printed, as the report holds them (the
        // text grouped into runs, which is all the text needs of this pass): a file whose report
        // memory cannot hold fails here, with nothing of it printed, not halfway through.
        d88info::CheckResult check;
        if (form == Form::json)
            d88info::countWarnings(file);
        else
            check = d88info::checkOf(file);
        bool written = true;
        std::string line;
        switch (form) {
        case Form::json:
            written = d88info::printJson(stdout, file);
            break;
        case Form::check:
            line = d88info::checkLine(file, check);
            written = line.empty() || std::printf("%s\n", line.c_str()) >= 0;
            break;
        case Form::checkJson: {
            line = d88info::checkJson(file, check);
            written = std::printf("%s\n", line.c_str()) >= 0;
            if (check.warnings == 0)
                line.clear();
            break;
        }
        default:
            written = d88info::printText(stdout, file, form == Form::brief, &check);
        }
        if (!written || std::ferror(stdout))
            return Reported::outputFailed;
        // The reports read each track's records again: a read that failed then, or a file that
        // changed under them, leaves what was printed in doubt.
        if (d88common::readFailed(disk, reason) || file.changed) {
            fail(path, file.changed ? "the file changed while it was read" : reason);
            return Reported::failed;
        }
        const bool checked = form == Form::check || form == Form::checkJson;
        return checked && !line.empty() ? Reported::warned : Reported::ok;
    } catch (const std::bad_alloc&) {
        fail(path, "out of memory");
        return Reported::failed;
    }
}

} // namespace

int main(int argc, char** argv)
{
    Form form = Form::text;
    int forms = 0;
    bool json = false, check = false, verbose = false;
    int only = -1;
    d88common::CommandLine line("d88info", usage, help);
    enum { jsonKey = 256, briefKey, checkKey, imageKey };
    const int parsed = line.parse(argc, argv,
                                  {{"json", 0, false, jsonKey},
                                   {"brief", 0, false, briefKey},
                                   {"check", 0, false, checkKey},
                                   {"image", 0, true, imageKey},
                                   {"verbose", 'v', false, 'v'}},
                                  [&](int key, const char* value) -> std::string {
                                      switch (key) {
                                      case jsonKey:
                                          form = Form::json;
                                          json = true;
                                          break;
                                      case briefKey:
                                          form = Form::brief;
                                          break;
                                      case checkKey:
                                          form = Form::check;
                                          check = true;
                                          break;
                                      case 'v':
                                          verbose = true;
                                          return "";
                                      default:
                                          return d88common::parseNumber(value, 0, INT_MAX, only)
                                                     ? ""
                                                     : "not an image number";
                                      }
                                      ++forms;
                                      return "";
                                  });
    if (parsed >= 0)
        return parsed;
    // --check --json is the check's result as JSON; any other two choose two outputs.
    if (json && check && forms == 2)
        form = Form::checkJson;
    else if (forms > 1)
        return line.usageError(
            "--json, --brief and --check each choose the output: give one, or --check --json");
    if (line.operands().empty())
        return line.usageError("no file given");
    if (verbose && !check)
        return line.usageError("-v sums up the files of --check: give --check");

    d88::D88File disk;
    int unread = 0;
    const std::vector<std::string> inputs =
        d88common::expandInputs("d88info", line.operands(), unread);
    bool failed = unread > 0, warned = false;
    int clean = 0, warnedCount = 0, failedCount = unread;
    for (const std::string& path : inputs) {
        const Reported reported = report(disk, path.c_str(), only, form);
        if (reported == Reported::outputFailed)
            break;
        failed = failed || reported == Reported::failed;
        warned = warned || reported == Reported::warned;
        reported == Reported::failed   ? ++failedCount
        : reported == Reported::warned ? ++warnedCount
                                       : ++clean;
    }
    if (verbose)
        d88common::saySummary("d88info",
                              d88common::counted(clean + warnedCount + failedCount, "file") + ": " +
                                  std::to_string(clean) + " without warnings, " +
                                  std::to_string(warnedCount) + " with warnings, " +
                                  std::to_string(failedCount) + " failed");
    // Standard output is checked until it is flushed: a report that did not arrive is a failure.
    if (!d88common::outputWritten("d88info") || failed)
        return d88common::failureStatus;
    return warned ? warningsFound : 0;
}
