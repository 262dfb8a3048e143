// d88fs: the files on a disk. Lists a disk's directories, gives its files' bytes as the file system
// reads them (by sector ID, through damage, saying what could not be read), and checks the file
// system for damage.
#include "fscmd/d88fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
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
#include "fs/disk.h"
#include "fs/filesystem.h"
#include "fs/names.h"
#include "fscmd/command.h"
#include "layout/formats.h"
#include "layout/header.h"

namespace d88fscmd {

const char command[] = "d88fs";

int fail(const std::string& what, const std::string& reason)
{
    return d88common::fail(command, what, reason);
}

void note(const std::string& what, const std::string& message)
{
    d88common::say(command, what, message);
}

std::string fsList()
{
    std::string out;
    for (const d88fs::Kind& kind : d88fs::kinds()) {
        char line[160];
        std::snprintf(line, sizeof line, "                         %-9s %s\n", kind.name,
                      kind.description);
        out += line;
    }
    return out;
}

// Opens the disk and finds its file system; says why not and returns false where it cannot.
bool openDisk(const Options& o, bool readAll, Opened& d, bool writable)
{
    std::string reason;
    d.shown = std::strcmp(o.disk, "-") == 0 ? "standard input" : o.disk;
    if (!d88common::openInput(d.file, o.disk, d.input, reason,
                              writable ? d88common::Archives::refuse : d88common::Archives::read)) {
        fail(d.shown, reason);
        return false;
    }
    // A command that reads every file reads the disk once, whole.
    if (readAll && d.input.size >= 0 && d.input.size <= INT32_MAX) {
        if (!d.whole.resize(size_t(d.input.size))) {
            fail(d.shown, "out of memory");
            return false;
        }
        const int32_t got = d.file.readBytes(0, d.whole.data(), int32_t(d.input.size));
        if (d88common::readFailed(d.file, reason)) {
            fail(d.shown, reason);
            return false;
        }
        if (got != int32_t(d.input.size)) {
            fail(d.shown, "the file changed while it was read");
            return false;
        }
        d.file.readFrom(d.whole.data(), d.input.size);
    }
    if (!d88common::selectInputImage(d.file, o.image, d.input, reason)) {
        fail(d.shown, reason);
        return false;
    }
    if (!o.force) {
        const std::string refusal = d88layout::notD88Refusal(d.file, d.input.size, o.image);
        if (!refusal.empty()) {
            fail(d.shown, refusal);
            return false;
        }
    }
    if (writable && readAll && d.input.size >= 0 && d.input.size <= INT32_MAX)
        d.disk = std::make_unique<d88fs::Disk>(d.file, d.whole.data(), d.input.size);
    else
        d.disk = std::make_unique<d88fs::Disk>(d.file);
    if (!o.fsName.empty()) {
        d.fs = d88fs::kindNamed(o.fsName)->open(*d.disk);
        if (!d.fs) {
            fail(d.shown, std::string("holds none of the geometries ") + o.fsName + " disks have");
            return false;
        }
        return true;
    }
    std::vector<std::unique_ptr<d88fs::FileSystem>> found = d88fs::detect(*d.disk);
    if (found.empty() || found[0]->score() < d88fs::likelyScore) {
        std::string best;
        if (!found.empty() && found[0]->score() > 0)
            best = " (the likeliest, " + std::string(found[0]->name()) + ", scores " +
                   std::to_string(found[0]->score()) + " of 100: " + found[0]->evidence() + ")";
        fail(d.shown, "no file system found" + best + "; name one with --fs");
        return false;
    }
    if (found.size() > 1 && found[1]->score() == found[0]->score()) {
        fail(d.shown, std::string("it may be ") + found[0]->name() + " or " + found[1]->name() +
                          " alike; name one with --fs");
        return false;
    }
    d.fs = std::move(found[0]);
    if (d88common::readFailed(d.file, reason)) {
        fail(d.shown, reason);
        return false;
    }
    return true;
}

// Says each finding of a file, and whether there was any.
bool sayFindings(const Opened& d, const std::vector<d88fs::Finding>& findings)
{
    std::vector<std::string> lines;
    for (const d88fs::Finding& f : findings)
        lines.push_back(d88common::validUtf8(f.subject) + ": " + f.problem);
    if (!lines.empty())
        d88common::sayAll(command, d.shown, lines);
    return !lines.empty();
}

// Writes a file's bytes to `path` (standard output where null). Returns the status.
int writeOut(const Opened& d, const char* path, const std::vector<uint8_t>& bytes)
{
    d88common::Output out;
    std::string reason;
    if (!out.open(path, d88common::isInputOf(d.input.identities), reason) ||
        !out.write(bytes.data(), bytes.size(), reason) || !out.commit(reason))
        return fail(out.name(), reason);
    return ok;
}

} // namespace d88fscmd

using namespace d88fscmd;

namespace {

const char usage[] =
    "usage: d88fs ls [-l] [-a] [--json] [OPTIONS] DISK [PATH]\n"
    "       d88fs get [-o OUT | -d DIR] [OPTIONS] DISK NAME...\n"
    "       d88fs get --all -d DIR [OPTIONS] DISK\n"
    "       d88fs cat [OPTIONS] DISK NAME\n"
    "       d88fs check [--json] [OPTIONS] DISK\n"
    "       d88fs put [--overwrite] [-o OUT] [--as PATH] [--type T] [--load ADDR --exec ADDR]\n"
    "                 [OPTIONS] DISK FILE...\n"
    "       d88fs rm [-o OUT] [OPTIONS] DISK NAME...\n"
    "       d88fs mkdir [-o OUT] [OPTIONS] DISK PATH\n"
    "       d88fs rename [-o OUT] [OPTIONS] DISK OLD NEW\n"
    "       d88fs format --fs NAME --format F [--name LABEL] -o OUT\n";

const char helpText[] =
    "Lists the files on a D88 disk, gives their bytes, checks the file system, and writes files\n"
    "onto it. A DISK of - is standard input (not for the commands that change it). Names use /\n"
    "between directories.\n"
    "\n"
    "  ls            the file system found, a line for each file, and the free space\n"
    "  get           write each NAME to a file of its name (or to OUT), what could be read\n"
    "  cat           write NAME to standard output\n"
    "  check         a line for each thing found broken; exit 3 if any is\n"
    "  put           write each FILE onto the disk, under its name (or PATH)\n"
    "  rm            delete each NAME from the disk\n"
    "  mkdir         make the directory PATH (FAT12)\n"
    "  rename        name OLD NEW, in its directory\n"
    "  format        write a new empty disk of file system NAME and format F to OUT\n"
    "\n"
    "put, rm, mkdir and rename change DISK in place, whole or not at all (written under a\n"
    "temporary name beside it and renamed over it), or write OUT instead.\n"
    "\n"
    "  -l, --long           ls: the file system's score and evidence, and first clusters\n"
    "  -a, --all            ls: deleted and hidden entries too; get: every file, into -d DIR\n"
    "  --json               ls: a JSON line for each file; check: one for each finding\n"
    "  -o, --output OUT     get: write the one NAME to OUT; put, rm, mkdir, rename: write the\n"
    "                       changed disk to OUT, leaving DISK as it is; format: the new disk\n"
    "  -d, --directory DIR  get: write into DIR, made if it does not exist\n"
    "  --overwrite          put: replace a file of the same name\n"
    "  --as PATH            put: the one FILE's name and directory on the disk\n"
    "  --type T             put: the file's type, a word of the file system's (see ls)\n"
    "  --load ADDR, --exec ADDR  put: its load and exec addresses, where the file system has them\n"
    "  --format F           format: 2d, 2dd8, 2dd9, 2dd16, 2hd, 2hd15, 2hd18, 2hd26, 2hd26mfm\n"
    "  --name LABEL         format: the volume label, where the file system has one, and the\n"
    "                       image's name\n"
    "  --image N            the image N of the file (counted from 0; default 0)\n"
    "  --fs NAME            read the disk as file system NAME, whatever it looks like:\n"
    "%s"
    "  --force              read an image whose header cannot be a D88 header too; write a\n"
    "                       write-protected one\n"
    "  -h, --help           print this help\n"
    "  --version            print the version\n"
    "\n"
    "Exit status: 0 done, 1 failed (an unreadable disk, no file system, a name not on it, a write\n"
    "refused: nothing written), 2 usage, 3 done, but something could not be read or check found\n"
    "damage.\n";

std::string hex(int64_t value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<long long>(value));
    return text;
}

std::string sizeText(const d88fs::Entry& e)
{
    if (e.directory || e.label)
        return "-";
    return e.sizeInSectors ? d88common::counted(e.size, "sector") : std::to_string(e.size);
}

std::string jsonEntry(const Opened& d, const Options& o, const std::string& dir,
                      const d88fs::Entry& e)
{
    using d88common::jsonString;
    std::string out = "{\"disk\":" + jsonString(d88common::validUtf8(d.shown)) +
                      ",\"image\":" + std::to_string(o.image) +
                      ",\"fs\":" + jsonString(d.fs->name()) +
                      ",\"path\":" + jsonString(joined(dir, e.name)) +
                      ",\"name\":" + jsonString(e.name) + ",\"storedHex\":\"";
    static const char digits[] = "0123456789abcdef";
    for (char ch : e.stored) {
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    out += "\",\"type\":" + jsonString(e.type) + ",\"attributes\":" + jsonString(e.attributes) +
           ",\"size\":" + (e.directory || e.label ? "null" : std::to_string(e.size)) +
           ",\"sizeUnit\":" + (e.sizeInSectors ? "\"sectors\"" : "\"bytes\"") +
           ",\"load\":" + (e.load >= 0 ? std::to_string(e.load) : "null") +
           ",\"exec\":" + (e.exec >= 0 ? std::to_string(e.exec) : "null") +
           ",\"date\":" + (e.date.empty() ? "null" : jsonString(e.date)) +
           ",\"first\":" + (e.first >= 0 ? std::to_string(e.first) : "null") +
           ",\"user\":" + (e.user >= 0 ? std::to_string(e.user) : "null") +
           ",\"deleted\":" + (e.deleted ? "true" : "false") +
           ",\"hidden\":" + (e.hidden ? "true" : "false") +
           ",\"directory\":" + (e.directory ? "true" : "false") +
           ",\"label\":" + (e.label ? "true" : "false") + "}";
    return out;
}

// Whether an entry shows in a listing: deleted and hidden ones only when all are asked for.
bool shown(const d88fs::Entry& e, bool all)
{
    return all || (!e.deleted && !e.hidden);
}

int list(const Options& o)
{
    Opened d;
    if (!openDisk(o, false, d))
        return failed;
    const std::string asked = o.names.empty() ? "" : o.names[0];
    std::vector<d88fs::Entry> entries;
    std::string dir, problem;
    const std::vector<std::string> parts = partsOf(asked);
    if (!parts.empty()) {
        // A path names a directory to list, or one file.
        d88fs::Entry entry;
        if (!findEntry(*d.fs, asked, entry, dir, problem))
            return fail(d.shown + ": " + asked, problem);
        if (entry.directory)
            dir = joined(dir, entry.name);
        else
            entries.push_back(entry);
    }
    if (entries.empty() && !d.fs->list(dir, entries, problem))
        return fail(d.shown + ": " + asked, problem);
    std::string reason;
    if (d88common::readFailed(d.file, reason))
        return fail(d.shown, reason);

    std::string out;
    if (o.json) {
        for (const d88fs::Entry& e : entries)
            if (shown(e, o.all))
                out += jsonEntry(d, o, dir, e) + "\n";
    } else {
        out += std::string(d.fs->name()) + ": " + d.fs->description() + "\n";
        if (o.longForm)
            out += "score " + std::to_string(d.fs->score()) + " of 100: " + d.fs->evidence() + "\n";
        size_t nameWidth = 0, typeWidth = 0, attrWidth = 1, sizeWidth = 0;
        for (const d88fs::Entry& e : entries)
            if (shown(e, o.all)) {
                nameWidth = std::max(nameWidth, d88common::validUtf8(e.name).size());
                typeWidth = std::max(typeWidth, e.type.size());
                attrWidth = std::max(attrWidth, e.attributes.size());
                sizeWidth = std::max(sizeWidth, sizeText(e).size());
            }
        for (const d88fs::Entry& e : entries) {
            if (!shown(e, o.all))
                continue;
            std::string line = d88common::validUtf8(e.name);
            line.append(nameWidth + 2 - line.size(), ' ');
            line += e.type;
            line.append(typeWidth + 2 - e.type.size(), ' ');
            const std::string attributes = e.attributes.empty() ? "-" : e.attributes;
            line += attributes;
            line.append(attrWidth + 2 - attributes.size(), ' ');
            const std::string size = sizeText(e);
            line.append(sizeWidth - size.size(), ' ');
            line += size;
            if (e.load >= 0)
                line += "  load " + hex(e.load, 4);
            if (e.exec >= 0)
                line += "  exec " + hex(e.exec, 4);
            if (!e.date.empty())
                line += "  " + e.date;
            if (o.longForm && e.first >= 0)
                line += "  first " + std::to_string(e.first);
            if (e.deleted)
                line += "  deleted";
            out += line + "\n";
        }
        const d88fs::Space space = d.fs->space();
        out += "free: " + d88common::counted(space.freeBytes, "byte");
        if (space.unitBytes > 0)
            out += " (" + std::to_string(space.freeUnits) + " x " +
                   std::to_string(space.unitBytes) + ")";
        out += "\n";
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
        return fail("standard output", std::strerror(errno));
    return ok;
}

// What an entry's file was written to, to say where the name needed escaping.
void sayEscaped(const Opened& d, const d88fs::Entry& e, const std::string& host)
{
    if (d88fs::hasEscapes(host) || host != e.name)
        note(d.shown + ": " + d88common::validUtf8(e.name),
             "its name holds bytes no file name can: written as " + host);
}

struct Getter {
    const Opened& d;
    std::set<std::string> written; // host paths this run wrote, so that none is written twice
    bool anyDamage = false;

    // Writes `e` of directory `dir` under host path `target`; returns the status.
    int get(const d88fs::Entry& e, const std::string& target)
    {
        std::string host = target;
        for (int n = 2; written.count(host); ++n)
            host = target + "~" + std::to_string(n);
        if (host != target)
            note(d.shown + ": " + d88common::validUtf8(e.name),
                 "another file of the disk has its file name: written as " + host);
        written.insert(host);
        const d88fs::FileData data = d88fs::readFile(*d.disk, *d.fs, e);
        std::string reason;
        if (d88common::readFailed(d.file, reason))
            return fail(d.shown, reason);
        anyDamage = sayFindings(d, data.findings) || anyDamage;
        return writeOut(d, host.c_str(), data.bytes);
    }
};

// Writes every file of directory `dir` of the disk into host directory `into`, and its
// subdirectories as directories, at most `depthLeft` deep.
int getAll(Getter& g, const std::string& dir, const std::string& into, int depthLeft)
{
    std::vector<d88fs::Entry> entries;
    std::string problem;
    if (!g.d.fs->list(dir, entries, problem))
        return fail(g.d.shown + ": " + dir, problem);
    for (const d88fs::Entry& e : entries) {
        if (e.deleted || e.label)
            continue;
        const std::string host = d88fs::hostName(e.name);
        const std::string target = into + "/" + host;
        if (e.directory) {
            if (depthLeft == 0) {
                note(g.d.shown + ": " + joined(dir, e.name),
                     "directories nest deeper than any disk's: not followed");
                g.anyDamage = true;
                continue;
            }
            std::string reason;
            if (!d88common::makeDirectory(target, reason))
                return fail(target, reason);
            sayEscaped(g.d, e, host);
            if (const int status = getAll(g, joined(dir, e.name), target, depthLeft - 1))
                return status;
            continue;
        }
        sayEscaped(g.d, e, host);
        if (const int status = g.get(e, target))
            return status;
    }
    return ok;
}

int get(const Options& o)
{
    Opened d;
    if (!openDisk(o, true, d))
        return failed;
    std::string reason;
    if (o.directory && !d88common::makeDirectory(o.directory, reason))
        return fail(o.directory, reason);
    const std::string into = o.directory ? o.directory : ".";
    Getter g{d, {}, false};
    if (o.all) {
        if (const int status = getAll(g, "", into, 32))
            return status;
        return g.anyDamage ? damaged : ok;
    }
    bool anyMissing = false;
    for (const std::string& name : o.names) {
        d88fs::Entry e;
        std::string dir, problem;
        if (!findEntry(*d.fs, name, e, dir, problem)) {
            fail(d.shown + ": " + name, problem);
            anyMissing = true;
            continue;
        }
        if (e.directory) {
            fail(d.shown + ": " + name, "is a directory; get --all takes every file");
            anyMissing = true;
            continue;
        }
        std::string target;
        if (o.output) {
            target = o.output;
        } else {
            const std::string host = d88fs::hostName(e.name);
            sayEscaped(d, e, host);
            target = into + "/" + host;
        }
        if (const int status = g.get(e, target))
            return status;
    }
    return anyMissing ? failed : g.anyDamage ? damaged : ok;
}

// Whether bytes can go to a terminal as they are: text of printable ASCII and line ends, with
// no byte that a terminal takes as a command.
bool plainText(const std::vector<uint8_t>& bytes)
{
    for (uint8_t b : bytes)
        if (!((b >= 0x20 && b < 0x7F) || b == '\n' || b == '\r' || b == '\t' || b == 0x1A))
            return false;
    return true;
}

int cat(const Options& o)
{
    Opened d;
    if (!openDisk(o, true, d))
        return failed;
    d88fs::Entry e;
    std::string dir, problem;
    if (!findEntry(*d.fs, o.names[0], e, dir, problem))
        return fail(d.shown + ": " + o.names[0], problem);
    if (e.directory)
        return fail(d.shown + ": " + o.names[0], "is a directory");
    const d88fs::FileData data = d88fs::readFile(*d.disk, *d.fs, e);
    std::string reason;
    if (d88common::readFailed(d.file, reason))
        return fail(d.shown, reason);
    if (isatty(STDOUT_FILENO)) {
        if (!plainText(data.bytes))
            return fail("standard output", "is a terminal, and the file is not plain text; "
                                           "redirect it or use get");
        if (std::fwrite(data.bytes.data(), 1, data.bytes.size(), stdout) != data.bytes.size())
            return fail("standard output", std::strerror(errno));
    } else if (const int status = writeOut(d, nullptr, data.bytes)) {
        return status;
    }
    return sayFindings(d, data.findings) ? damaged : ok;
}

int check(const Options& o)
{
    Opened d;
    if (!openDisk(o, true, d))
        return failed;
    const std::vector<d88fs::Finding> findings = d88fs::checkAll(*d.disk, *d.fs);
    std::string reason;
    if (d88common::readFailed(d.file, reason))
        return fail(d.shown, reason);
    std::string out;
    for (const d88fs::Finding& f : findings) {
        if (o.json)
            out += "{\"disk\":" + d88common::jsonString(d88common::validUtf8(d.shown)) +
                   ",\"image\":" + std::to_string(o.image) +
                   ",\"fs\":" + d88common::jsonString(d.fs->name()) +
                   ",\"subject\":" + d88common::jsonString(d88common::validUtf8(f.subject)) +
                   ",\"problem\":" + d88common::jsonString(f.problem) + "}\n";
        else
            out += d88common::validUtf8(d.shown) + ": " + d.fs->name() + ": " +
                   d88common::validUtf8(f.subject) + ": " + f.problem + "\n";
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
        return fail("standard output", std::strerror(errno));
    return findings.empty() ? ok : damaged;
}

} // namespace

int runD88fs(int argc, char** argv)
{
    Options o;
    const std::string help = [] {
        std::string text = helpText;
        const size_t at = text.find("%s");
        return text.replace(at, 2, fsList());
    }();
    d88common::CommandLine line(command, usage, help.c_str());
    enum {
        jsonKey = 256,
        imageKey,
        fsKey,
        forceKey,
        overwriteKey,
        asKey,
        typeKey,
        loadKey,
        execKey,
        formatKey,
        nameKey
    };
    const int parsed = line.parse(
        argc, argv,
        {{"long", 'l', false, 'l'},
         {"all", 'a', false, 'a'},
         {"json", 0, false, jsonKey},
         {"output", 'o', true, 'o'},
         {"directory", 'd', true, 'd'},
         {"image", 0, true, imageKey},
         {"fs", 0, true, fsKey},
         {"force", 0, false, forceKey},
         {"overwrite", 0, false, overwriteKey},
         {"as", 0, true, asKey},
         {"type", 0, true, typeKey},
         {"load", 0, true, loadKey},
         {"exec", 0, true, execKey},
         {"format", 0, true, formatKey},
         {"name", 0, true, nameKey}},
        [&](int key, const char* value) -> std::string {
            switch (key) {
            case 'l':
                o.longForm = true;
                break;
            case 'a':
                o.all = true;
                break;
            case jsonKey:
                o.json = true;
                break;
            case forceKey:
                o.force = true;
                break;
            case overwriteKey:
                o.overwrite = true;
                break;
            case 'o':
                o.output = value;
                return *value ? "" : "not a file name";
            case 'd':
                o.directory = value;
                return *value ? "" : "not a directory name";
            case imageKey:
                return d88common::parseNumber(value, 0, d88::maxImages - 1, o.image)
                           ? ""
                           : "not an image number (0 to 63)";
            case fsKey:
                o.fsName = value;
                return d88fs::kindNamed(value) ? "" : "not a file system d88fs knows (see --help)";
            case asKey:
                o.as = value;
                return *value ? "" : "not a name";
            case typeKey:
                o.type = value;
                return *value ? "" : "not a type";
            case loadKey:
            case execKey: {
                long long address = 0;
                if (!d88common::parseNumber(value, 0, 0xFFFF, address))
                    return "not an address from 0 to 0xFFFF";
                (key == loadKey ? o.load : o.exec) = address;
                break;
            }
            case formatKey:
                o.format = value;
                return d88layout::formatNamed(value)
                           ? ""
                           : "not a format of the table (" + d88layout::formatNames() + ")";
            case nameKey:
                o.label = value;
                break;
            }
            return "";
        });
    if (parsed >= 0)
        return parsed;
    const std::vector<const char*>& rest = line.operands();
    if (rest.empty())
        return line.usageError("no command given (ls, get, cat, check, put, rm, mkdir, rename or "
                               "format)");
    const std::string verb = rest[0];
    const struct {
        const char* word;
        Action action;
    } verbs[] = {{"ls", Action::ls},       {"get", Action::get},       {"cat", Action::cat},
                 {"check", Action::check}, {"put", Action::put},       {"rm", Action::rm},
                 {"mkdir", Action::mkdir}, {"rename", Action::rename}, {"format", Action::format}};
    bool known = false;
    for (const auto& v : verbs)
        if (verb == v.word) {
            o.action = v.action;
            known = true;
        }
    if (!known)
        return line.usageError("unknown command " + verb);
    const Action a = o.action;
    const bool getting = a == Action::get, writing = a == Action::put || a == Action::rm ||
                                                     a == Action::mkdir || a == Action::rename;
    if (a == Action::format) {
        if (rest.size() > 1)
            return line.usageError("format takes no DISK: it writes -o OUT");
        if (o.fsName.empty() || !o.format || !o.output)
            return line.usageError("format needs --fs NAME, --format F and -o OUT");
    } else {
        if (rest.size() < 2)
            return line.usageError("no disk given");
        o.disk = rest[1];
        for (size_t i = 2; i < rest.size(); ++i)
            o.names.push_back(rest[i]);
        if (o.format || o.label)
            return line.usageError("--format and --name are for format");
    }
    if (o.longForm && a != Action::ls)
        return line.usageError("-l is for ls");
    if (o.json && a != Action::ls && a != Action::check)
        return line.usageError("--json is for ls and check");
    if (o.all && a != Action::ls && !getting)
        return line.usageError("-a is for ls and get");
    if (o.directory && !getting)
        return line.usageError("-d is for get");
    if (o.output && !getting && !writing && a != Action::format)
        return line.usageError("-o is for get and the commands that write");
    if ((o.overwrite || o.as || !o.type.empty() || o.load >= 0 || o.exec >= 0) && a != Action::put)
        return line.usageError("--overwrite, --as, --type, --load and --exec are for put");
    if (writing && !o.output && std::string(o.disk) == "-")
        return line.usageError("standard input cannot be changed in place: give -o OUT");
    switch (a) {
    case Action::ls:
        if (o.names.size() > 1)
            return line.usageError("ls takes one PATH");
        break;
    case Action::get:
        if (o.all && !o.names.empty())
            return line.usageError("get --all takes no NAME");
        if (o.all && !o.directory)
            return line.usageError("get --all needs -d DIR");
        if (!o.all && o.names.empty())
            return line.usageError("no NAME given");
        if (o.output && o.directory)
            return line.usageError("-o and -d cannot go together");
        if (o.output && o.names.size() != 1)
            return line.usageError("-o takes one NAME");
        break;
    case Action::cat:
        if (o.names.size() != 1)
            return line.usageError("cat takes one NAME");
        break;
    case Action::check:
        if (!o.names.empty())
            return line.usageError("check takes no NAME");
        break;
    case Action::put:
        if (o.names.empty())
            return line.usageError("no FILE given");
        if (o.as && o.names.size() != 1)
            return line.usageError("--as takes one FILE");
        break;
    case Action::rm:
        if (o.names.empty())
            return line.usageError("no NAME given");
        break;
    case Action::mkdir:
        if (o.names.size() != 1)
            return line.usageError("mkdir takes one PATH");
        break;
    case Action::rename:
        if (o.names.size() != 2)
            return line.usageError("rename takes OLD and NEW");
        break;
    case Action::format:
        break;
    }
    try {
        int status = ok;
        switch (o.action) {
        case Action::ls:
            status = list(o);
            break;
        case Action::get:
            status = get(o);
            break;
        case Action::cat:
            status = cat(o);
            break;
        case Action::check:
            status = check(o);
            break;
        case Action::put:
            status = put(o);
            break;
        case Action::rm:
            status = remove(o);
            break;
        case Action::mkdir:
            status = makeDirectory(o);
            break;
        case Action::rename:
            status = rename(o);
            break;
        case Action::format:
            status = format(o);
            break;
        }
        return d88common::outputWritten(command) ? status : failed;
    } catch (const std::bad_alloc&) {
        return fail(o.disk ? o.disk : o.output, "out of memory");
    }
}
