// Hu-BASIC disks (Sharp X1; S-OS programs are ordinary entries of it).
//
// The disk is counted in logical sectors of 256 bytes, slot by slot (slot x sectors per track +
// R - 1), and allocated in clusters of 16 of them. Clusters 0 and 1 (and 2 on a 2HD disk) hold
// the boot sector, the FAT and the root directory, and are chained in the FAT as a file of their
// own. The FAT gives one byte per cluster: 0x00 free, 0x80 + (n - 1) the last cluster with n
// sectors used, else the next cluster's low seven bits, whose upper bits sit 128 bytes on in the
// same sector. The directory is 16 sectors of 32-byte entries; mode 0xFF ends it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "d88/format.h"
#include "fs/systems.h"

namespace d88fs {

namespace {

constexpr int sectorBytes = 256;
constexpr int sectorsPerCluster = 16;
constexpr int clusterBytes = sectorBytes * sectorsPerCluster;
constexpr int entryBytes = 32;
constexpr int directorySectors = 16;
constexpr int directoryEntries = directorySectors * sectorBytes / entryBytes; // 128
constexpr int clustersPerFatSector = 128;

// Entry fields.
constexpr int modeOffset = 0x00;
constexpr int nameOffset = 0x01, nameBytes = 13;
constexpr int extOffset = 0x0E, extBytes = 3;
constexpr int passwordOffset = 0x11;
constexpr int sizeOffset = 0x12;
constexpr int loadOffset = 0x14;
constexpr int execOffset = 0x16;
constexpr int dateOffset = 0x18, dateBytes = 5;
constexpr int clusterLowOffset = 0x1E, clusterHighOffset = 0x1F;

constexpr uint8_t modeEnd = 0xFF, modeDeleted = 0x00;
constexpr uint8_t modeBinary = 0x01, modeBasic = 0x02, modeAscii = 0x04, modeUnknown = 0x08,
                  modeHidden = 0x10, modeVerify = 0x20, modeReadOnly = 0x40, modeDirectory = 0x80;
constexpr uint8_t noPassword = 0x20;

// FAT values.
constexpr uint8_t lastFirst = 0x80, lastLast = 0x8F;
constexpr uint8_t pastDisk = 0x8F;

struct Layout {
    const char* word;
    int cylinders;
    int sectorsPerTrack;
    int clusters;
    int fatFirst;   // logical sector
    int fatSectors; // each covers 128 clusters
    int directoryFirst;
    int reserved; // clusters 0 .. reserved - 1 are the system's
};

const Layout layout2D = {"2D", 40, 16, 80, 14, 1, 16, 2};
const Layout layout2DD = {"2DD", 80, 16, 160, 14, 2, 16, 2};
const Layout layout2HD = {"2HD", 77, 26, 250, 28, 2, 32, 3};

std::string hex2(unsigned v)
{
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[(v >> 4) & 15] + digits[v & 15];
}

bool isBcd(uint8_t b, int max)
{
    return (b >> 4) <= 9 && (b & 15) <= 9 && (b >> 4) * 10 + (b & 15) <= max;
}

int fromBcd(uint8_t b)
{
    return (b >> 4) * 10 + (b & 15);
}

// The stored date as "YYYY-MM-DD HH:MM", or "" where it is blank or no date. The year is two
// digits: 80-99 are taken as 1980-1999 (the X1 came out in 1982), 00-79 as 2000-2079.
std::string dateOf(const uint8_t* d)
{
    if (std::all_of(d, d + dateBytes, [](uint8_t b) { return b == 0; }))
        return "";
    // The month is binary in the high nibble (December is 0xC), the weekday in the low one.
    const uint8_t month = uint8_t(d[1] >> 4);
    if (!isBcd(d[0], 99) || month < 1 || month > 12 || !isBcd(d[2], 31) || d[2] == 0 ||
        !isBcd(d[3], 23) || !isBcd(d[4], 59))
        return "";
    const int year = fromBcd(d[0]);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d",
                  year < 80 ? 2000 + year : 1900 + year, month, fromBcd(d[2]), fromBcd(d[3]),
                  fromBcd(d[4]));
    return text;
}

bool dateBlankOrValid(const uint8_t* d)
{
    return std::all_of(d, d + dateBytes, [](uint8_t b) { return b == 0; }) || !dateOf(d).empty();
}

// The number of the kind bits set: a file is exactly one of them.
int kindBits(uint8_t mode)
{
    return ((mode & modeBinary) != 0) + ((mode & modeBasic) != 0) + ((mode & modeAscii) != 0) +
           ((mode & modeDirectory) != 0);
}

const char* typeOf(uint8_t mode)
{
    if (kindBits(mode) != 1)
        return "other";
    if (mode & modeDirectory)
        return "dir";
    if (mode & modeBinary)
        return "binary";
    if (mode & modeBasic)
        return "basic";
    return "ascii";
}

bool showable(uint8_t b)
{
    return (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF);
}

// An entry that holds nothing at all is a slot never written, not a deleted file.
bool blank(const uint8_t* e)
{
    return std::all_of(e, e + entryBytes, [](uint8_t b) { return b == 0; });
}

std::string trimSpaces(const std::string& s)
{
    size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ')
        --n;
    return s.substr(0, n);
}

const char* stateWords(SectorState state)
{
    switch (state) {
    case SectorState::missing:
        return "not found";
    case SectorState::short_:
        return "short of its 256 bytes";
    case SectorState::damaged:
        return "read with an error or deleted mark";
    case SectorState::found:
        break;
    }
    return "found";
}

class HuBasic : public FileSystem {
public:
    HuBasic(const Disk& disk, const Layout& layout) : disk_(disk), layout_(layout)
    {
        readFat();
        root_ = readDirectory(layout_.directoryFirst, "directory");
        claimAll();
    }

    const char* name() const override { return "hubasic"; }

    std::string description() const override
    {
        return std::string("Hu-BASIC, ") + layout_.word + " (" + std::to_string(layout_.cylinders) +
               " x 2 x " + std::to_string(layout_.sectorsPerTrack) + " x 256)";
    }

    int score() const override
    {
        const Evidence e = evidenceOf();
        int points = (e.pastDiskMarked ? 25 : 0) + (e.valuesValid ? 10 : 0);
        if (e.live > 0)
            points += 20 * e.plausible / e.live;
        else if (e.endSeen)
            points += 20;
        // Without clusters 0 and 1 chained as the system's, nothing else says much.
        return e.signature ? 45 + points : points / 4;
    }

    std::string evidence() const override
    {
        const Evidence e = evidenceOf();
        std::string words = e.signature
                                ? "system clusters chained"
                                : "no system chain (" + hex2(low_[0]) + " " + hex2(low_[1]) + ")";
        words += e.pastDiskMarked ? ", clusters past the disk marked"
                                  : ", clusters past the disk unmarked";
        words += e.valuesValid ? ", FAT values valid" : ", invalid FAT values";
        if (e.live > 0)
            words += ", " + std::to_string(e.plausible) + " of " + std::to_string(e.live) +
                     " entries plausible";
        else
            words += e.endSeen ? ", empty directory" : ", no directory end";
        return words;
    }

    Charset charset() const override { return Charset::jisX0201; }

    bool list(const std::string& path, std::vector<Entry>& entries,
              std::string& problem) const override
    {
        const std::vector<uint8_t>* dir = &root_;
        int dirKey = rootKey;
        std::string walked;
        size_t at = 0;
        while (at <= path.size()) {
            size_t slash = path.find('/', at);
            if (slash == std::string::npos)
                slash = path.size();
            const std::string part = path.substr(at, slash - at);
            at = slash + 1;
            if (part.empty())
                continue;
            walked += walked.empty() ? part : "/" + part;
            // The first directory of that name; a file of that name is no way on.
            int next = -1;
            bool named = false;
            for (int i = 0; i < directoryEntries && next < 0; ++i) {
                const uint8_t* e = dir->data() + size_t(i) * entryBytes;
                if (e[modeOffset] == modeEnd)
                    break;
                if (e[modeOffset] == modeDeleted || blank(e))
                    continue;
                Entry probe;
                probe.raw.assign(e, e + entryBytes);
                if (!matches(probe, part))
                    continue;
                named = true;
                const auto owner = directoryOwners_.find(firstOf(e));
                if (owner != directoryOwners_.end() && owner->second == std::vector<int>{dirKey, i})
                    next = firstOf(e);
            }
            if (next < 0) {
                problem = (named ? "not a directory: " : "no such directory: ") + walked;
                return false;
            }
            dir = &subdirectories_.at(next);
            dirKey = next;
        }
        entries = entriesOf(*dir, dirKey);
        return true;
    }

    Chain chainOf(const Entry& entry, std::vector<Finding>& findings) const override
    {
        Chain chain;
        if (entry.raw.size() != size_t(entryBytes) || entry.raw[modeOffset] == modeDeleted ||
            entry.raw[modeOffset] == modeEnd)
            return chain;
        const uint8_t* e = entry.raw.data();
        const uint8_t mode = e[modeOffset];
        const uint32_t size = d88::readLE16(e + sizeOffset);
        if ((mode & modeDirectory) == 0) {
            if ((mode & modeAscii) != 0 && size == 0)
                chain.toEndMark = true;
            else
                chain.length = size;
        }
        const int owner = ownerOf(entry);
        walk(firstOf(e), owner, entry.name, &findings, chain.sectors);
        return chain;
    }

    bool matches(const Entry& entry, const std::string& asked) const override
    {
        // The tools compare names in upper case; padding before the extension and after the
        // name is no part of it.
        if (entry.raw.size() != size_t(entryBytes))
            return entry.name == asked;
        const uint8_t* e = entry.raw.data();
        const std::string name =
            showName(e + nameOffset, trimmed(e + nameOffset, nameBytes), Charset::jisX0201);
        const size_t extLength = trimmed(e + extOffset, extBytes);
        const std::string ext =
            extLength == 0 ? "" : showName(e + extOffset, extLength, Charset::jisX0201);
        if (ext.empty() && sameIgnoringCase(trimSpaces(asked), name))
            return true;
        for (size_t dot = asked.find('.'); dot != std::string::npos; dot = asked.find('.', dot + 1))
            if (sameIgnoringCase(trimSpaces(asked.substr(0, dot)), name) &&
                sameIgnoringCase(trimSpaces(asked.substr(dot + 1)), ext))
                return true;
        return false;
    }

    Space space() const override
    {
        Space s;
        for (int c = layout_.reserved; c < layout_.clusters; ++c)
            if (isFree(c))
                ++s.freeUnits;
        s.unitBytes = clusterBytes;
        s.freeBytes = s.freeUnits * clusterBytes;
        return s;
    }

    void check(std::vector<Finding>& findings) const override
    {
        for (const Finding& f : sectorFindings_)
            findings.push_back(f);
        checkFat(findings);
        checkLost(findings);
        for (const Claim& claim : claims_) {
            if (kindBits(claim.entry.raw[modeOffset]) != 1)
                findings.push_back({claim.entry.name, "mode " + hex2(claim.entry.raw[modeOffset]) +
                                                          " names no one kind of file"});
            if (claim.entry.raw[modeOffset] & modeDirectory && !claim.entry.directory &&
                subdirectories_.count(int(claim.entry.first)) == 0)
                findings.push_back(
                    {claim.entry.name,
                     "its cluster " + std::to_string(claim.entry.first) + " holds no directory"});
            std::vector<SectorId> sectors;
            walk(int(claim.entry.first), claim.key, claim.entry.name, &findings, sectors);
        }
    }

private:
    static constexpr int rootKey = -1;
    static constexpr int noOwner = -1;

    struct Evidence {
        bool signature = false, pastDiskMarked = false, valuesValid = false, endSeen = false;
        int live = 0, plausible = 0;
    };

    // An entry of some directory as the chains were claimed: in directory order, the root's
    // first, each subdirectory's after the entry naming it.
    struct Claim {
        Entry entry;
        int key = 0; // its place in claims_
    };

    SectorId idOf(int logical) const
    {
        const int slot = logical / layout_.sectorsPerTrack;
        return SectorId{slot / 2, slot % 2, logical % layout_.sectorsPerTrack + 1, 1};
    }

    void readSector(int logical, uint8_t* out, const char* what)
    {
        const SectorId id = idOf(logical);
        const SectorRead got = disk_.read(id, out);
        if (got.state != SectorState::found)
            sectorFindings_.push_back(
                {what, "sector " + describe(id) + " " + stateWords(got.state)});
    }

    void readFat()
    {
        const int covered = layout_.fatSectors * clustersPerFatSector;
        low_.assign(size_t(covered), 0);
        high_.assign(size_t(covered), 0);
        uint8_t sector[sectorBytes];
        for (int s = 0; s < layout_.fatSectors; ++s) {
            readSector(layout_.fatFirst + s, sector, "FAT");
            for (int k = 0; k < clustersPerFatSector; ++k) {
                low_[size_t(s * clustersPerFatSector + k)] = sector[k];
                high_[size_t(s * clustersPerFatSector + k)] = sector[clustersPerFatSector + k];
            }
        }
    }

    std::vector<uint8_t> readDirectory(int firstLogical, const char* what)
    {
        std::vector<uint8_t> bytes(size_t(directorySectors * sectorBytes));
        for (int s = 0; s < directorySectors; ++s)
            readSector(firstLogical + s, bytes.data() + size_t(s) * sectorBytes, what);
        return bytes;
    }

    // The start cluster: low seven bits, then bits 7-13. Byte 0x1D would hold bits 14 and up,
    // which no disk has clusters for; some tools keep seconds there, so it is not read.
    static int firstOf(const uint8_t* e)
    {
        return (e[clusterLowOffset] & 0x7F) | int(e[clusterHighOffset]) << 7;
    }

    bool inData(int cluster) const
    {
        return cluster >= layout_.reserved && cluster < layout_.clusters;
    }

    bool isFree(int c) const { return low_[size_t(c)] == 0 && high_[size_t(c)] == 0; }

    bool plausible(const uint8_t* e) const
    {
        const uint8_t mode = e[modeOffset];
        if (kindBits(mode) != 1 || (mode & modeUnknown) != 0)
            return false;
        if (e[nameOffset] == 0x20)
            return false;
        for (int i = nameOffset; i < extOffset + extBytes; ++i)
            if (!showable(e[i]))
                return false;
        return inData(firstOf(e)) && dateBlankOrValid(e + dateOffset);
    }

    Entry entryAt(const std::vector<uint8_t>& dir, int index, int dirKey) const
    {
        const uint8_t* e = dir.data() + size_t(index) * entryBytes;
        Entry entry;
        const size_t nameLength = trimmed(e + nameOffset, nameBytes);
        const size_t extLength = trimmed(e + extOffset, extBytes);
        entry.name = showName(e + nameOffset, nameLength, Charset::jisX0201);
        entry.stored.assign(e + nameOffset, e + nameOffset + nameLength);
        if (extLength > 0) {
            entry.name += "." + showName(e + extOffset, extLength, Charset::jisX0201);
            entry.stored += ".";
            entry.stored.append(e + extOffset, e + extOffset + extLength);
        }
        const uint8_t mode = e[modeOffset];
        entry.deleted = mode == modeDeleted;
        entry.type = typeOf(mode);
        if (e[passwordOffset] != noPassword)
            entry.attributes += 'P';
        if (mode & modeReadOnly)
            entry.attributes += 'R';
        if (mode & modeVerify)
            entry.attributes += 'V';
        if (mode & modeHidden)
            entry.attributes += 'H';
        entry.hidden = (mode & modeHidden) != 0;
        entry.index = index;
        entry.first = firstOf(e);
        entry.raw.assign(e, e + entryBytes);
        entry.parts = {dirKey, index};
        entry.date = dateOf(e + dateOffset);
        const uint32_t size = d88::readLE16(e + sizeOffset);
        const uint32_t load = d88::readLE16(e + loadOffset);
        const uint32_t exec = d88::readLE16(e + execOffset);
        if ((mode & modeBinary) != 0 || load != 0 || exec != 0) {
            entry.load = load;
            entry.exec = exec;
        }
        // A directory belongs to the one entry that reached it first: any other naming it has
        // crossed that one's chain, and is not followed, so no directory lies inside itself.
        const auto owner = directoryOwners_.find(int(entry.first));
        entry.directory = (mode & modeDirectory) != 0 && !entry.deleted &&
                          owner != directoryOwners_.end() && owner->second == entry.parts;
        if (!entry.deleted &&
            ((mode & modeDirectory) != 0 || ((mode & modeAscii) != 0 && size == 0))) {
            // No byte count is stored: the chain's sectors tell the size.
            std::vector<SectorId> sectors;
            walk(int(entry.first), ownerOf(entry), entry.name, nullptr, sectors);
            entry.size = int64_t(sectors.size());
            entry.sizeInSectors = true;
        } else {
            entry.size = size;
        }
        return entry;
    }

    // The entries of a directory up to its end mark, those never written left out.
    std::vector<Entry> entriesOf(const std::vector<uint8_t>& dir, int dirKey) const
    {
        std::vector<Entry> entries;
        for (int i = 0; i < directoryEntries; ++i) {
            const uint8_t* e = dir.data() + size_t(i) * entryBytes;
            if (e[modeOffset] == modeEnd)
                break;
            if (!blank(e))
                entries.push_back(entryAt(dir, i, dirKey));
        }
        return entries;
    }

    // Walks the chain from `first`, adding its sectors, and returns its clusters. It stops at
    // what cannot be followed, telling `findings` where given: a chain is never longer than the
    // disk's clusters, since it stops where it meets itself.
    std::vector<int> walk(int first, int owner, const std::string& who,
                          std::vector<Finding>* findings, std::vector<SectorId>& sectors) const
    {
        std::vector<int> clusters;
        auto tell = [&](const std::string& problem) {
            if (findings)
                findings->push_back({who, problem});
        };
        if (first < 0 || first >= layout_.clusters) {
            tell("first cluster " + std::to_string(first) + " is past the disk's " +
                 std::to_string(layout_.clusters));
            return clusters;
        }
        if (first < layout_.reserved) {
            tell("first cluster " + std::to_string(first) + " is a system cluster");
            return clusters;
        }
        std::vector<bool> seen(size_t(layout_.clusters), false);
        auto add = [&](int cluster, int count) {
            for (int i = 0; i < count; ++i)
                sectors.push_back(idOf(cluster * sectorsPerCluster + i));
        };
        int cluster = first;
        for (;;) {
            if (seen[size_t(cluster)]) {
                tell("chain loops back to cluster " + std::to_string(cluster));
                break;
            }
            const int claimedBy = owners_.empty() ? noOwner : owners_[size_t(cluster)];
            if (claimedBy != noOwner && claimedBy != owner) {
                tell("chain runs into cluster " + std::to_string(cluster) + " of " +
                     claims_[size_t(claimedBy)].entry.name);
                break;
            }
            if (isFree(cluster)) {
                tell("chain runs into free cluster " + std::to_string(cluster));
                break;
            }
            seen[size_t(cluster)] = true;
            clusters.push_back(cluster);
            const uint8_t value = low_[size_t(cluster)];
            if (value >= lastFirst && value <= lastLast) {
                add(cluster, (value & 15) + 1);
                break;
            }
            add(cluster, sectorsPerCluster);
            if (value > lastLast) {
                tell("cluster " + std::to_string(cluster) + " holds " + hex2(value) +
                     ", which is no FAT value");
                break;
            }
            const int next = value | int(high_[size_t(cluster)]) << 7;
            if (next >= layout_.clusters) {
                tell("chain leads to cluster " + std::to_string(next) + ", past the disk's " +
                     std::to_string(layout_.clusters));
                break;
            }
            if (next < layout_.reserved) {
                tell("chain runs into system cluster " + std::to_string(next));
                break;
            }
            cluster = next;
        }
        return clusters;
    }

    int ownerOf(const Entry& entry) const
    {
        if (entry.parts.size() != 2)
            return noOwner;
        const auto found = claimKeys_.find({entry.parts[0], entry.parts[1]});
        return found == claimKeys_.end() ? noOwner : found->second;
    }

    // Whether cluster `c` holds a directory: its first entry ends the directory or is a
    // plausible one.
    bool holdsDirectory(const std::vector<uint8_t>& bytes) const
    {
        return bytes[modeOffset] == modeEnd || plausible(bytes.data());
    }

    // Reads every subdirectory the root reaches (each cluster once, so a directory that holds
    // itself ends) and claims every live entry's chain, in directory order: a chain that runs
    // into a cluster claimed before it has crossed another file's.
    void claimAll()
    {
        owners_.assign(size_t(layout_.clusters), noOwner);
        std::vector<std::pair<const std::vector<uint8_t>*, int>> pending = {{&root_, rootKey}};
        std::set<int> visited;
        // Depth first, in directory order: the directories found are kept in a map whose
        // nodes stay put, so the pointers remain good.
        while (!pending.empty()) {
            const auto [dir, dirKey] = pending.back();
            pending.pop_back();
            std::vector<std::pair<const std::vector<uint8_t>*, int>> found;
            for (int i = 0; i < directoryEntries; ++i) {
                const uint8_t* e = dir->data() + size_t(i) * entryBytes;
                if (e[modeOffset] == modeEnd)
                    break;
                if (e[modeOffset] == modeDeleted || blank(e))
                    continue;
                const int first = firstOf(e);
                if ((e[modeOffset] & modeDirectory) != 0 && inData(first) &&
                    visited.insert(first).second) {
                    std::vector<uint8_t> bytes =
                        readDirectory(first * sectorsPerCluster, "directory");
                    if (holdsDirectory(bytes)) {
                        directoryOwners_[first] = {dirKey, i};
                        const auto placed = subdirectories_.emplace(first, std::move(bytes)).first;
                        found.emplace_back(&placed->second, first);
                    }
                }
                Claim claim;
                claim.key = int(claims_.size());
                claims_.push_back(claim);
                claimKeys_[{dirKey, i}] = claim.key;
                claims_.back().entry = entryAt(*dir, i, dirKey);
                std::vector<SectorId> sectors;
                for (int cluster :
                     walk(first, claim.key, claims_.back().entry.name, nullptr, sectors))
                    owners_[size_t(cluster)] = claim.key;
            }
            for (auto it = found.rbegin(); it != found.rend(); ++it)
                pending.push_back(*it);
        }
    }

    void checkFat(std::vector<Finding>& findings) const
    {
        bool systemChained = low_[0] == 0x01 && low_[1] == pastDisk;
        if (layout_.reserved > 2)
            systemChained = systemChained && low_[2] == pastDisk;
        if (!systemChained)
            findings.push_back({"FAT", "system clusters are not chained as the system's (" +
                                           hex2(low_[0]) + " " + hex2(low_[1]) + ")"});
        for (int c = layout_.reserved; c < layout_.clusters; ++c) {
            const uint8_t value = low_[size_t(c)];
            if (value > lastLast)
                findings.push_back({"FAT", "cluster " + std::to_string(c) + " holds " +
                                               hex2(value) + ", which is no FAT value"});
        }
        for (size_t c = size_t(layout_.clusters); c < low_.size(); ++c)
            if (low_[c] != pastDisk) {
                findings.push_back({"FAT", "cluster " + std::to_string(c) + ", past the disk's " +
                                               std::to_string(layout_.clusters) + ", holds " +
                                               hex2(low_[c]) + ", not 0x8F"});
                break;
            }
    }

    // Clusters in use that no entry's chain reaches, told once per lost chain.
    void checkLost(std::vector<Finding>& findings) const
    {
        const int count = layout_.clusters;
        std::vector<bool> lost(size_t(count), false);
        for (int c = layout_.reserved; c < count; ++c)
            lost[size_t(c)] = !isFree(c) && owners_[size_t(c)] == noOwner;
        auto nextOf = [&](int c) {
            const uint8_t value = low_[size_t(c)];
            if (value >= lastFirst)
                return -1;
            const int next = value | int(high_[size_t(c)]) << 7;
            return next < count ? next : -1;
        };
        std::vector<bool> pointedTo(size_t(count), false);
        for (int c = 0; c < count; ++c)
            if (lost[size_t(c)] && nextOf(c) >= 0 && lost[size_t(nextOf(c))])
                pointedTo[size_t(nextOf(c))] = true;
        std::vector<bool> told(size_t(count), false);
        auto tell = [&](int from) {
            int length = 0;
            for (int c = from; c >= 0 && lost[size_t(c)] && !told[size_t(c)]; c = nextOf(c)) {
                told[size_t(c)] = true;
                ++length;
            }
            findings.push_back({"FAT", "cluster " + std::to_string(from) +
                                           " is in use but no file's chain reaches it (" +
                                           std::to_string(length) +
                                           (length == 1 ? " cluster)" : " clusters)")});
        };
        for (int c = 0; c < count; ++c)
            if (lost[size_t(c)] && !pointedTo[size_t(c)])
                tell(c);
        for (int c = 0; c < count; ++c) // what is left runs in loops
            if (lost[size_t(c)] && !told[size_t(c)])
                tell(c);
    }

    Evidence evidenceOf() const
    {
        Evidence e;
        e.signature = low_[0] == 0x01 && low_[1] == pastDisk &&
                      (layout_.reserved <= 2 || low_[2] == pastDisk);
        e.pastDiskMarked = std::all_of(low_.begin() + layout_.clusters, low_.end(),
                                       [](uint8_t v) { return v == pastDisk; });
        e.valuesValid = true;
        for (int c = layout_.reserved; c < layout_.clusters; ++c) {
            const uint8_t value = low_[size_t(c)];
            if (isFree(c) || (value >= lastFirst && value <= lastLast))
                continue;
            if (value > lastLast || !inData(value | int(high_[size_t(c)]) << 7))
                e.valuesValid = false;
        }
        for (int i = 0; i < directoryEntries; ++i) {
            const uint8_t* entry = root_.data() + size_t(i) * entryBytes;
            if (entry[modeOffset] == modeEnd) {
                e.endSeen = true;
                break;
            }
            if (entry[modeOffset] == modeDeleted)
                continue;
            ++e.live;
            if (plausible(entry))
                ++e.plausible;
        }
        return e;
    }

    const Disk& disk_;
    const Layout& layout_;
    std::vector<uint8_t> low_, high_; // per cluster, as far as the FAT's sectors reach
    std::vector<uint8_t> root_;
    std::map<int, std::vector<uint8_t>> subdirectories_; // by cluster
    std::map<int, std::vector<int>> directoryOwners_;    // by cluster: the entry's parts
    std::vector<Claim> claims_;
    std::map<std::pair<int, int>, int> claimKeys_; // by directory and slot
    std::vector<int> owners_;                      // per cluster: the claim whose chain holds it
    std::vector<Finding> sectorFindings_;
};

// The geometry the sector IDs show: 26 sectors of 256 bytes on the track of the FAT and
// directory (C0 H1) make a 2HD disk; 16 make a 2D one, or a 2DD one where such tracks go on past
// a 2D disk's cylinders.
const Layout* layoutOf(const Disk& disk)
{
    if (disk.sectorsOf(0, 1, 1) > 16)
        return &layout2HD;
    if (disk.sectorsOf(0, 0, 1) == 0 && disk.sectorsOf(0, 1, 1) == 0)
        return nullptr;
    for (int c = 44; c < 80; ++c)
        if (disk.sectorsOf(c, 0, 1) > 0 || disk.sectorsOf(c, 1, 1) > 0)
            return &layout2DD;
    return &layout2D;
}

} // namespace

std::unique_ptr<FileSystem> openHuBasic(const Disk& disk)
{
    const Layout* layout = layoutOf(disk);
    if (!layout)
        return nullptr;
    return std::make_unique<HuBasic>(disk, *layout);
}

} // namespace d88fs

namespace d88fs {

bool formatHuBasic(Disk&, const Shape& shape, const std::string&, std::string& problem)
{
    problem = "hubasic disks cannot be formatted yet (" + shape.name + ")";
    return false;
}

} // namespace d88fs
