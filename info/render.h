// d88info's two forms of output: lines for people, and a JSON document a line for scripts.
#ifndef D88_INFO_RENDER_H
#define D88_INFO_RENDER_H

#include <cstdio>
#include <string>
#include <vector>

#include "info/facts.h"

namespace d88info {

// How the text groups an image's warnings: alike warnings of consecutive slots are one run, told
// in one line. The last slot of each run, by its number, and whether each warning goes on with a
// run, in the order told.
struct WarningRuns {
    std::vector<int> ends;
    std::vector<bool> goesOn;
};
// What --check finds in a file: its warnings, counted as the text tells them (alike warnings of
// consecutive slots one), and their kinds, each once, in the order met; and the runs of each
// image's warnings, for the text to tell them by.
struct CheckResult {
    size_t warnings = 0;
    std::vector<std::string> kinds;
    std::vector<WarningRuns> runs; // of each image of the file's, in order
};
CheckResult checkOf(const FileFacts& file);
// Both write the report of `file` to `out`; false when a write failed. A brief text leaves out
// the line of each track: an image's header line, its layout and its warnings remain. The text
// groups the warnings as `check`, checkOf(file), says where it is given, and finds that itself
// where it is not.
bool printText(std::FILE* out, const FileFacts& file, bool brief = false,
               const CheckResult* check = nullptr);
bool printJson(std::FILE* out, const FileFacts& file);
// The line of --check for a file with warnings, "FILE: 3 warnings: count-zero, walk-overrun"
// (each kind once, in the order met), or "" for a file without any.
std::string checkLine(const FileFacts& file);
// The same of the result `check` of checkOf(file).
std::string checkLine(const FileFacts& file, const CheckResult& check);
// The line of --check --json for any file read: {"file":F,"warnings":N,"kinds":[...]}, N and the
// kinds as `check` has them.
std::string checkJson(const FileFacts& file, const CheckResult& check);

} // namespace d88info

#endif
