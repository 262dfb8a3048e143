// d88fix: writes a D88 file with what has a sound mend mended, saying each change, and
// everything else as it was.
#include "fix/fix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/input.h"
#include "common/json.h"
#include "common/output.h"
#include "common/text.h"
#include "d88/d88file.h"
#include "fix/mend.h"

namespace {

const char command[] = "d88fix";

const char usage[] = "usage: d88fix [--json] [--media] [-o OUT] FILE\n"
                     "       d88fix -n [-v] [--json] [--media] FILE...\n"
                     "       d88fix -d DIR [-v] [--json] [--media] FILE...\n";

const char help[] =
    "Writes the D88 file FILE as OUT with what has a sound mend mended: record counts, disk\n"
    "sizes, broken or lost track offsets, a header of 160 track entries, data cut short by the\n"
    "end of the file, bytes after the last image. Each change is said on standard error, and\n"
    "then what a reader will still find wrong (exit 3); everything else is kept as it was. A\n"
    "FILE of - is standard input; an archive is every D88 file inside, ARCHIVE:MEMBER one.\n"
    "\n"
    "  -o, --output OUT  write OUT instead of standard output\n"
    "  -d, --directory DIR  write each FILE into DIR under its own name\n"
    "  -n, --dry-run     say what would be mended, and write nothing; exit 3 if anything would\n"
    "                    be, or stays wrong\n"
    "  -v, --verbose     end with a line that sums up the files\n"
    "  --json            say the changes as JSON Lines on standard output\n"
    "  --media           set each image's media byte to the one its tracks make\n"
    "  -h, --help        print this help\n"
    "  --version         print the version\n";

struct Options {
    std::vector<const char*> paths;
    const char* path = nullptr; // the file being mended
    const char* output = nullptr;
    const char* dir = nullptr;
    bool verbose = false;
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
                                   {"directory", 'd', true, 'd'},
                                   {"verbose", 'v', false, 'v'},
                                   {"dry-run", 'n', false, 'n'},
                                   {"json", 0, false, json},
                                   {"media", 0, false, media}},
                                  [&](int key, const char* value) -> std::string {
                                      switch (key) {
                                      case 'o':
                                          o.output = value;
                                          return *value ? "" : "not a file name";
                                      case 'd':
                                          o.dir = value;
                                          return *value ? "" : "not a directory name";
                                      case 'v':
                                          o.verbose = true;
                                          return "";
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
    o.paths = line.operands();
    if (o.paths.empty())
        return line.usageError("no file given");
    if (!o.dryRun && !o.dir && o.paths.size() > 1)
        return line.usageError(std::string("more than one file: ") + o.paths[1] +
                               "; give -d DIR to mend many");
    if (o.dryRun && (o.output || o.dir))
        return line.usageError(o.output ? "-n writes nothing: no -o" : "-n writes nothing: no -d");
    if (o.output && o.dir)
        return line.usageError("-o and -d each choose where to write: give one");
    if (o.json && !o.dryRun && !o.output && !o.dir)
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

// Where written bytes go: false with `reason` set when they cannot.
using Sink = std::function<bool(const uint8_t*, size_t, std::string&)>;

enum class Written { whole, inputFailed, outputFailed };

// Writes the images of `plan` to `put`, each the file's bytes with its fields set, a piece at a
// time: memory stays the same whatever the images' sizes.
Written writeImages(d88::D88File& disk, const d88fix::Plan& plan, const Sink& put,
                    std::string& reason)
{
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
                return Written::inputFailed;
            if (got != size) {
                reason = "the file changed while it was read";
                return Written::inputFailed;
            }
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
            if (!put(piece.data(), split, reason) ||
                (grows && !put(absentEntries, sizeof absentEntries, reason)) ||
                !put(piece.data() + split, size_t(size) - split, reason))
                return Written::outputFailed;
        }
    }
    return Written::whole;
}

// The mends of FILE, and the reader of the file they apply to. One mend can uncover another
// (an entry made absent no longer bounds the track before it, a count set lets a track be read
// whole), and a mended file mended again is to need nothing: the mends are planned again on
// what they write, a few passes at most, until a pass finds nothing more to mend. Every pass's
// changes are said; what stays wrong is what the last pass finds.
struct Mends {
    d88fix::Plan plan;                                 // of the last pass, applied to `source`
    std::vector<d88fix::Change> changes;               // of every pass
    std::vector<std::unique_ptr<d88::D88File>> passes; // the files that later passes read
    d88::D88File* source = nullptr;
};

bool planAll(const Options& o, d88::D88File& disk, int64_t size, Mends& m, std::string& reason,
             std::string& where)
{
    constexpr int maxPasses = 4;
    m.source = &disk;
    where = o.path;
    if (!d88fix::planMends(disk, size, o.media, m.plan, reason))
        return false;
    m.changes = m.plan.changes;
    for (int pass = 1; pass < maxPasses && m.plan.mended() && !m.plan.images.empty(); ++pass) {
        // A file-size limit fails the write, said as any failed write, rather than ending the
        // process part way (with -n, no output has been opened that would see to it).
        std::signal(SIGXFSZ, SIG_IGN);
        std::FILE* written = std::tmpfile();
        if (!written) {
            reason = std::string("a temporary file: ") + std::strerror(errno);
            return false;
        }
        const Written w = writeImages(
            *m.source, m.plan,
            [&](const uint8_t* bytes, size_t n, std::string& why) {
                if (n == 0 || std::fwrite(bytes, 1, n, written) == n)
                    return true;
                why = std::string("a temporary file: ") + std::strerror(errno);
                return false;
            },
            reason);
        const bool flushed = std::fflush(written) == 0;
        const int fd = w == Written::whole && flushed ? dup(fileno(written)) : -1;
        std::fclose(written);
        if (w == Written::inputFailed)
            return false;
        if (fd < 0) {
            if (reason.empty() || w == Written::whole)
                reason = std::string("a temporary file: ") + std::strerror(errno);
            return false;
        }
        auto next = std::make_unique<d88::D88File>();
        if (!next->openDescriptor(fd)) {
            reason = std::string("a temporary file: ") + std::strerror(errno);
            return false;
        }
        d88fix::Plan again;
        if (!d88fix::planMends(*next, next->getFileSize(), o.media, again, reason)) {
            where = "a temporary file";
            return false;
        }
        if (!again.mended()) {
            m.plan.remains = again.remains;
            break;
        }
        for (const d88fix::Change& c : again.changes)
            if (!c.note)
                m.changes.push_back(c);
        m.plan = std::move(again);
        m.source = next.get();
        m.passes.push_back(std::move(next));
    }
    return true;
}

} // namespace

namespace {

// The name a file is written under into the directory of -d: its own, without the directories
// or the archive it is in.
std::string ownName(const std::string& path)
{
    const size_t cut = path.find_last_of("/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Mends `o.path` into `output` (null: standard output); the status of a command of that file.
int fixFile(const Options& o, const char* output)
{
    try {
        d88::D88File disk;
        d88common::Input input;
        std::string reason;
        if (!d88common::openInput(disk, o.path, input, reason))
            return fail(o.path, reason);
        // The output is opened first, so that a refused one is said before any change.
        d88common::Output out;
        if (!o.dryRun && !out.open(output, d88common::isInputOf(input.identities), reason))
            return fail(out.name(), reason);
        Mends m;
        std::string where;
        if (!planAll(o, disk, input.size, m, reason, where))
            return fail(where, reason);
        d88fix::Plan said = m.plan;
        said.changes = m.changes;
        report(o, said);
        if (o.json && !d88common::outputWritten(command))
            return d88common::failureStatus;
        // A result that a reader will still find fault with is not a clean one.
        const int faults = said.remains.empty() ? 0 : 3;
        if (o.dryRun)
            return said.images.empty() ? d88common::failureStatus : said.mended() ? 3 : faults;
        if (m.plan.images.empty())
            return fail(o.path, "no image could be written");
        const Written w = writeImages(
            *m.source, m.plan,
            [&](const uint8_t* bytes, size_t n, std::string& why) {
                return out.write(bytes, n, why);
            },
            reason);
        if (w == Written::inputFailed)
            return fail(m.source == &disk ? std::string(o.path) : "a temporary file", reason);
        if (w == Written::outputFailed || !out.commit(reason))
            return fail(out.name(), reason);
        return faults;
    } catch (const std::bad_alloc&) {
        return fail(o.path, "out of memory");
    }
}

} // namespace

int runD88fix(int argc, char** argv)
{
    Options o;
    const int parsed = parse(argc, argv, o);
    if (parsed >= 0)
        return parsed;
    std::string reason;
    if (o.dir && !d88common::makeDirectory(o.dir, reason))
        return fail(o.dir, reason);
    int failed = 0;
    const std::vector<std::string> inputs = d88common::expandInputs(command, o.paths, failed);
    int clean = 0, mended = 0;
    std::set<std::string> written;
    for (const std::string& path : inputs) {
        o.path = path.c_str();
        std::string output = o.output ? o.output : "";
        if (o.dir) {
            output = std::string(o.dir) + "/" + ownName(path);
            // Two files of one name would be written over each other.
            if (!written.insert(output).second) {
                fail(output, "written already from an earlier file of that name; " + path +
                                 " is not written");
                ++failed;
                continue;
            }
        }
        const int status = fixFile(o, output.empty() ? nullptr : output.c_str());
        status == 0 ? ++clean : status == 3 ? ++mended : ++failed;
    }
    if (o.verbose) {
        const std::string summary =
            d88common::counted(int64_t(inputs.size()), "file") + ": " + std::to_string(clean) +
            " sound, " + std::to_string(mended) +
            (o.dryRun ? " to mend or still wrong, " : " mended or still wrong, ") +
            std::to_string(failed) + " failed";
        d88common::saySummary(command, summary);
    }
    return failed ? d88common::failureStatus : mended ? 3 : 0;
}
