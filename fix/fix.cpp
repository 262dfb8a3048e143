// d88fix: writes a D88 file with what has a sound mend mended, saying each change, and
// everything else as it was.
#include "fix/fix.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/input.h"
#include "common/json.h"
#include "common/output.h"
#include "d88/d88file.h"
#include "fix/mend.h"

namespace {

const char command[] = "d88fix";

const char usage[] = "usage: d88fix [-n] [--json] [--media] [-o OUT] FILE\n";

const char help[] =
    "Writes the D88 file FILE as OUT with what has a sound mend mended: record counts, disk\n"
    "sizes, broken or lost track offsets, a header of 160 track entries, data cut short by the\n"
    "end of the file, bytes after the last image. Each change is said on standard error, and\n"
    "then what a reader will still find wrong (exit 3); everything else is kept as it was. A\n"
    "FILE of - is standard input.\n"
    "\n"
    "  -o, --output OUT  write OUT instead of standard output\n"
    "  -n, --dry-run     say what would be mended, and write nothing; exit 3 if anything would\n"
    "                    be, or stays wrong\n"
    "  --json            say the changes as JSON Lines on standard output\n"
    "  --media           set each image's media byte to the one its tracks make\n"
    "  -h, --help        print this help\n"
    "  --version         print the version\n";

struct Options {
    const char* path = nullptr;
    const char* output = nullptr;
    bool dryRun = false;
    bool json = false;
    bool media = false;
};

enum Key { json = 256, media };

int parse(int argc, char** argv, Options& o)
{
    d88common::CommandLine line(command, usage, help);
    const int parsed = line.parse(argc, argv,
                                  {{"output", 'o', true, 'o'},
                                   {"dry-run", 'n', false, 'n'},
                                   {"json", 0, false, json},
                                   {"media", 0, false, media}},
                                  [&](int key, const char* value) -> std::string {
                                      switch (key) {
                                      case 'o':
                                          o.output = value;
                                          return *value ? "" : "not a file name";
                                      case 'n':
                                          o.dryRun = true;
                                          return "";
                                      case json:
                                          o.json = true;
                                          return "";
                                      case media:
                                          o.media = true;
                                          return "";
                                      }
                                      return "unknown option";
                                  });
    if (parsed >= 0)
        return parsed;
    if (const int status = line.oneFile(o.path); status >= 0)
        return status;
    if (o.dryRun && o.output)
        return line.usageError("-n writes nothing: no -o");
    if (o.json && !o.dryRun && !o.output)
        return line.usageError("--json says the changes on standard output: give -o OUT");
    return -1;
}

int fail(const std::string& what, const std::string& reason)
{
    return d88common::fail(command, what, reason);
}

// Where a change is, with the last slot of a run of slots that say the same.
std::string where(const d88fix::Change& c, int lastSlot)
{
    std::string out = c.image >= 0 ? "image " + std::to_string(c.image) : "";
    if (c.slot >= 0 && lastSlot > c.slot)
        out += ", slots " + std::to_string(c.slot) + "-" + std::to_string(lastSlot);
    else if (c.slot >= 0)
        out += ", slot " + std::to_string(c.slot);
    if (!c.records.empty())
        out += ", " + c.records;
    return out;
}

void report(const Options& o, const d88fix::Plan& plan)
{
    std::vector<std::string> lines;
    auto say = [&](const d88fix::Change& c, bool remains, int lastSlot) {
        if (o.json) {
            std::string line =
                "{\"file\":" + d88common::jsonString(d88common::validUtf8(o.path)) +
                ",\"image\":" + (c.image >= 0 ? std::to_string(c.image) : "null") +
                ",\"slot\":" + (c.slot >= 0 ? std::to_string(c.slot) : "null") +
                ",\"records\":" + (c.records.empty() ? "null" : d88common::jsonString(c.records)) +
                ",\"kind\":\"" + c.kind + "\",\"mended\":" + (c.note ? "false" : "true") +
                ",\"remains\":" + (remains ? "true" : "false") +
                ",\"message\":" + d88common::jsonString(d88common::validUtf8(c.text)) + "}\n";
            std::fputs(line.c_str(), stdout);
            return;
        }
        const std::string place = where(c, lastSlot);
        lines.push_back((remains  ? "still wrong: "
                         : c.note ? "note: "
                                  : "") +
                        place + (place.empty() ? "" : ": ") + c.text);
    };
    // In text, a run of slots that say the same is one line; JSON has each change.
    auto sayAll = [&](const std::vector<d88fix::Change>& changes, bool remains) {
        for (size_t i = 0; i < changes.size();) {
            const d88fix::Change& c = changes[i];
            size_t j = i;
            while (!o.json && j + 1 < changes.size() && c.slot >= 0 && c.records.empty()) {
                const d88fix::Change& d = changes[j + 1];
                if (d.image != c.image || d.slot != changes[j].slot + 1 || !d.records.empty() ||
                    d.text != c.text || d.note != c.note || std::strcmp(d.kind, c.kind) != 0)
                    break;
                ++j;
            }
            say(c, remains, changes[j].slot);
            i = j + 1;
        }
    };
    sayAll(plan.changes, false);
    sayAll(plan.remains, true);
    d88common::sayAll(command, o.path, lines);
}

// Writes the images of `plan` to `out`, each the file's bytes with its fields set, a piece at a
// time: memory stays the same whatever the images' sizes.
int write(const Options& o, d88::D88File& disk, const d88fix::Plan& plan, d88common::Output& out)
{
    std::string reason;
    std::vector<uint8_t> piece(size_t(1) << 16);
    static const uint8_t absentEntries[16] = {};
    for (const d88fix::ImagePlan& image : plan.images) {
        std::vector<d88fix::FieldPatch> patches = image.patches;
        std::sort(
            patches.begin(), patches.end(),
            [](const d88fix::FieldPatch& a, const d88fix::FieldPatch& b) { return a.at < b.at; });
        size_t next = 0; // the first field that may still fall in this piece or a later one
        for (int64_t from = 0; from < image.size; from += int64_t(piece.size())) {
            const int32_t size =
                int32_t(std::min<int64_t>(int64_t(piece.size()), image.size - from));
            const int32_t got = disk.readBytes(image.offset + from, piece.data(), size);
            if (d88common::readFailed(disk, reason))
                return fail(o.path, reason);
            if (got != size)
                return fail(o.path, "the file changed while it was read");
            // A field may lie across two pieces: each byte is set where it falls.
            const int64_t start = image.offset + from;
            while (next < patches.size() && patches[next].at + patches[next].width <= start)
                ++next;
            for (size_t i = next; i < patches.size() && patches[i].at < start + size; ++i) {
                const d88fix::FieldPatch& p = patches[i];
                for (int k = 0; k < p.width; ++k) {
                    const int64_t at = p.at - start + k;
                    if (at >= 0 && at < size)
                        piece[size_t(at)] = uint8_t(p.value >> (8 * k));
                }
            }
            // A header of 160 entries gets the four more that a reader reads, absent.
            const bool grows = from == 0 && image.shortHeader;
            const size_t split = grows ? 672 : size_t(size);
            if (!out.write(piece.data(), split, reason) ||
                (grows && !out.write(absentEntries, sizeof absentEntries, reason)) ||
                !out.write(piece.data() + split, size_t(size) - split, reason))
                return fail(out.name(), reason);
        }
    }
    if (!out.commit(reason))
        return fail(out.name(), reason);
    return 0;
}

} // namespace

int runD88fix(int argc, char** argv)
{
    Options o;
    const int parsed = parse(argc, argv, o);
    if (parsed >= 0)
        return parsed;
    try {
        d88::D88File disk;
        d88common::Input input;
        std::string reason;
        if (!d88common::openInput(disk, o.path, input, reason))
            return fail(o.path, reason);
        // The output is opened first, so that a refused one is said before any change.
        d88common::Output out;
        if (!o.dryRun && !out.open(o.output, d88common::isInputOf(input.identities), reason))
            return fail(out.name(), reason);
        d88fix::Plan plan;
        if (!d88fix::planMends(disk, input.size, o.media, plan, reason))
            return fail(o.path, reason);
        report(o, plan);
        if (o.json && !d88common::outputWritten(command))
            return d88common::failureStatus;
        // A result that a reader will still find fault with is not a clean one.
        const int faults = plan.remains.empty() ? 0 : 3;
        if (o.dryRun)
            return plan.images.empty() ? d88common::failureStatus : plan.mended() ? 3 : faults;
        if (plan.images.empty())
            return fail(o.path, "no image could be written");
        const int status = write(o, disk, plan, out);
        return status != 0 ? status : faults;
    } catch (const std::bad_alloc&) {
        return fail(o.path, "out of memory");
    }
}
