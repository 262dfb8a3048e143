// FAT12 as MS-DOS writes it on PC-98 and PC floppies and MSX-DOS on MSX disks.
//
// The boot sector's BPB gives the layout: reserved sectors, the FAT copies, the root directory,
// then the data clusters from 2. Where it is sound, its sectors per track and heads map a logical
// sector L to C = L / (spt x heads), H = (L / spt) mod heads, R = L mod spt + 1. Some MSX disks
// carry no BPB at all: MSX-DOS 1 goes by the media byte that starts the FAT, so such a disk is
// known by that byte together with the geometry its tracks have, and laid out as the format of
// that media byte. Media bytes clash across machines (0xFE is a PC-98 2HD disk and a DOS 1 160 KB
// one), so the byte alone never decides.
//
// The FAT is read from the first copy; the others are only compared with it. Every chain walk is
// bounded by the cluster count, and at open every live entry's chain claims its clusters, so
// that a chain running into another file's is told as such instead of being read twice.
#include <algorithm>
#include <cstring>

#include "d88/format.h"
#include "fs/systems.h"

namespace d88fs {

namespace {

constexpr uint32_t freeCluster = 0x000, reservedLow = 0xFF0, badCluster = 0xFF7, endLow = 0xFF8;
constexpr int32_t maxClusters = 4084; // past this count a FAT has 16-bit entries
constexpr int64_t maxDirectoryEntries = 65536;
constexpr int maxDepth = 32;
constexpr int maxListedDifferences = 8; // FAT copy differences told one by one

constexpr uint8_t attrReadOnly = 0x01, attrHidden = 0x02, attrSystem = 0x04, attrLabel = 0x08,
                  attrDirectory = 0x10, attrArchive = 0x20, attrLongName = 0x0F;
constexpr size_t entryBytes = 32;

std::string hex(uint32_t v, int digits)
{
    static const char d[] = "0123456789ABCDEF";
    std::string out = "0x";
    for (int i = digits - 1; i >= 0; --i)
        out += d[(v >> (4 * i)) & 15];
    return out;
}

// Where everything lies, from the BPB or from the format of a media byte.
struct Layout {
    int n = 0;
    int32_t bps = 0, spc = 0, reserved = 0, fats = 0, rootEntries = 0, spf = 0, spt = 0, heads = 0;
    int64_t total = 0;
    uint8_t media = 0;
    int64_t rootStart = 0, rootSectors = 0, dataStart = 0;
    int32_t clusters = 0; // data clusters, numbered 2 to clusters + 1

    int32_t lastCluster() const { return clusters + 1; }
    int64_t clusterBytes() const { return int64_t(spc) * bps; }
    int64_t cylinders() const
    {
        return (total + int64_t(spt) * heads - 1) / (int64_t(spt) * heads);
    }
};

// Fills in the derived places; false where they cannot make a FAT12 volume.
bool derive(Layout& l)
{
    if (l.bps <= 0 || l.spc <= 0 || l.spt <= 0 || l.heads <= 0 || l.fats <= 0 || l.spf <= 0)
        return false;
    l.rootStart = int64_t(l.reserved) + int64_t(l.fats) * l.spf;
    l.rootSectors = (int64_t(l.rootEntries) * 32 + l.bps - 1) / l.bps;
    l.dataStart = l.rootStart + l.rootSectors;
    if (l.total <= l.dataStart)
        return false;
    const int64_t clusters = (l.total - l.dataStart) / l.spc;
    if (clusters < 1 || clusters > maxClusters)
        return false;
    // The FAT must hold an entry for every cluster.
    if (int64_t(l.spf) * l.bps * 2 / 3 < clusters + 2)
        return false;
    l.clusters = int32_t(clusters);
    return true;
}

bool powerOfTwo(int64_t v)
{
    return v > 0 && (v & (v - 1)) == 0;
}

// The BPB of boot sector `b` (`size` bytes), where its values can be a floppy's FAT12 volume.
bool parseBpb(const uint8_t* b, size_t size, Layout& l)
{
    if (size < 0x24)
        return false;
    l.bps = int32_t(d88::readLE16(b + 0x0B));
    l.spc = b[0x0D];
    l.reserved = int32_t(d88::readLE16(b + 0x0E));
    l.fats = b[0x10];
    l.rootEntries = int32_t(d88::readLE16(b + 0x11));
    l.total = d88::readLE16(b + 0x13);
    if (l.total == 0)
        l.total = d88::readLE32(b + 0x20);
    l.media = b[0x15];
    l.spf = int32_t(d88::readLE16(b + 0x16));
    l.spt = int32_t(d88::readLE16(b + 0x18));
    l.heads = int32_t(d88::readLE16(b + 0x1A));
    if (!powerOfTwo(l.bps) || l.bps < 128 || l.bps > 2048 || !powerOfTwo(l.spc))
        return false;
    if (l.reserved < 1 || l.fats < 1 || l.fats > 4 || l.rootEntries < 1 || l.rootEntries > 1024)
        return false;
    if (l.media != 0xF0 && l.media < 0xF8)
        return false;
    if (l.spf < 1 || l.spf > 64 || int64_t(l.spf) * l.bps > 32768)
        return false;
    if (l.spt < 1 || l.spt > 63 || l.heads < 1 || l.heads > 2)
        return false;
    // A D88 file has tracks for 82 cylinders at most.
    if (l.total > int64_t(82) * l.spt * l.heads)
        return false;
    l.n = 0;
    while ((128 << l.n) < l.bps)
        ++l.n;
    return derive(l);
}

// The formats a disk without a sound BPB is read by: its tracks' geometry names one, and the
// media byte at the head of its FAT says whether the disk is that format's.
struct Known {
    const char* what;
    int n, spt, heads, cylinders;
    int32_t spc, spf, rootEntries;
    uint8_t media;
};

const Known knownFormats[] = {
    {"PC-98 2HD", 3, 8, 2, 77, 1, 2, 192, 0xFE},
    {"2DD 720 KB", 2, 9, 2, 80, 2, 3, 112, 0xF9},
    {"2HD 1.44 MB", 2, 18, 2, 80, 1, 9, 224, 0xF0},
    {"MSX 1DD 360 KB", 2, 9, 1, 80, 2, 2, 112, 0xF8},
    {"MSX 1DD 320 KB", 2, 8, 1, 80, 2, 1, 112, 0xFA},
    {"2DD 640 KB", 2, 8, 2, 80, 2, 2, 112, 0xFB},
};

Layout layoutOf(const Known& k)
{
    Layout l;
    l.n = k.n;
    l.bps = 128 << k.n;
    l.spc = k.spc;
    l.reserved = 1;
    l.fats = 2;
    l.rootEntries = k.rootEntries;
    l.spf = k.spf;
    l.spt = k.spt;
    l.heads = k.heads;
    l.total = int64_t(k.cylinders) * k.heads * k.spt;
    l.media = k.media;
    derive(l);
    return l;
}

bool sameLayout(const Layout& a, const Layout& b)
{
    return a.bps == b.bps && a.spc == b.spc && a.reserved == b.reserved && a.fats == b.fats &&
           a.rootEntries == b.rootEntries && a.total == b.total && a.media == b.media &&
           a.spf == b.spf && a.spt == b.spt && a.heads == b.heads;
}

uint32_t fatEntry(const std::vector<uint8_t>& fat, int64_t k)
{
    const size_t at = size_t(k) * 3 / 2;
    if (k < 0 || at + 1 >= fat.size())
        return freeCluster;
    if (k % 2 == 0)
        return uint32_t(fat[at]) | (uint32_t(fat[at + 1]) & 0x0F) << 8;
    return uint32_t(fat[at]) >> 4 | uint32_t(fat[at + 1]) << 4;
}

std::string two(int v)
{
    return std::string{char('0' + v / 10 % 10), char('0' + v % 10)};
}

// "YYYY-MM-DD HH:MM:SS" from the entry's time and date words; empty where no date is stored or
// its fields cannot be a date.
std::string dateOf(uint32_t time, uint32_t date)
{
    if (date == 0)
        return "";
    const int year = 1980 + int(date >> 9), month = int((date >> 5) & 15), day = int(date & 31);
    const int hour = int(time >> 11), minute = int((time >> 5) & 63), second = int(time & 31) * 2;
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
        return "";
    return std::to_string(year) + "-" + two(month) + "-" + two(day) + " " + two(hour) + ":" +
           two(minute) + ":" + two(second);
}

bool isDot(const uint8_t* e)
{
    return e[0] == '.' && (std::memcmp(e + 1, "          ", 10) == 0 ||
                           (e[1] == '.' && std::memcmp(e + 2, "         ", 9) == 0));
}

// A directory's 32-byte entries, each with its slot, up to the end mark.
struct RawEntry {
    int index = 0;
    uint8_t bytes[entryBytes] = {};
};

// Who holds a cluster: an entry, known by its directory's first cluster (0 for the root) and slot.
struct Owner {
    int64_t first = 0;
    int64_t directory = 0;
    int index = 0;
    std::string path;
};

class Fat12 : public FileSystem {
public:
    Fat12(const Disk& on, const Layout& layout, bool byBpb, bool bpbFits, const Known* format,
          bool bpbWrong)
        : disk(on), l(layout), fromBpb(byBpb), bpbMatches(bpbFits), known(format),
          bpbDisagrees(bpbWrong)
    {
        readFats();
        claimTree();
        judge();
    }

    const char* name() const override { return "fat12"; }

    std::string description() const override
    {
        std::string kind;
        if (fromBpb)
            kind =
                known != nullptr ? std::string("MS-DOS FAT12, ") + known->what : "FAT12 by its BPB";
        else if (fatMedia == l.media)
            kind = "FAT12 by media byte " + hex(l.media, 2) + ", no BPB: " + known->what;
        else
            kind = std::string("FAT12 laid out as ") + known->what + ", no BPB nor media byte";
        return kind + " (" + std::to_string(l.cylinders()) + " x " + std::to_string(l.heads) +
               " x " + std::to_string(l.spt) + " x " + std::to_string(l.bps) + ")";
    }

    int score() const override { return score_; }
    std::string evidence() const override { return evidence_; }
    Charset charset() const override { return Charset::shiftJis; }

    bool list(const std::string& path, std::vector<Entry>& entries,
              std::string& problem) const override
    {
        entries.clear();
        int64_t directory = 0;
        std::string walked;
        size_t at = 0;
        int depth = 0;
        while (at <= path.size()) {
            size_t slash = path.find('/', at);
            if (slash == std::string::npos)
                slash = path.size();
            const std::string component = path.substr(at, slash - at);
            at = slash + 1;
            if (component.empty())
                continue;
            if (++depth > maxDepth) {
                problem = "no directory " + path + ": deeper than " + std::to_string(maxDepth);
                return false;
            }
            walked += (walked.empty() ? "" : "/") + component;
            bool found = false;
            for (const Entry& e : entriesOf(directory)) {
                if (e.deleted || e.label || !matches(e, component))
                    continue;
                if (!e.directory) {
                    problem = walked + " is not a directory";
                    return false;
                }
                if (e.first < 2 || e.first > l.lastCluster()) {
                    problem = "directory " + walked + " has no cluster of the disk";
                    return false;
                }
                directory = e.first;
                found = true;
                break;
            }
            if (!found) {
                problem = "no directory " + walked;
                return false;
            }
        }
        entries = entriesOf(directory);
        return true;
    }

    Chain chainOf(const Entry& entry, std::vector<Finding>& findings) const override
    {
        Chain chain;
        if (entry.label)
            return chain;
        uint8_t attr = entry.directory ? attrDirectory : 0;
        int64_t first = entry.first < 0 ? 0 : entry.first, size = entry.size;
        if (entry.raw.size() == entryBytes) {
            attr = entry.raw[0x0B];
            first = d88::readLE16(entry.raw.data() + 0x1A);
            size = d88::readLE32(entry.raw.data() + 0x1C);
        }
        const bool directory = (attr & attrDirectory) != 0;
        chain.length = directory ? -1 : size;
        if (first == 0)
            return chain;
        std::vector<int32_t> clusters;
        if (entry.deleted)
            clusters = undeleted(first, size);
        else
            clusters = walk(first, entry.name, &findings, -1);
        for (int32_t c : clusters)
            appendCluster(c, chain.sectors);
        return chain;
    }

    bool matches(const Entry& entry, const std::string& asked) const override
    {
        // DOS takes "NAME." for a name without an extension.
        if (entry.name.find('.') == std::string::npos && !asked.empty() && asked.back() == '.')
            return sameIgnoringCase(entry.name, asked.substr(0, asked.size() - 1));
        return sameIgnoringCase(entry.name, asked);
    }

    Space space() const override
    {
        Space s;
        for (int64_t c = 2; c <= l.lastCluster(); ++c)
            if (fatEntry(fat, c) == freeCluster)
                ++s.freeUnits;
        s.unitBytes = l.clusterBytes();
        s.freeBytes = s.freeUnits * s.unitBytes;
        return s;
    }

    void check(std::vector<Finding>& findings) const override
    {
        findings.insert(findings.end(), systemFindings.begin(), systemFindings.end());
        checkDirectory(0, "", 0, findings);
        if (!treeComplete)
            return;
        int64_t lost = 0;
        for (int64_t c = 2; c <= l.lastCluster(); ++c) {
            const uint32_t v = fatEntry(fat, c);
            if (v != freeCluster && v != badCluster && !(v >= reservedLow && v < badCluster) &&
                owner[size_t(c)] < 0)
                ++lost;
        }
        if (lost > 0)
            findings.push_back({"FAT", std::to_string(lost) +
                                           (lost == 1 ? " cluster is" : " clusters are") +
                                           " allocated but in no file's chain (lost)"});
    }

private:
    SectorId idOf(int64_t logical) const
    {
        const int64_t perCylinder = int64_t(l.spt) * l.heads;
        SectorId id;
        id.c = int(logical / perCylinder);
        id.h = int(logical / l.spt % l.heads);
        id.r = int(logical % l.spt + 1);
        id.n = l.n;
        return id;
    }

    // Reads logical sector `logical` into `out` (bps bytes); a system-area sector that is not
    // read whole and clean is a finding under `subject`, since no file's reading tells of it.
    void readSystem(int64_t logical, uint8_t* out, const char* subject)
    {
        const SectorId id = idOf(logical);
        const SectorRead got = disk.read(id, out);
        if (got.state == SectorState::missing)
            systemFindings.push_back({subject, "sector " + describe(id) + " not found"});
        else if (got.state == SectorState::short_)
            systemFindings.push_back({subject, "sector " + describe(id) + " holds " +
                                                   std::to_string(got.bytes) + " of its " +
                                                   std::to_string(l.bps) + " bytes"});
        else if (got.state == SectorState::damaged)
            systemFindings.push_back(
                {subject,
                 "sector " + describe(id) +
                     (got.status != 0 ? " was read with error status " + hex(got.status, 2)
                                      : " has deleted data, mark " + hex(got.deletedMark, 2))});
    }

    void readFats()
    {
        const size_t bytes = size_t(l.spf) * size_t(l.bps);
        std::vector<std::vector<uint8_t>> copies(size_t(l.fats), std::vector<uint8_t>(bytes));
        for (int copy = 0; copy < l.fats; ++copy)
            for (int32_t s = 0; s < l.spf; ++s)
                readSystem(int64_t(l.reserved) + int64_t(copy) * l.spf + s,
                           copies[size_t(copy)].data() + size_t(s) * size_t(l.bps), "FAT");
        fat = copies[0];
        fatMedia = fat[0];
        fatHead = fat[1] == 0xFF && fat[2] == 0xFF;
        if (fatMedia != l.media)
            systemFindings.push_back({"FAT", "the FAT begins " + hex(fatMedia, 2) +
                                                 ", not the media byte " + hex(l.media, 2)});
        copiesAgree = true;
        for (int copy = 1; copy < l.fats; ++copy) {
            int64_t differ = 0;
            for (int64_t k = 0; k <= l.lastCluster(); ++k) {
                const uint32_t a = fatEntry(fat, k), b = fatEntry(copies[size_t(copy)], k);
                if (a == b)
                    continue;
                if (++differ <= maxListedDifferences)
                    systemFindings.push_back(
                        {"FAT", "FAT copies 1 and " + std::to_string(copy + 1) +
                                    " differ at cluster " + std::to_string(k) + " (" + hex(a, 3) +
                                    ", " + hex(b, 3) + ")"});
            }
            if (differ > maxListedDifferences)
                systemFindings.push_back(
                    {"FAT", "FAT copies 1 and " + std::to_string(copy + 1) + " differ at " +
                                std::to_string(differ - maxListedDifferences) + " more clusters"});
            if (differ > 0)
                copiesAgree = false;
        }
        valuesValid = true;
        for (int64_t c = 2; c <= l.lastCluster() && valuesValid; ++c) {
            const uint32_t v = fatEntry(fat, c);
            if (v == 1 || (v > uint32_t(l.lastCluster()) && v < reservedLow))
                valuesValid = false;
        }
        // The root directory's sectors are read once here, for their findings.
        std::vector<uint8_t> sector(size_t(l.bps));
        for (int64_t s = 0; s < l.rootSectors; ++s)
            readSystem(l.rootStart + s, sector.data(), "directory");
    }

    void appendCluster(int64_t c, std::vector<SectorId>& sectors) const
    {
        const int64_t start = l.dataStart + (c - 2) * l.spc;
        for (int32_t s = 0; s < l.spc; ++s)
            sectors.push_back(idOf(start + s));
    }

    bool ownedByOther(int64_t c, int64_t first) const
    {
        const int32_t o = owner[size_t(c)];
        return o >= 0 && owners[size_t(o)].first != first;
    }

    // The clusters of the chain from `first`. With `claimer` at least 0 (at open) the chain
    // claims them for that owner and stops quietly at any cluster already claimed; otherwise it
    // stops at another owner's cluster, and what ends it early is added to `findings`.
    std::vector<int32_t> walk(int64_t first, const std::string& subject,
                              std::vector<Finding>* findings, int32_t claimer) const
    {
        std::vector<int32_t> clusters;
        auto report = [&](const std::string& problem) {
            if (findings != nullptr)
                findings->push_back({subject, problem});
        };
        const int64_t last = l.lastCluster();
        if (first < 2 || first > last) {
            report(first < 2 ? "first cluster " + std::to_string(first) + " is no data cluster"
                             : "first cluster " + std::to_string(first) +
                                   " is past the disk's last cluster " + std::to_string(last));
            return clusters;
        }
        // A stamp per walk marks the clusters seen, so that a walk costs its chain's length.
        if (seenIn.size() != size_t(last) + 1 || ++walkStamp == 0) {
            seenIn.assign(size_t(last) + 1, 0);
            walkStamp = 1;
        }
        int64_t c = first;
        for (;;) {
            const uint32_t v = fatEntry(fat, c);
            if (v == freeCluster) {
                report("chain runs into free cluster " + std::to_string(c));
                break;
            }
            if (v == badCluster) {
                report("chain runs into bad cluster " + std::to_string(c));
                break;
            }
            if (v >= reservedLow && v < badCluster) {
                report("chain runs into reserved cluster " + std::to_string(c) + " (" + hex(v, 3) +
                       ")");
                break;
            }
            if (seenIn[size_t(c)] == walkStamp) {
                report("chain loops back to cluster " + std::to_string(c));
                break;
            }
            if (claimer >= 0) {
                if (owner[size_t(c)] >= 0)
                    break;
                owner[size_t(c)] = claimer;
            } else if (ownedByOther(c, first)) {
                report("chain runs into " + owners[size_t(owner[size_t(c)])].path +
                       "'s chain at cluster " + std::to_string(c));
                break;
            }
            seenIn[size_t(c)] = walkStamp;
            clusters.push_back(int32_t(c));
            if (v >= endLow)
                break;
            if (v < 2 || v > uint32_t(last)) {
                report("cluster " + std::to_string(c) + " leads to " + std::to_string(v) +
                       ", past the disk's last cluster " + std::to_string(last));
                break;
            }
            c = int64_t(v);
        }
        return clusters;
    }

    // What can still be found of a deleted file: the free clusters from its first on, as many as
    // its size takes, as an undelete finds them.
    std::vector<int32_t> undeleted(int64_t first, int64_t size) const
    {
        std::vector<int32_t> clusters;
        if (first < 2 || first > l.lastCluster())
            return clusters;
        const int64_t wanted =
            std::max<int64_t>(1, (size + l.clusterBytes() - 1) / l.clusterBytes());
        for (int64_t c = first; c <= l.lastCluster() && int64_t(clusters.size()) < wanted; ++c) {
            if (fatEntry(fat, c) != freeCluster)
                break;
            clusters.push_back(int32_t(c));
        }
        return clusters;
    }

    // The raw entries of the directory at cluster `directory` (0: the root), up to its end mark.
    std::vector<RawEntry> rawEntries(int64_t directory) const
    {
        std::vector<RawEntry> out;
        std::vector<uint8_t> sector(size_t(l.bps));
        const size_t perSector = size_t(l.bps) / entryBytes;
        int index = 0;
        // False once the end mark is reached.
        auto take = [&](int64_t logical, int64_t limit) {
            disk.read(idOf(logical), sector.data());
            for (size_t i = 0; i < perSector && index < limit; ++i, ++index) {
                const uint8_t* e = sector.data() + i * entryBytes;
                if (e[0] == 0x00)
                    return false;
                RawEntry raw;
                raw.index = index;
                std::memcpy(raw.bytes, e, entryBytes);
                out.push_back(raw);
            }
            return index < limit;
        };
        if (directory == 0) {
            for (int64_t s = 0; s < l.rootSectors; ++s)
                if (!take(l.rootStart + s, l.rootEntries))
                    break;
            return out;
        }
        if (directory < 2 || directory > l.lastCluster())
            return out;
        // The chain as the FAT gives it, bounded by the cluster count; what breaks it is the
        // directory entry's finding, not this listing's.
        std::vector<bool> seen(size_t(l.lastCluster()) + 1, false);
        int64_t c = directory;
        while (!seen[size_t(c)]) {
            seen[size_t(c)] = true;
            const uint32_t v = fatEntry(fat, c);
            if (v == freeCluster || (v >= reservedLow && v < endLow))
                break;
            const int64_t start = l.dataStart + (c - 2) * l.spc;
            for (int32_t s = 0; s < l.spc; ++s)
                if (!take(start + s, maxDirectoryEntries))
                    return out;
            if (v >= endLow || v < 2 || v > uint32_t(l.lastCluster()))
                break;
            c = int64_t(v);
        }
        return out;
    }

    // The entry of `raw`, false where it is no entry to list: a long-name piece, "." or "..".
    bool entryOf(const RawEntry& raw, Entry& entry) const
    {
        const uint8_t* e = raw.bytes;
        const uint8_t attr = e[0x0B];
        if (attr == attrLongName || isDot(e))
            return false;
        entry = Entry{};
        entry.index = raw.index;
        entry.raw.assign(e, e + entryBytes);
        entry.deleted = e[0] == 0xE5;
        entry.label = (attr & attrLabel) != 0;
        entry.directory = !entry.label && (attr & attrDirectory) != 0;
        uint8_t name[8];
        std::memcpy(name, e, 8);
        if (entry.deleted)
            name[0] = '?'; // its first byte is lost: shown as undelete tools show it
        else if (name[0] == 0x05)
            name[0] = 0xE5; // a name whose first byte really is 0xE5, a Shift-JIS lead byte
        std::string shownName, storedName;
        if (entry.label) {
            uint8_t all[11];
            std::memcpy(all, name, 8);
            std::memcpy(all + 8, e + 8, 3);
            const size_t n = trimmed(all, 11);
            shownName = showName(all, n, Charset::shiftJis);
            storedName.assign(e, e + n);
        } else {
            const size_t n = trimmed(name, 8), x = trimmed(e + 8, 3);
            shownName = showName(name, n, Charset::shiftJis);
            storedName.assign(e, e + n);
            if (x > 0) {
                shownName += "." + showName(e + 8, x, Charset::shiftJis);
                storedName += "." + std::string(e + 8, e + 8 + x);
            }
        }
        entry.name = shownName;
        entry.stored = storedName;
        entry.type = entry.label ? "label" : entry.directory ? "dir" : "file";
        if (attr & attrReadOnly)
            entry.attributes += 'R';
        if (attr & attrHidden)
            entry.attributes += 'H';
        if (attr & attrSystem)
            entry.attributes += 'S';
        if (attr & attrArchive)
            entry.attributes += 'A';
        entry.hidden = (attr & (attrHidden | attrSystem)) != 0;
        entry.date = dateOf(d88::readLE16(e + 0x16), d88::readLE16(e + 0x18));
        if (!entry.label) {
            const uint32_t first = d88::readLE16(e + 0x1A);
            entry.first = first == 0 ? -1 : int64_t(first);
            entry.size = entry.directory ? 0 : int64_t(d88::readLE32(e + 0x1C));
        }
        return true;
    }

    std::vector<Entry> entriesOf(int64_t directory) const
    {
        std::vector<Entry> entries;
        for (const RawEntry& raw : rawEntries(directory)) {
            Entry entry;
            if (entryOf(raw, entry))
                entries.push_back(std::move(entry));
        }
        return entries;
    }

    static bool live(const Entry& e) { return !e.deleted && !e.label; }

    static std::string join(const std::string& path, const std::string& name)
    {
        return path.empty() ? name : path + "/" + name;
    }

    // Every live entry's chain claims its clusters, directory by directory from the root.
    void claimTree()
    {
        owner.assign(size_t(l.lastCluster()) + 1, -1);
        claimDirectory(0, "", 0);
    }

    void claimDirectory(int64_t directory, const std::string& path, int depth)
    {
        for (const Entry& e : entriesOf(directory)) {
            if (!live(e) || e.first < 2 || e.first > l.lastCluster())
                continue;
            const bool fresh = owner[size_t(e.first)] < 0;
            const int32_t me = int32_t(owners.size());
            owners.push_back({e.first, directory, e.index, join(path, e.name)});
            walk(e.first, e.name, nullptr, me);
            if (e.directory && fresh) {
                if (depth + 1 > maxDepth)
                    treeComplete = false;
                else
                    claimDirectory(e.first, join(path, e.name), depth + 1);
            }
        }
    }

    const Owner* ownerOf(int64_t c) const
    {
        const int32_t o = owner[size_t(c)];
        return o >= 0 ? &owners[size_t(o)] : nullptr;
    }

    void checkDirectory(int64_t directory, const std::string& path, int depth,
                        std::vector<Finding>& findings) const
    {
        for (const Entry& e : entriesOf(directory)) {
            if (!live(e))
                continue;
            if (e.directory && e.first < 0) {
                findings.push_back({e.name, "directory with no first cluster"});
                continue;
            }
            std::vector<Finding> chainFindings;
            const Chain chain = chainOf(e, chainFindings);
            findings.insert(findings.end(), chainFindings.begin(), chainFindings.end());
            if (e.first < 2 || e.first > l.lastCluster())
                continue;
            const Owner* o = ownerOf(e.first);
            const bool mine = o != nullptr && o->directory == directory && o->index == e.index;
            if (o != nullptr && !mine && o->first == e.first)
                findings.push_back({e.name, "shares its first cluster " + std::to_string(e.first) +
                                                " with " + o->path});
            if (e.directory) {
                if (mine && depth + 1 <= maxDepth)
                    checkDirectory(e.first, join(path, e.name), depth + 1, findings);
                continue;
            }
            if (!chainFindings.empty())
                continue;
            const int64_t have = int64_t(chain.sectors.size()) / l.spc;
            const int64_t need = (e.size + l.clusterBytes() - 1) / l.clusterBytes();
            if (have > need)
                findings.push_back({e.name, "chain holds " + std::to_string(have) +
                                                (have == 1 ? " cluster, " : " clusters, ") +
                                                std::to_string(have - need) + " more than its " +
                                                std::to_string(e.size) + " bytes need"});
        }
    }

    // How well the disk fits, from what was read at open. A sound BPB that fits the tracks is
    // most of it; without one the media byte and the geometry name the format, and only a FAT
    // whose copies agree and a plausible root lift such a disk to a likely one. Nothing counts
    // past the BPB where the FAT does not begin with the media byte.
    void judge()
    {
        std::vector<std::string> said;
        const bool mediaInFat = fatMedia == l.media && fatHead;
        const bool rootPlausible = plausibleRoot();
        int s = 0;
        if (fromBpb) {
            s += 25 + (bpbMatches ? 20 : 0);
            said.push_back(bpbMatches ? "BPB matches the tracks" : "BPB disagrees with the tracks");
        } else {
            said.push_back(bpbDisagrees ? "BPB disagrees with the tracks, read by media byte"
                                        : "no BPB");
        }
        if (mediaInFat) {
            s += fromBpb ? 20 : 25;
            if (copiesAgree)
                s += l.fats < 2 ? 5 : fromBpb ? 10 : 15;
            if (valuesValid)
                s += fromBpb ? 10 : 5;
            if (rootPlausible)
                s += 15;
        }
        said.push_back(mediaInFat ? "media byte " + hex(l.media, 2) + " in the FAT"
                                  : "FAT begins " + hex(fatMedia, 2) + ", not " + hex(l.media, 2));
        said.push_back(l.fats < 2    ? "one FAT copy"
                       : copiesAgree ? "FAT copies agree"
                                     : "FAT copies differ");
        if (!valuesValid)
            said.push_back("FAT values invalid");
        int files = 0;
        for (const Entry& e : entriesOf(0))
            if (live(e))
                ++files;
        said.push_back(rootPlausible ? std::to_string(files) + (files == 1 ? " entry" : " entries")
                                     : "root directory implausible");
        score_ = std::min(s, 100);
        for (size_t i = 0; i < said.size(); ++i)
            evidence_ += (i > 0 ? ", " : "") + said[i];
    }

    // Whether every entry of the root up to its end mark could have been written by DOS.
    bool plausibleRoot() const
    {
        int labels = 0;
        for (const RawEntry& raw : rawEntries(0)) {
            const uint8_t* e = raw.bytes;
            const uint8_t attr = e[0x0B];
            if (e[0] == 0xE5 || attr == attrLongName)
                continue;
            if (e[0] == 0x20)
                return false;
            for (size_t i = 0; i < 11; ++i)
                if (e[i] < 0x20 && !(i == 0 && e[i] == 0x05))
                    return false;
            if (attr & 0xC0)
                return false;
            if (attr & attrLabel) {
                if (++labels > 1)
                    return false;
                continue;
            }
            const int64_t first = d88::readLE16(e + 0x1A);
            const int64_t size = d88::readLE32(e + 0x1C);
            if (first == 1 || first > l.lastCluster() || ((attr & attrDirectory) && first == 0))
                return false;
            if (size > int64_t(l.clusters) * l.clusterBytes())
                return false;
        }
        return true;
    }

    const Disk& disk;
    Layout l;
    bool fromBpb, bpbMatches;
    const Known* known;
    bool bpbDisagrees;
    std::vector<uint8_t> fat; // the first copy
    uint8_t fatMedia = 0;
    bool fatHead = false;
    bool copiesAgree = true, valuesValid = true, treeComplete = true;
    std::vector<Finding> systemFindings;
    mutable std::vector<int32_t> owner; // per cluster: its owner's index, -1 for none
    std::vector<Owner> owners;
    mutable std::vector<uint32_t> seenIn; // per cluster: the stamp of the walk that last saw it
    mutable uint32_t walkStamp = 0;
    int score_ = 0;
    std::string evidence_;
};

} // namespace

std::unique_ptr<FileSystem> openFat12(const Disk& disk)
{
    // The size code of the boot sector: of those R1 has on C0 H0, the one most of the track is.
    int n = -1, spt = 0;
    for (int code = 0; code <= 7; ++code) {
        const int count = disk.sectorsOf(0, 0, code);
        if (count > 0 && count >= spt && disk.has({0, 0, 1, code})) {
            n = code;
            spt = count;
        }
    }
    if (n < 0)
        return nullptr;
    const int heads = disk.sectorsOf(0, 1, n) > 0 ? 2 : 1;

    std::vector<uint8_t> boot(size_t(128) << n);
    disk.read({0, 0, 1, n}, boot.data());
    Layout bpb;
    const bool bpbSound = parseBpb(boot.data(), boot.size(), bpb) && bpb.n == n;
    // A single-sided volume may lie on a disk whose second side was formatted too.
    const bool bpbMatches = bpbSound && bpb.spt == spt && bpb.heads <= heads;

    // Of the formats of this track shape, the one the FAT's first byte names; else the one of
    // both sides where the disk has them.
    std::vector<uint8_t> second(size_t(128) << n);
    disk.read({0, 0, 2, n}, second.data());
    const Known* known = nullptr;
    for (const Known& k : knownFormats)
        if (k.n == n && k.spt == spt && k.heads <= heads &&
            (known == nullptr || k.media == second[0] ||
             (known->media != second[0] && k.heads == heads)))
            known = &k;

    if (bpbMatches) {
        const Known* same = nullptr;
        for (const Known& k : knownFormats)
            if (sameLayout(layoutOf(k), bpb))
                same = &k;
        return std::make_unique<Fat12>(disk, bpb, true, true, same, false);
    }
    if (known != nullptr)
        return std::make_unique<Fat12>(disk, layoutOf(*known), false, false, known, bpbSound);
    if (bpbSound)
        return std::make_unique<Fat12>(disk, bpb, true, false, nullptr, false);
    return nullptr;
}

} // namespace d88fs

namespace d88fs {

bool formatFat12(Disk&, const Shape& shape, const std::string&, std::string& problem)
{
    problem = "fat12 disks cannot be formatted yet (" + shape.name + ")";
    return false;
}

} // namespace d88fs
