// F-BASIC, the disk BASIC of Fujitsu's FM-7 and FM-77, on its 2D disks: 40 cylinders, 2 heads,
// 16 sectors of 256 bytes.
//
// Cylinder 0 is the system's: the IPL in C0 H0 R1-2, the ID sector in R3 ("S" and two spaces),
// DISK BASIC itself on H1 of system disks. Cylinder 1 holds the tables: the FAT in C1 H0 R1 (R2-3
// reserved) and the directory from C1 H0 R4 to C1 H1 R16, 29 sectors of eight 32-byte entries.
// Cylinders 2-39 are 152 clusters of eight sectors, four to a cylinder: cluster k is the half
// track C 2 + k / 4, H (k / 2) mod 2, R 1 or 9.
//
// The FAT keeps one byte per cluster from byte 5: the next cluster, or 0xC0 + n - 1 for a last
// cluster of which n sectors are used, 0xFD for a last cluster of none, 0xFF free, 0xFE reserved.
// Files are kept in whole sectors; their exact length is the file's own business (a machine
// language file says it in its header), so sizes here are in sectors and a file's bytes are its
// sectors'.
//
// Where the directory ends, the documents differ. It is taken to end at the first entry whose
// first byte is 0xFF, never used, as Microsoft's other disk BASICs of the time document it:
// deleting a file marks its entry 0x00, never 0xFF, so no file the machine wrote lies past it.
// The listing stops there; check names live-looking entries beyond it.
//
// Writing does what F-BASIC's own disks show: clusters taken lowest free first, a new entry in the
// first slot deleted or never used, byte 0 of the FAT (0xE5 on a fresh disk) 0x00 once a file is
// written; a deleted file's clusters go back to 0xFF and its entry's first byte to 0x00. Files
// are stored as given, in whole sectors; put makes a SAVEM image only when given a load address.
#include <algorithm>
#include <array>
#include <cstring>

#include "fs/systems.h"

namespace d88fs {

namespace {

constexpr int sectorBytes = 256;
constexpr int sizeCode = 1;
constexpr int clusterCount = 152;
constexpr int sectorsPerCluster = 8;
constexpr int clusterBytes = sectorBytes * sectorsPerCluster;
constexpr int fatFirstCluster = 5;               // the byte of cluster 0
constexpr int fatHeadFirst = 1, fatHeadLast = 4; // 0xFF on every disk seen
constexpr int entryBytes = 32;
constexpr int entriesPerSector = sectorBytes / entryBytes;
constexpr int directorySectors = 29;
constexpr int nameBytes = 8;

// Entry fields.
constexpr int typeOffset = 11;
constexpr int asciiOffset = 12;
constexpr int randomOffset = 13;
constexpr int firstClusterOffset = 14;

// FAT values.
constexpr uint8_t lastOfOne = 0xC0;   // a last cluster of one sector used ...
constexpr uint8_t lastOfEight = 0xC7; // ... to eight
constexpr uint8_t lastOfNone = 0xFD;
constexpr uint8_t reserved = 0xFE;
constexpr uint8_t freeCluster = 0xFF;

// Entry first bytes.
constexpr uint8_t unusedMark = 0xFF;
constexpr uint8_t deletedMark = 0x00;

// Machine-language files (SAVEM): 0x00, length and load address (big-endian), the bytes; then
// the end record 0xFF 0x00 0x00 and the exec address.
constexpr int machineHeaderBytes = 5;
constexpr int machineTrailerBytes = 5;

const SectorId idSector{0, 0, 3, sizeCode};
const SectorId fatSector{1, 0, 1, sizeCode};

SectorId directorySector(int i)
{
    // 13 sectors on head 0 after the FAT and its two reserved sectors, then all of head 1.
    return i < 13 ? SectorId{1, 0, 4 + i, sizeCode} : SectorId{1, 1, i - 12, sizeCode};
}

SectorId clusterSector(int cluster, int i)
{
    return SectorId{2 + cluster / 4, (cluster / 2) % 2, 1 + sectorsPerCluster * (cluster % 2) + i,
                    sizeCode};
}

bool validValue(uint8_t v)
{
    return v < clusterCount || (v >= lastOfOne && v <= lastOfEight) || v >= lastOfNone;
}

std::string hex2(uint8_t v)
{
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[v >> 4] + digits[v & 15];
}

uint32_t readBE16(const uint8_t* p)
{
    return uint32_t(p[0]) << 8 | uint32_t(p[1]);
}

// A chain as far as it can be followed.
struct Walk {
    std::vector<int> clusters; // every cluster of the chain, a last one of no sectors too
    std::vector<SectorId> sectors;
    std::vector<Finding> findings;
};

class FBasic : public FileSystem {
public:
    explicit FBasic(const Disk& d) : disk(d)
    {
        owner.fill(-1);
        readId();
        readFat();
        readDirectory();
    }

    const char* name() const override { return "fbasic"; }
    std::string description() const override { return "F-BASIC, FM-7 2D (40 x 2 x 16 x 256)"; }
    int score() const override;
    std::string evidence() const override;
    Charset charset() const override { return Charset::jisX0201; }

    bool list(const std::string& path, std::vector<Entry>& out, std::string& problem) const override
    {
        if (!path.empty() && path != "/") {
            problem = "F-BASIC disks have no directories";
            return false;
        }
        out = entries;
        return true;
    }

    Chain chainOf(const Entry& entry, std::vector<Finding>& findings) const override
    {
        Chain chain;
        // A deleted file's clusters went back to free: nothing of its chain is left to follow.
        if (entry.deleted || entry.raw.size() != size_t(entryBytes))
            return chain;
        Walk walk = walkChain(entry.raw[firstClusterOffset], entry.index, entry.name);
        chain.sectors = std::move(walk.sectors);
        findings.insert(findings.end(), walk.findings.begin(), walk.findings.end());
        return chain;
    }

    bool matches(const Entry& entry, const std::string& asked) const override
    {
        // Names are padded to eight with spaces, so "A" and "A   " are one name; case is kept
        // as typed.
        const size_t end = asked.find_last_not_of(' ');
        return end != std::string::npos && asked.substr(0, end + 1) == entry.name;
    }

    Space space() const override
    {
        Space s;
        s.unitBytes = clusterBytes;
        s.freeUnits = std::count(fat.begin(), fat.end(), freeCluster);
        s.freeBytes = s.freeUnits * clusterBytes;
        return s;
    }

    void check(std::vector<Finding>& findings) const override;

    bool put(Disk& target, const std::string& dir, const std::string& name,
             const std::vector<uint8_t>& bytes, const PutOptions& options,
             std::vector<std::string>& notes, std::string& problem) const override;
    bool remove(Disk& target, const Entry& entry, std::string& problem) const override;
    bool rename(Disk& target, const Entry& entry, const std::string& name,
                std::string& problem) const override;

private:
    void readId();
    void readFat();
    void readDirectory();
    void addEntry(const uint8_t* p, int index);
    Walk walkChain(int first, int index, const std::string& who) const;
    void readMachineAddresses(Entry& entry, const std::vector<SectorId>& sectors) const;
    static bool plausible(const uint8_t* p, const Walk& walk);
    int liveEntries() const;
    void lostChains(std::vector<Finding>& findings) const;

    const Disk& disk;
    bool idFound = false;
    std::array<uint8_t, 3> idHead{};
    std::array<uint8_t, clusterCount> fat{}; // cluster k's value at k
    bool fatFound = false;
    bool fatHeadOk = false;
    int invalidValues = 0;
    // The entry (its index) whose chain first reaches each cluster, in directory order: a later
    // chain that runs into it is cross-linked.
    std::array<int, clusterCount> owner{};
    std::vector<Entry> entries;
    std::vector<Finding> tableFindings; // what reading the tables found
    bool directoryWhole = true;
    int implausibleEntries = 0;
};

void FBasic::readId()
{
    uint8_t sector[sectorBytes];
    const SectorRead got = disk.read(idSector, sector);
    idFound = got.bytes >= int32_t(idHead.size());
    std::memcpy(idHead.data(), sector, idHead.size());
}

void FBasic::readFat()
{
    uint8_t sector[sectorBytes];
    const SectorRead got = disk.read(fatSector, sector);
    // Where the FAT holds no byte for a cluster there is nothing to go by: it is taken as free,
    // so that no chain is followed into zeros.
    fat.fill(freeCluster);
    if (got.state == SectorState::missing) {
        tableFindings.push_back(
            {"FAT", "sector " + describe(fatSector) + " not found: every cluster taken as free"});
        return;
    }
    fatFound = true;
    if (got.state == SectorState::short_)
        tableFindings.push_back({"FAT", "sector " + describe(fatSector) + " holds " +
                                            std::to_string(got.bytes) +
                                            " of its 256 bytes: the clusters past them taken as "
                                            "free"});
    const int32_t held = std::max(0, std::min(got.bytes - fatFirstCluster, int32_t(clusterCount)));
    std::memcpy(fat.data(), sector + fatFirstCluster, size_t(held));
    fatHeadOk =
        got.bytes > fatHeadLast && std::all_of(sector + fatHeadFirst, sector + fatHeadLast + 1,
                                               [](uint8_t b) { return b == 0xFF; });
    if (!fatHeadOk)
        tableFindings.push_back({"FAT", "bytes 1-4 are not all 0xFF"});
    for (int k = 0; k < clusterCount; ++k) {
        const uint8_t v = fat[size_t(k)];
        if (validValue(v))
            continue;
        ++invalidValues;
        tableFindings.push_back(
            {"FAT", v < lastOfOne ? "cluster " + std::to_string(k) + " leads to cluster " +
                                        std::to_string(v) + ", past the disk's " +
                                        std::to_string(clusterCount)
                                  : "cluster " + std::to_string(k) + " holds " + hex2(v) +
                                        ", which is no FAT value"});
    }
}

void FBasic::readDirectory()
{
    int end = -1; // the first never-used entry
    uint8_t sector[sectorBytes];
    for (int s = 0; s < directorySectors; ++s) {
        const SectorId sid = directorySector(s);
        const SectorRead got = disk.read(sid, sector);
        if (got.state == SectorState::missing) {
            directoryWhole = false;
            tableFindings.push_back(
                {"directory", "sector " + describe(sid) + " not found: its entries are not read"});
            continue;
        }
        if (got.state == SectorState::short_) {
            directoryWhole = false;
            tableFindings.push_back({"directory", "sector " + describe(sid) + " holds " +
                                                      std::to_string(got.bytes) +
                                                      " of its 256 bytes: the entries past them "
                                                      "are not read"});
        }
        for (int e = 0; e < entriesPerSector && (e + 1) * entryBytes <= got.bytes; ++e) {
            const uint8_t* p = sector + e * entryBytes;
            const int index = s * entriesPerSector + e;
            if (end < 0 && p[0] == unusedMark)
                end = index;
            else if (end < 0)
                addEntry(p, index);
            else if (p[0] != unusedMark)
                tableFindings.push_back(
                    {"directory", "entry " + std::to_string(index) + " (" +
                                      showName(p, trimmed(p, nameBytes), Charset::jisX0201) +
                                      ") lies past the directory's end at unused entry " +
                                      std::to_string(end) + " and is not listed"});
        }
    }
}

void FBasic::addEntry(const uint8_t* p, int index)
{
    Entry entry;
    const size_t length = trimmed(p, nameBytes);
    entry.name = showName(p, length, Charset::jisX0201);
    entry.stored.assign(reinterpret_cast<const char*>(p), length);
    switch (p[typeOffset]) {
    case 0:
        entry.type = "basic";
        break;
    case 1:
        entry.type = "data";
        break;
    case 2:
        entry.type = "machine";
        break;
    default:
        entry.type = "type-" + std::to_string(p[typeOffset]);
        break;
    }
    if (p[asciiOffset] != 0)
        entry.attributes += 'A';
    if (p[randomOffset] != 0)
        entry.attributes += 'R';
    entry.sizeInSectors = true;
    entry.deleted = p[0] == deletedMark;
    entry.index = index;
    entry.first = p[firstClusterOffset];
    entry.raw.assign(p, p + entryBytes);
    if (!entry.deleted) {
        const Walk walk = walkChain(p[firstClusterOffset], index, entry.name);
        // The clusters the walk reached are free of other chains: they are this entry's now.
        for (int k : walk.clusters)
            owner[size_t(k)] = index;
        entry.size = int64_t(walk.sectors.size());
        if (p[typeOffset] == 2 && p[asciiOffset] == 0)
            readMachineAddresses(entry, walk.sectors);
        if (!plausible(p, walk))
            ++implausibleEntries;
    }
    entries.push_back(std::move(entry));
}

Walk FBasic::walkChain(int first, int index, const std::string& who) const
{
    Walk walk;
    if (first >= clusterCount) {
        walk.findings.push_back({who, "first cluster " + std::to_string(first) +
                                          " is past the disk's " + std::to_string(clusterCount)});
        return walk;
    }
    std::array<bool, clusterCount> seen{};
    int k = first;
    // Each step visits a cluster not seen before, so the walk ends within the cluster count.
    for (;;) {
        if (seen[size_t(k)]) {
            walk.findings.push_back({who, "chain loops back to cluster " + std::to_string(k)});
            break;
        }
        seen[size_t(k)] = true;
        const int other = owner[size_t(k)];
        if (other >= 0 && other != index) {
            std::string whose = "another file";
            for (const Entry& e : entries)
                if (e.index == other)
                    whose = e.name;
            walk.findings.push_back(
                {who, "chain runs into cluster " + std::to_string(k) + " of " + whose});
            break;
        }
        const uint8_t v = fat[size_t(k)];
        if (v == freeCluster) {
            walk.findings.push_back({who, "chain runs into free cluster " + std::to_string(k)});
            break;
        }
        if (v == reserved) {
            walk.findings.push_back({who, "chain runs into reserved cluster " + std::to_string(k)});
            break;
        }
        if (!validValue(v) && v >= lastOfOne) {
            walk.findings.push_back({who, "chain runs into cluster " + std::to_string(k) +
                                              ", whose value " + hex2(v) + " is no FAT value"});
            break;
        }
        int used = sectorsPerCluster; // a cluster that leads on
        if (v == lastOfNone)
            used = 0;
        else if (v >= lastOfOne)
            used = v - lastOfOne + 1;
        walk.clusters.push_back(k);
        for (int i = 0; i < used; ++i)
            walk.sectors.push_back(clusterSector(k, i));
        if (v >= clusterCount && v < lastOfOne) {
            walk.findings.push_back({who, "chain leads from cluster " + std::to_string(k) +
                                              " to cluster " + std::to_string(v) +
                                              ", past the disk's " + std::to_string(clusterCount)});
            break;
        }
        if (v >= clusterCount)
            break; // a last cluster
        k = v;
    }
    return walk;
}

void FBasic::readMachineAddresses(Entry& entry, const std::vector<SectorId>& sectors) const
{
    if (sectors.empty())
        return;
    uint8_t head[sectorBytes];
    disk.read(sectors[0], head);
    if (head[0] != 0x00)
        return;
    // The end record follows the bytes the header counts; it must lie within the file.
    const size_t at = machineHeaderBytes + size_t(readBE16(head + 1));
    if (at + machineTrailerBytes > sectors.size() * sectorBytes)
        return;
    uint8_t trailer[machineTrailerBytes];
    uint8_t sector[sectorBytes];
    size_t held = size_t(-1); // the file's sector in `sector`
    for (size_t i = 0; i < machineTrailerBytes; ++i) {
        const size_t which = (at + i) / sectorBytes;
        if (which == 0) {
            trailer[i] = head[at + i];
            continue;
        }
        if (which != held) {
            disk.read(sectors[which], sector);
            held = which;
        }
        trailer[i] = sector[(at + i) % sectorBytes];
    }
    if (trailer[0] != 0xFF || trailer[1] != 0x00 || trailer[2] != 0x00)
        return;
    entry.load = int64_t(readBE16(head + 3));
    entry.exec = int64_t(readBE16(trailer + 3));
}

int FBasic::score() const
{
    const bool signed_ = idFound && idHead[0] == 'S';
    int s = 0;
    if (signed_) {
        s += 35;
        if (idHead[1] == ' ' && idHead[2] == ' ')
            s += 10;
    }
    if (fatHeadOk)
        s += 15;
    if (fatFound && invalidValues == 0)
        s += 15;
    if (directoryWhole && implausibleEntries == 0)
        s += liveEntries() > 0 ? 25 : 20;
    // A formatted disk of another system, all 0xFF, has a FAT of free clusters and an empty
    // directory here: without the ID sector that is no evidence.
    if (!signed_)
        s = std::min(s, 25);
    return s;
}

std::string FBasic::evidence() const
{
    std::string words;
    if (idFound && idHead[0] == 'S')
        words =
            idHead[1] == ' ' && idHead[2] == ' ' ? "ID sector \"S  \"" : "ID sector starts \"S\"";
    else
        words = idFound ? "no \"S\" in the ID sector" : "no ID sector";
    if (!fatFound)
        words += ", no FAT";
    else if (invalidValues > 0)
        words += ", " + std::to_string(invalidValues) + " invalid FAT values";
    else
        words += ", FAT valid";
    if (fatFound && !fatHeadOk)
        words += ", FAT head not 0xFF";
    const int live = liveEntries();
    words += ", " + std::to_string(live) + (live == 1 ? " file" : " files");
    if (implausibleEntries > 0)
        words += ", " + std::to_string(implausibleEntries) + " implausible";
    if (!directoryWhole)
        words += ", directory incomplete";
    return words;
}

bool FBasic::plausible(const uint8_t* p, const Walk& walk)
{
    for (int i = 0; i < nameBytes; ++i)
        if (p[i] < 0x20)
            return false;
    const auto flag = [](uint8_t b) { return b == 0x00 || b == 0xFF; };
    return p[typeOffset] <= 2 && flag(p[asciiOffset]) && flag(p[randomOffset]) &&
           walk.findings.empty();
}

int FBasic::liveEntries() const
{
    return int(
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.deleted; }));
}

void FBasic::check(std::vector<Finding>& findings) const
{
    findings.insert(findings.end(), tableFindings.begin(), tableFindings.end());
    for (const Entry& entry : entries)
        chainOf(entry, findings);
    lostChains(findings);
}

void FBasic::lostChains(std::vector<Finding>& findings) const
{
    // In use, yet no listed file's chain reaches it. A reserved cluster is no file's.
    std::array<bool, clusterCount> lost{};
    for (int k = 0; k < clusterCount; ++k) {
        const uint8_t v = fat[size_t(k)];
        lost[size_t(k)] = v != freeCluster && v != reserved && owner[size_t(k)] < 0;
    }
    std::array<bool, clusterCount> pointedTo{};
    for (int k = 0; k < clusterCount; ++k)
        if (lost[size_t(k)] && fat[size_t(k)] < clusterCount)
            pointedTo[fat[size_t(k)]] = true;
    std::array<bool, clusterCount> told{};
    // Chains from their heads first, then whatever is left: lost chains that close in a loop.
    for (int pass = 0; pass < 2; ++pass)
        for (int head = 0; head < clusterCount; ++head) {
            if (!lost[size_t(head)] || told[size_t(head)] || (pass == 0 && pointedTo[size_t(head)]))
                continue;
            int count = 0;
            for (int k = head; k < clusterCount && lost[size_t(k)] && !told[size_t(k)];
                 k = fat[size_t(k)]) {
                told[size_t(k)] = true;
                ++count;
            }
            findings.push_back({"FAT", "lost chain of " + std::to_string(count) +
                                           (count == 1 ? " cluster" : " clusters") +
                                           " from cluster " + std::to_string(head) +
                                           ": no file's chain reaches it"});
        }
}

// Writing.
//
// Every write starts from the tables as they are on the disk at that moment, each sector read
// whole: a sector that cannot be read whole cannot be written back with its other bytes kept, so
// the write is refused before anything is written.

constexpr int directoryEntries = directorySectors * entriesPerSector;
constexpr uint8_t endMark = 0x1A;
constexpr uint32_t machineLengthMax = 0xFFFF; // SAVEM's length field

struct Tables {
    std::array<uint8_t, sectorBytes> fat{};
    std::array<std::array<uint8_t, sectorBytes>, directorySectors> directory{};
    int end = directoryEntries; // the first never-used entry, where the directory ends

    uint8_t* entry(int i)
    {
        return directory[size_t(i / entriesPerSector)].data() + (i % entriesPerSector) * entryBytes;
    }
    uint8_t& value(int cluster) { return fat[size_t(fatFirstCluster + cluster)]; }
};

bool readWhole(const Disk& disk, const SectorId& id, uint8_t* out, std::string& problem)
{
    const SectorRead got = disk.read(id, out);
    if (got.state == SectorState::missing) {
        problem = "sector " + describe(id) + " is not found";
        return false;
    }
    if (got.bytes < sectorBytes) {
        problem =
            "sector " + describe(id) + " holds " + std::to_string(got.bytes) + " of its 256 bytes";
        return false;
    }
    return true;
}

bool readTables(const Disk& disk, Tables& tables, std::string& problem)
{
    if (!readWhole(disk, fatSector, tables.fat.data(), problem)) {
        problem = "the FAT cannot be written: " + problem;
        return false;
    }
    for (int s = 0; s < directorySectors; ++s)
        if (!readWhole(disk, directorySector(s), tables.directory[size_t(s)].data(), problem)) {
            problem = "the directory cannot be written: " + problem;
            return false;
        }
    for (int i = 0; i < directoryEntries && tables.end == directoryEntries; ++i)
        if (tables.entry(i)[0] == unusedMark)
            tables.end = i;
    return true;
}

bool writeTables(Disk& disk, const Tables& tables, int entryIndex, std::string& problem)
{
    const int s = entryIndex / entriesPerSector;
    return disk.write(fatSector, tables.fat.data(), problem) &&
           disk.write(directorySector(s), tables.directory[size_t(s)].data(), problem);
}

// The bytes of a name typed for an entry, where F-BASIC can hold it: one to eight bytes of its
// character set, padded with spaces (so none may end it), no control byte, and nothing that
// BASIC's file descriptors give a meaning ("0:NAME", in quotes). The first byte may not be the
// directory's marks of a deleted or never-used entry.
bool entryName(const std::string& typed, std::string& bytes, std::string& problem)
{
    if (!storedName(typed, Charset::jisX0201, bytes, problem))
        return false;
    if (bytes.find_first_not_of(' ') == std::string::npos) {
        problem = "a name cannot be empty";
        return false;
    }
    if (bytes.size() > size_t(nameBytes)) {
        problem = "\"" + typed + "\" is " + std::to_string(bytes.size()) +
                  " bytes long: F-BASIC names hold at most 8";
        return false;
    }
    if (bytes.back() == ' ') {
        problem = "\"" + typed + "\" ends in a space: names are padded with spaces";
        return false;
    }
    if (uint8_t(bytes[0]) == unusedMark) {
        problem = "a name cannot begin with byte 0xFF, the mark of a never-used entry";
        return false;
    }
    for (const char c : bytes) {
        if (uint8_t(c) < 0x20) {
            problem = "\"" + typed + "\" holds the control byte " + hex2(uint8_t(c));
            return false;
        }
        if (c == ':' || c == '"') {
            problem = "\"" + typed + "\" holds '" + c + "', which BASIC's file names cannot hold";
            return false;
        }
    }
    return true;
}

// The live entry named `bytes` before the directory's end, but for entry `except`; -1 for none.
int entryNamed(Tables& tables, const std::string& bytes, int except)
{
    for (int i = 0; i < tables.end; ++i) {
        const uint8_t* e = tables.entry(i);
        if (i != except && e[0] != deletedMark && trimmed(e, nameBytes) == bytes.size() &&
            std::memcmp(e, bytes.data(), bytes.size()) == 0)
            return i;
    }
    return -1;
}

// The entry's fields and the bytes to store, as `put` takes them from its options or the bytes.
struct Stored {
    uint8_t type = 2;
    uint8_t ascii = 0x00;
    std::vector<uint8_t> wrapped; // a SAVEM image made here; empty: the bytes as given
};

// Text as F-BASIC saves it: no control byte but the line ends and tabs, then 0x1A, then nothing
// but the zeros that pad its last sector (as a file got from a disk has them).
bool isText(const std::vector<uint8_t>& bytes)
{
    const auto mark = std::find(bytes.begin(), bytes.end(), endMark);
    return mark != bytes.end() &&
           std::all_of(
               bytes.begin(), mark,
               [](uint8_t b) { return b >= 0x20 || b == '\r' || b == '\n' || b == '\t'; }) &&
           std::all_of(mark + 1, bytes.end(), [](uint8_t b) { return b == 0x00; });
}

std::string hex4(int64_t v)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "0x";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(v >> shift) & 15];
    return out;
}

bool storedFile(const std::vector<uint8_t>& bytes, const PutOptions& options, Stored& stored,
                std::vector<std::string>& notes, std::string& problem)
{
    const std::string& type = options.type;
    if (!type.empty() && type != "basic" && type != "data" && type != "machine") {
        problem = "\"" + type + "\" is no F-BASIC file type (basic, data, machine)";
        return false;
    }
    if (options.exec >= 0 && options.load < 0) {
        problem = "an exec address needs a load address";
        return false;
    }
    if (options.load >= 0) {
        // The bytes are a program's: the header and end record SAVEM writes are made for them.
        const int64_t exec = options.exec >= 0 ? options.exec : options.load;
        if (!type.empty() && type != "machine") {
            problem = "load and exec addresses are kept for machine files only";
            return false;
        }
        if (options.load > 0xFFFF || exec > 0xFFFF) {
            problem = "addresses are 16 bits on the FM-7";
            return false;
        }
        if (bytes.size() > machineLengthMax) {
            problem =
                "a machine file holds at most 65535 bytes, not " + std::to_string(bytes.size());
            return false;
        }
        const auto be16 = [&stored](uint32_t v) {
            stored.wrapped.push_back(uint8_t(v >> 8));
            stored.wrapped.push_back(uint8_t(v & 0xFF));
        };
        stored.wrapped.reserve(bytes.size() + machineHeaderBytes + machineTrailerBytes + 1);
        stored.wrapped.push_back(0x00);
        be16(uint32_t(bytes.size()));
        be16(uint32_t(options.load));
        stored.wrapped.insert(stored.wrapped.end(), bytes.begin(), bytes.end());
        stored.wrapped.push_back(0xFF);
        be16(0);
        be16(uint32_t(exec));
        stored.wrapped.push_back(endMark);
        stored.type = 2;
        notes.push_back("machine, with SAVEM's header and end record: load " + hex4(options.load) +
                        ", exec " + hex4(exec) + (options.exec >= 0 ? "" : " (its load address)"));
        return true;
    }
    const bool text = isText(bytes);
    if (type == "machine") {
        stored.type = 2;
        return true;
    }
    if (!type.empty()) {
        stored.type = type == "basic" ? 0 : 1;
        stored.ascii = text ? 0xFF : 0x00;
        notes.push_back(std::string(text ? "ascii" : "binary") + ", from its bytes");
        return true;
    }
    // Tokenised BASIC begins 0xFF, or 0xFE where protected; SAVEM's images begin 0x00.
    if (text) {
        stored.type = 0;
        stored.ascii = 0xFF;
        notes.push_back("basic, ascii, from its bytes");
    } else if (!bytes.empty() && (bytes[0] == 0xFF || bytes[0] == 0xFE)) {
        stored.type = 0;
        notes.push_back("basic, binary (tokenised), from its bytes");
    } else {
        stored.type = 2;
        notes.push_back("machine, from its bytes");
    }
    return true;
}

// The clusters of the chain from `first`, as far as it is this file's alone: a cluster another
// entry's chain holds, a free or a reserved one ends it, so that freeing it frees nothing else.
std::vector<int> chainToFree(Tables& tables, int first,
                             const std::array<bool, clusterCount>& others)
{
    std::vector<int> clusters;
    std::array<bool, clusterCount> seen{};
    for (int k = first; k >= 0 && k < clusterCount && !seen[size_t(k)] && !others[size_t(k)];) {
        const uint8_t v = tables.value(k);
        if (v == freeCluster || v == reserved)
            break;
        seen[size_t(k)] = true;
        clusters.push_back(k);
        k = v < clusterCount ? int(v) : -1;
    }
    return clusters;
}

// The clusters every live entry's chain reaches, but for entry `except`'s.
std::array<bool, clusterCount> clustersOfOthers(Tables& tables, int except)
{
    std::array<bool, clusterCount> held{};
    for (int i = 0; i < tables.end; ++i) {
        const uint8_t* e = tables.entry(i);
        if (i == except || e[0] == deletedMark)
            continue;
        std::array<bool, clusterCount> seen{};
        for (int k = e[firstClusterOffset]; k < clusterCount && !seen[size_t(k)];) {
            const uint8_t v = tables.value(k);
            if (v == freeCluster || v == reserved)
                break;
            seen[size_t(k)] = true;
            held[size_t(k)] = true;
            if (v >= clusterCount)
                break;
            k = v;
        }
    }
    return held;
}

// Whether `entry`, as `list` gave it, is still what the directory holds at its place.
bool stillListed(Tables& tables, const Entry& entry, std::string& problem)
{
    if (entry.index < 0 || entry.index >= tables.end || entry.raw.size() != size_t(entryBytes) ||
        std::memcmp(tables.entry(entry.index), entry.raw.data(), size_t(entryBytes)) != 0) {
        problem = "the directory no longer holds " + entry.name + " as it was listed";
        return false;
    }
    return true;
}

bool FBasic::put(Disk& target, const std::string& dir, const std::string& name,
                 const std::vector<uint8_t>& bytes, const PutOptions& options,
                 std::vector<std::string>& notes, std::string& problem) const
{
    if (!dir.empty() && dir != "/") {
        problem = "F-BASIC disks have no directories";
        return false;
    }
    std::string stored;
    if (!entryName(name, stored, problem))
        return false;
    Stored file;
    std::vector<std::string> chosen;
    if (!storedFile(bytes, options, file, chosen, problem))
        return false;
    const std::vector<uint8_t>& data = file.wrapped.empty() ? bytes : file.wrapped;

    Tables tables;
    if (!readTables(target, tables, problem))
        return false;
    if (entryNamed(tables, stored, -1) >= 0) {
        problem = "\"" + name + "\" exists";
        return false;
    }
    // The first slot free again or never used; the directory ends after the latter.
    int slot = -1;
    for (int i = 0; i < tables.end && slot < 0; ++i)
        if (tables.entry(i)[0] == deletedMark)
            slot = i;
    if (slot < 0 && tables.end < directoryEntries)
        slot = tables.end;
    if (slot < 0) {
        problem = "the directory is full: its 232 entries are in use";
        return false;
    }

    // Whole sectors, eight to a cluster, the lowest free clusters first; an empty file still
    // takes a cluster, of no sector used.
    const size_t sectors = (data.size() + sectorBytes - 1) / sectorBytes;
    const size_t needed =
        std::max<size_t>(1, (sectors + sectorsPerCluster - 1) / sectorsPerCluster);
    std::vector<int> clusters;
    for (int k = 0; k < clusterCount && clusters.size() < needed; ++k)
        if (tables.value(k) == freeCluster)
            clusters.push_back(k);
    if (clusters.size() < needed) {
        const auto free =
            std::count(tables.fat.begin() + fatFirstCluster,
                       tables.fat.begin() + fatFirstCluster + clusterCount, freeCluster);
        problem = "the disk is full: the file takes " + std::to_string(needed) +
                  (needed == 1 ? " cluster" : " clusters") + " of 2048 bytes and " +
                  std::to_string(free) + " are free";
        return false;
    }
    uint8_t sector[sectorBytes];
    for (size_t s = 0; s < sectors; ++s)
        if (!readWhole(target,
                       clusterSector(clusters[s / sectorsPerCluster], int(s % sectorsPerCluster)),
                       sector, problem)) {
            problem = "the file cannot be written: " + problem;
            return false;
        }

    // The last sector is padded with zeros, as SAVE and CLOSE leave it.
    for (size_t s = 0; s < sectors; ++s) {
        std::memset(sector, 0, sizeof sector);
        const size_t at = s * sectorBytes;
        std::memcpy(sector, data.data() + at, std::min<size_t>(sectorBytes, data.size() - at));
        if (!target.write(
                clusterSector(clusters[s / sectorsPerCluster], int(s % sectorsPerCluster)), sector,
                problem))
            return false;
    }
    for (size_t j = 0; j < clusters.size(); ++j) {
        const size_t used =
            std::min<size_t>(sectorsPerCluster, sectors - std::min(sectors, j * sectorsPerCluster));
        tables.value(clusters[j]) = j + 1 < clusters.size() ? uint8_t(clusters[j + 1])
                                    : used == 0             ? lastOfNone
                                                            : uint8_t(lastOfOne + used - 1);
    }
    // The format leaves 0xE5 here; the first file written makes it 0x00.
    tables.fat[0] = 0x00;

    uint8_t* e = tables.entry(slot);
    // Bytes 8-10 and 15-31 zeros, as in the entries F-BASIC writes itself.
    std::memset(e, 0x00, size_t(entryBytes));
    std::memset(e, ' ', size_t(nameBytes));
    std::memcpy(e, stored.data(), stored.size());
    e[typeOffset] = file.type;
    e[asciiOffset] = file.ascii;
    e[randomOffset] = 0x00; // sequential: the options have no word for random access
    e[firstClusterOffset] = uint8_t(clusters.front());
    if (!writeTables(target, tables, slot, problem))
        return false;
    notes.insert(notes.end(), chosen.begin(), chosen.end());
    return true;
}

bool FBasic::remove(Disk& target, const Entry& entry, std::string& problem) const
{
    if (entry.deleted) {
        problem = entry.name + " is deleted already";
        return false;
    }
    Tables tables;
    if (!readTables(target, tables, problem) || !stillListed(tables, entry, problem))
        return false;
    uint8_t* e = tables.entry(entry.index);
    // As KILL does: the chain's clusters free again, the entry's first byte 0x00, the rest of it
    // kept.
    for (int k : chainToFree(tables, e[firstClusterOffset], clustersOfOthers(tables, entry.index)))
        tables.value(k) = freeCluster;
    e[0] = deletedMark;
    return writeTables(target, tables, entry.index, problem);
}

bool FBasic::rename(Disk& target, const Entry& entry, const std::string& name,
                    std::string& problem) const
{
    if (entry.deleted) {
        problem = entry.name + " is deleted";
        return false;
    }
    std::string stored;
    if (!entryName(name, stored, problem))
        return false;
    Tables tables;
    if (!readTables(target, tables, problem) || !stillListed(tables, entry, problem))
        return false;
    if (entryNamed(tables, stored, entry.index) >= 0) {
        problem = "\"" + name + "\" exists";
        return false;
    }
    uint8_t* e = tables.entry(entry.index);
    std::memset(e, ' ', size_t(nameBytes));
    std::memcpy(e, stored.data(), stored.size());
    const int s = entry.index / entriesPerSector;
    return target.write(directorySector(s), tables.directory[size_t(s)].data(), problem);
}

} // namespace

std::unique_ptr<FileSystem> openFBasic(const Disk& disk)
{
    // F-BASIC's tables are on cylinders 0 and 1, in sectors of 256 bytes.
    bool tables = false;
    for (const auto& [c, h] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 1}})
        tables = tables || disk.sectorsOf(c, h, sizeCode) > 0;
    // 2D disks have 40 cylinders, a dump a few more; 2DD and 2HD disks have 77 or 80.
    constexpr int pastTwoD = 60;
    if (!tables || disk.reaches(pastTwoD))
        return nullptr;
    return std::make_unique<FBasic>(disk);
}

} // namespace d88fs

namespace d88fs {

bool formatFBasic(Disk& blank, const Shape& shape, const std::string& label, std::string& problem)
{
    if (shape.cylinders != 40 || shape.heads != 2 || shape.sectors != 16 || shape.n != sizeCode ||
        shape.fmTrack0N >= 0) {
        problem = "F-BASIC disks are 2D, 40 x 2 x 16 x 256: not " + shape.name;
        return false;
    }
    if (!label.empty()) {
        problem = "F-BASIC disks have no volume label";
        return false;
    }
    // Every sector 0xFF, as the real disks' never-written sectors are: no IPL in C0 H0 R1-2 (a
    // data disk), no DISK BASIC on C0 H1, the FAT's reserved sectors, a directory of never-used
    // entries and free data.
    uint8_t sector[sectorBytes];
    std::memset(sector, 0xFF, sizeof sector);
    for (int c = 0; c < shape.cylinders; ++c)
        for (int h = 0; h < shape.heads; ++h)
            for (int r = 1; r <= shape.sectors; ++r)
                if (!blank.write(SectorId{c, h, r, sizeCode}, sector, problem))
                    return false;
    // The FAT: 0xE5 in byte 0 until a file is written, 0xFF for the rest, every cluster free.
    sector[0] = 0xE5;
    if (!blank.write(fatSector, sector, problem))
        return false;
    std::memset(sector, 0x00, sizeof sector);
    std::memcpy(sector, "S  ", 3);
    return blank.write(idSector, sector, problem);
}

} // namespace d88fs
