#include "fs/filesystem.h"

#include <algorithm>
#include <cstring>

#include "fs/systems.h"

namespace d88fs {

bool FileSystem::matches(const Entry& entry, const std::string& asked) const
{
    return entry.name == asked;
}

namespace {

bool cannotWrite(const FileSystem& fs, std::string& problem)
{
    problem = std::string(fs.name()) + " disks cannot be written to";
    return false;
}

} // namespace

bool FileSystem::put(Disk&, const std::string&, const std::string&, const std::vector<uint8_t>&,
                     const PutOptions&, std::vector<std::string>&, std::string& problem) const
{
    return cannotWrite(*this, problem);
}

bool FileSystem::remove(Disk&, const Entry&, std::string& problem) const
{
    return cannotWrite(*this, problem);
}

bool FileSystem::rename(Disk&, const Entry&, const std::string&, std::string& problem) const
{
    return cannotWrite(*this, problem);
}

bool FileSystem::makeDirectory(Disk&, const std::string&, const std::string&,
                               std::string& problem) const
{
    problem = std::string(name()) + " disks have no directories";
    return false;
}

std::string joined(const std::string& dir, const std::string& name)
{
    return dir.empty() ? name : dir + "/" + name;
}

// The parts of a path, without empty ones: "/A//B/" is A and B.
std::vector<std::string> partsOf(const std::string& path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > at)
            parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// Finds the entry `path` names: its directory's entries by the file system's own matching, live
// entries before deleted ones. `dir` is set to the directory's path as the disk names it.
bool findEntry(const FileSystem& fs, const std::string& path, Entry& found, std::string& dir,
               std::string& problem)
{
    const std::vector<std::string> parts = partsOf(path);
    if (parts.empty()) {
        problem = "not a file name";
        return false;
    }
    dir.clear();
    for (size_t i = 0; i < parts.size(); ++i) {
        std::vector<Entry> entries;
        if (!fs.list(dir, entries, problem))
            return false;
        const Entry* match = nullptr;
        for (const Entry& entry : entries)
            if (!entry.deleted && !entry.label && fs.matches(entry, parts[i])) {
                match = &entry;
                break;
            }
        if (!match) {
            problem = "no such file on the disk";
            return false;
        }
        if (i + 1 < parts.size()) {
            if (!match->directory) {
                problem =
                    "no such directory on the disk: " + joined(dir, match->name) + " is a file";
                return false;
            }
            dir = joined(dir, match->name);
        } else {
            found = *match;
        }
    }
    return true;
}

FileData readFile(const Disk& disk, const FileSystem& fs, const Entry& entry)
{
    FileData data;
    const Chain chain = fs.chainOf(entry, data.findings);
    const std::string& who = entry.name;
    uint8_t sector[128 << 7];
    for (const SectorId& id : chain.sectors) {
        const SectorRead got = disk.read(id, sector);
        const size_t size = size_t(128) << (id.n & 7);
        switch (got.state) {
        case SectorState::found:
            break;
        case SectorState::missing:
            data.findings.push_back({who, "sector " + describe(id) +
                                              " not found: " + std::to_string(size) +
                                              " bytes of zeros in its place"});
            break;
        case SectorState::short_:
            data.findings.push_back({who, "sector " + describe(id) + " holds " +
                                              std::to_string(got.bytes) + " of its " +
                                              std::to_string(size) + " bytes: zeros after them"});
            break;
        case SectorState::damaged:
            // The bytes are what the dump holds; whether they are right, the dump cannot say.
            data.findings.push_back(
                {who, "sector " + describe(id) +
                          (got.status != 0 ? " was read with error status 0x"
                                           : " has deleted data, mark 0x") +
                          [&] {
                              static const char digits[] = "0123456789ABCDEF";
                              const uint8_t v = got.status != 0 ? got.status : got.deletedMark;
                              return std::string{digits[v >> 4], digits[v & 15]};
                          }()});
            break;
        }
        data.bytes.insert(data.bytes.end(), sector, sector + size);
        if (chain.toEndMark) {
            const auto mark = std::find(data.bytes.end() - long(size), data.bytes.end(), 0x1A);
            if (mark != data.bytes.end()) {
                data.bytes.erase(mark + 1, data.bytes.end());
                return data;
            }
        }
        if (chain.length >= 0 && int64_t(data.bytes.size()) >= chain.length)
            break;
    }
    if (chain.length >= 0) {
        if (int64_t(data.bytes.size()) > chain.length) {
            data.bytes.resize(size_t(chain.length));
        } else if (int64_t(data.bytes.size()) < chain.length) {
            data.findings.push_back({who, "its chain holds " + std::to_string(data.bytes.size()) +
                                              " of its " + std::to_string(chain.length) +
                                              " bytes: the file is cut short"});
        }
    } else if (chain.toEndMark) {
        data.findings.push_back({who, "no end mark (0x1A) in its sectors: all of them given"});
    }
    return data;
}

namespace {

// Adds the sector findings of every file of directory `path` and below it; directories are
// walked at most `depthLeft` deep, so that one that holds itself ends.
void checkFiles(const Disk& disk, const FileSystem& fs, const std::string& path, int depthLeft,
                std::vector<Finding>& findings)
{
    std::vector<Entry> entries;
    std::string problem;
    if (!fs.list(path, entries, problem))
        return;
    for (const Entry& entry : entries) {
        if (entry.deleted || entry.label)
            continue;
        if (entry.directory) {
            if (depthLeft > 0)
                checkFiles(disk, fs, path.empty() ? entry.name : path + "/" + entry.name,
                           depthLeft - 1, findings);
            continue;
        }
        FileData data = readFile(disk, fs, entry);
        // Chain findings are the file system check's own; only what reading adds is new here.
        for (Finding& finding : data.findings)
            if (std::find_if(findings.begin(), findings.end(), [&](const Finding& f) {
                    return f.subject == finding.subject && f.problem == finding.problem;
                }) == findings.end())
                findings.push_back(std::move(finding));
    }
}

// No file system these disks carry nests directories deeper than this.
constexpr int maxDepth = 32;

} // namespace

std::vector<Finding> checkAll(const Disk& disk, const FileSystem& fs)
{
    std::vector<Finding> findings;
    fs.check(findings);
    checkFiles(disk, fs, "", maxDepth, findings);
    return findings;
}

const std::vector<Kind>& kinds()
{
    static const std::vector<Kind> all = {
        {"n88", "N88-BASIC (PC-8801 2D; PC-9801 2DD, 2HD)", openN88, formatN88},
        {"hubasic", "Hu-BASIC and S-OS (X1: 2D, 2DD, 2HD)", openHuBasic, formatHuBasic},
        {"fbasic", "F-BASIC (FM-7, FM-77: 2D)", openFBasic, formatFBasic},
        {"fat12", "FAT12 (MS-DOS, MSX-DOS; 2DD, 2HD)", openFat12, formatFat12},
        {"cpm-x1", "CP/M (X1 2D)", openCpmX1, formatCpmX1},
        {"cpm-pc88", "CP/M (PC-8801 2D)", openCpmPc88, formatCpmPc88},
    };
    return all;
}

const Kind* kindNamed(const std::string& name)
{
    for (const Kind& kind : kinds())
        if (name == kind.name)
            return &kind;
    return nullptr;
}

std::vector<std::unique_ptr<FileSystem>> detect(const Disk& disk)
{
    std::vector<std::unique_ptr<FileSystem>> found;
    for (const Kind& kind : kinds())
        if (std::unique_ptr<FileSystem> fs = kind.open(disk))
            found.push_back(std::move(fs));
    std::stable_sort(found.begin(), found.end(),
                     [](const std::unique_ptr<FileSystem>& a,
                        const std::unique_ptr<FileSystem>& b) { return a->score() > b->score(); });
    return found;
}

} // namespace d88fs
