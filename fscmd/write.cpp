// d88fs's commands that write: put, rm, mkdir, rename and format. A change is made to the disk's
// bytes in memory, through the file system, and written only once it is whole and the file system
// checks clean: over DISK (by the output layer, under a temporary name renamed over it) or to OUT.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/input.h"
#include "common/output.h"
#include "common/text.h"
#include "d88/writer.h"
#include "fs/names.h"
#include "fscmd/command.h"
#include "layout/formats.h"

namespace d88fscmd {

namespace {

// Where a change has gone wrong: the disk is not written.
constexpr const char* nothingWritten = "; nothing is written";

std::string firstOf(const std::vector<d88fs::Finding>& findings)
{
    return d88common::counted(int64_t(findings.size()), "finding") +
           ", the first: " + findings[0].subject + ": " + findings[0].problem;
}

// Opens the disk for a change: whole, writable, not write-protected (unless --force), and its
// file system checking clean, since a change to a broken one could only break it further.
bool openForChange(const Options& o, Opened& d)
{
    if (!openDisk(o, true, d, true))
        return false;
    if (!d.disk->writable()) {
        fail(d.shown, "is too large to be changed");
        return false;
    }
    if (d.file.getWriteProtect() != 0 && !o.force) {
        fail(d.shown, "the image is write-protected; --force writes it");
        return false;
    }
    const std::vector<d88fs::Finding> findings = d88fs::checkAll(*d.disk, *d.fs);
    if (!findings.empty()) {
        fail(d.shown,
             "check finds the file system broken (" + firstOf(findings) + ")" + nothingWritten);
        return false;
    }
    return true;
}

// Reads the file system again after a change, as the kind it was.
bool reopen(Opened& d)
{
    const d88fs::Kind* kind = d88fs::kindNamed(d.fs->name());
    d.fs = kind->open(*d.disk);
    if (!d.fs) {
        fail(d.shown,
             std::string("the change leaves no ") + kind->name + " file system" + nothingWritten);
        return false;
    }
    return true;
}

// Writes the changed disk over DISK, or to OUT; only where its file system checks clean.
int commitChange(const Options& o, Opened& d)
{
    const std::vector<d88fs::Finding> findings = d88fs::checkAll(*d.disk, *d.fs);
    if (!findings.empty())
        return fail(d.shown, "the change would leave the file system broken (" + firstOf(findings) +
                                 ")" + nothingWritten);
    d88common::Output out;
    std::string reason;
    // In place, DISK is the output: the one change of an input the commands make.
    const d88common::Output::IsInput isInput =
        o.output ? d88common::isInputOf(d.input.identities)
                 : d88common::Output::IsInput([](const struct stat&) { return false; });
    if (!out.open(o.output ? o.output : o.disk, isInput, reason) ||
        !out.write(d.whole.data(), size_t(d.input.size), reason) || !out.commit(reason))
        return fail(out.name(), reason);
    return ok;
}

// The directory `path` names on the disk, as the file system names it ("" the root).
bool directoryOf(const Opened& d, const std::vector<std::string>& parts, size_t count,
                 std::string& dir, std::string& problem)
{
    dir.clear();
    if (count == 0)
        return true;
    std::string path;
    for (size_t i = 0; i < count; ++i)
        path = joined(path, parts[i]);
    d88fs::Entry entry;
    std::string parent;
    if (!findEntry(*d.fs, path, entry, parent, problem))
        return false;
    if (!entry.directory) {
        problem = "not a directory on the disk";
        return false;
    }
    dir = joined(parent, entry.name);
    return true;
}

// The file name of a host path: what follows its last "/".
std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the file of `entry` reads back as `bytes`: all of them, then nothing but the zeros or
// end marks of a last sector where the file system counts sectors.
bool readsBack(const Opened& d, const d88fs::Entry& entry, const std::vector<uint8_t>& bytes)
{
    const d88fs::FileData data = d88fs::readFile(*d.disk, *d.fs, entry);
    if (!data.findings.empty() || data.bytes.size() < bytes.size() ||
        (!bytes.empty() && std::memcmp(data.bytes.data(), bytes.data(), bytes.size()) != 0))
        return false;
    return entry.sizeInSectors || data.bytes.size() == bytes.size();
}

} // namespace

int put(const Options& o)
{
    Opened d;
    if (!openForChange(o, d))
        return failed;
    for (const std::string& file : o.names) {
        if (file == "-" && !o.as)
            return fail("standard input", "has no name: give --as NAME");
        std::vector<uint8_t> bytes;
        struct stat identity;
        std::string reason;
        if (!d88common::readWholeFile(file.c_str(), bytes, identity, reason))
            return fail(file, reason);
        if (d88common::isSameFile(identity, d.file.getFileStat()))
            return fail(file, "is the disk itself");
        const std::string target = o.as ? o.as : baseName(file);
        const std::vector<std::string> parts = partsOf(target);
        const std::string shown = d.shown + ": " + target;
        if (parts.empty())
            return fail(shown, std::string("not a file name") + nothingWritten);
        std::string dir, problem;
        if (!directoryOf(d, parts, parts.size() - 1, dir, problem))
            return fail(shown, problem + nothingWritten);
        const std::string& name = parts.back();
        d88fs::Entry existing;
        std::string existingDir;
        if (findEntry(*d.fs, joined(dir, name), existing, existingDir, problem)) {
            if (!o.overwrite)
                return fail(shown, std::string("exists on the disk; --overwrite replaces it") +
                                       nothingWritten);
            if (existing.directory)
                return fail(shown, std::string("is a directory") + nothingWritten);
            if (!d.fs->remove(*d.disk, existing, problem))
                return fail(shown, problem + nothingWritten);
            if (!reopen(d))
                return failed;
        }
        d88fs::PutOptions options;
        options.type = o.type;
        options.load = o.load;
        options.exec = o.exec;
        if (file != "-")
            options.time = int64_t(identity.st_mtime);
        std::vector<std::string> notes;
        if (!d.fs->put(*d.disk, dir, name, bytes, options, notes, problem))
            return fail(shown, problem + nothingWritten);
        for (const std::string& n : notes)
            note(shown, n);
        if (!reopen(d))
            return failed;
        // The file as the file system now gives it is what was put.
        d88fs::Entry written;
        if (!findEntry(*d.fs, joined(dir, name), written, existingDir, problem) ||
            !readsBack(d, written, bytes))
            return fail(shown,
                        std::string("would not read back as it was written") + nothingWritten);
    }
    return commitChange(o, d);
}

int remove(const Options& o)
{
    Opened d;
    if (!openForChange(o, d))
        return failed;
    for (const std::string& name : o.names) {
        d88fs::Entry entry;
        std::string dir, problem;
        if (!findEntry(*d.fs, name, entry, dir, problem) || !d.fs->remove(*d.disk, entry, problem))
            return fail(d.shown + ": " + name, problem + nothingWritten);
        if (!reopen(d))
            return failed;
    }
    return commitChange(o, d);
}

int makeDirectory(const Options& o)
{
    Opened d;
    if (!openForChange(o, d))
        return failed;
    const std::string& path = o.names[0];
    const std::vector<std::string> parts = partsOf(path);
    const std::string shown = d.shown + ": " + path;
    std::string dir, problem;
    if (parts.empty())
        return fail(shown, std::string("not a directory name") + nothingWritten);
    if (!directoryOf(d, parts, parts.size() - 1, dir, problem))
        return fail(shown, problem + nothingWritten);
    d88fs::Entry existing;
    std::string existingDir;
    if (findEntry(*d.fs, joined(dir, parts.back()), existing, existingDir, problem))
        return fail(shown, std::string("exists on the disk") + nothingWritten);
    if (!d.fs->makeDirectory(*d.disk, dir, parts.back(), problem))
        return fail(shown, problem + nothingWritten);
    if (!reopen(d))
        return failed;
    return commitChange(o, d);
}

int rename(const Options& o)
{
    Opened d;
    if (!openForChange(o, d))
        return failed;
    const std::string& from = o.names[0];
    const std::string& to = o.names[1];
    d88fs::Entry entry;
    std::string dir, problem;
    if (!findEntry(*d.fs, from, entry, dir, problem))
        return fail(d.shown + ": " + from, problem + nothingWritten);
    if (to.find('/') != std::string::npos)
        return fail(d.shown + ": " + to,
                    std::string("a name, not a path: rename keeps a file in its directory") +
                        nothingWritten);
    d88fs::Entry existing;
    std::string existingDir;
    if (findEntry(*d.fs, joined(dir, to), existing, existingDir, problem) &&
        !(existing.index == entry.index && existingDir == dir))
        return fail(d.shown + ": " + to, std::string("exists on the disk") + nothingWritten);
    if (!d.fs->rename(*d.disk, entry, to, problem))
        return fail(d.shown + ": " + to, problem + nothingWritten);
    if (!reopen(d))
        return failed;
    return commitChange(o, d);
}

int format(const Options& o)
{
    const d88fs::Kind* kind = d88fs::kindNamed(o.fsName);
    const d88layout::Format* f = d88layout::formatNamed(o.format);
    const d88layout::Geometry& g = f->geometry;
    const std::string label = o.label ? o.label : "";

    // The blank disk, as a formatter leaves it: every sector of the geometry, 0xE5.
    d88::ImageOut image;
    image.mediaType = uint8_t(f->media);
    std::string nameBytes, problem;
    if (!d88fs::storedName(label, d88fs::Charset::shiftJis, nameBytes, problem))
        return fail(label, problem);
    if (nameBytes.size() > size_t(d88::nameSize))
        return fail(label, "longer than the 16 bytes of a D88 image's name");
    std::memcpy(image.nameField, nameBytes.data(), nameBytes.size());
    const std::vector<uint8_t> fill(size_t(128) << 7, 0xE5);
    for (int c = 0; c < g.cylinders; ++c)
        for (int h = 0; h < g.heads; ++h) {
            d88::TrackOut track;
            track.slot = g.slotOf(c, h);
            const bool fm = (c == 0 && h == 0 && g.fmTrack0N >= 0) || g.fm;
            const int n = c == 0 && h == 0 && g.fmTrack0N >= 0 ? g.fmTrack0N : g.n;
            for (int r = g.first; r <= g.last; ++r) {
                d88::RecordOut record;
                record.c = uint8_t(c);
                record.h = uint8_t(h);
                record.r = uint8_t(r);
                record.n = uint8_t(n);
                record.count = uint16_t(g.sectors());
                record.density = fm ? d88::densityFm : d88::densityMfm;
                record.data = fill.data();
                record.dataSize = size_t(128) << n;
                track.records.push_back(record);
            }
            image.tracks.push_back(track);
        }
    std::vector<uint8_t> bytes;
    if (!d88::appendImage(image, bytes))
        return fail(o.output, "the disk cannot be laid out");

    // The reader reads a file: the bytes go to an unnamed one, and are then read from memory.
    d88::D88File file;
    std::FILE* scratch = std::tmpfile();
    if (!scratch || std::fwrite(bytes.data(), 1, bytes.size(), scratch) != bytes.size() ||
        std::fflush(scratch) != 0) {
        const int error = errno;
        if (scratch)
            std::fclose(scratch);
        return fail("a temporary file", std::strerror(error));
    }
    const int fd = dup(fileno(scratch));
    std::fclose(scratch);
    if (fd < 0 || !file.openDescriptor(fd))
        return fail("a temporary file", std::strerror(errno));
    file.readFrom(bytes.data(), int64_t(bytes.size()));
    if (!file.selectImage(0))
        return fail(o.output, "the disk cannot be laid out");
    d88fs::Disk disk(file, bytes.data(), int64_t(bytes.size()));
    d88fs::Shape shape;
    shape.name = f->name;
    shape.cylinders = g.cylinders;
    shape.heads = g.heads;
    shape.sectors = int(g.sectors());
    shape.n = g.n;
    shape.fmTrack0N = g.fmTrack0N;
    if (!kind->format(disk, shape, label, problem))
        return fail(o.output, problem + nothingWritten);
    // The new disk is what the file system reads as an empty, sound one.
    const std::unique_ptr<d88fs::FileSystem> fs = kind->open(disk);
    if (!fs)
        return fail(o.output, std::string("the new disk reads as no ") + kind->name + " disk" +
                                  nothingWritten);
    const std::vector<d88fs::Finding> findings = d88fs::checkAll(disk, *fs);
    if (!findings.empty())
        return fail(o.output, "the new disk would not check clean (" + firstOf(findings) + ")" +
                                  nothingWritten);
    d88common::Output out;
    std::string reason;
    if (!out.open(
            o.output, [](const struct stat&) { return false; }, reason) ||
        !out.write(bytes.data(), bytes.size(), reason) || !out.commit(reason))
        return fail(out.name(), reason);
    return ok;
}

} // namespace d88fscmd
