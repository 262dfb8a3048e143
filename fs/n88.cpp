// N88-BASIC's disk BASIC on the PC-8801 2D and, as N88-BASIC(86), on the PC-9801 2DD and 2HD.
//
// One system track holds everything the system keeps: the directory in its first sectors, the ID
// sector after them, and three copies of the FAT in the last three sectors. The FAT gives one byte
// to each cluster (8 sectors on the 2D disk, a whole track on the others): 0xFF free, 0xFE
// reserved, a value below the cluster count the next cluster, 0xC0 + n the last cluster, of which
// n sectors are used. The system counts sectors, never bytes, so a file is its sectors, whole.
// The copies are written alike; chains follow the first copy, and where they disagree the check
// says so.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "fs/systems.h"

namespace d88fs {

namespace {

struct Layout {
    const char* description;
    int sectors; // per track, of 256 bytes (N 1)
    int systemC, systemH;
    int directorySectors; // R 1 to this; the ID sector follows, then the three FAT copies
    int clusterSectors;
    int clusters;
    bool fmTrack0; // cylinder 0 head 0 holds 128-byte FM sectors, no cluster's
};

const Layout pc88_2d{"N88-BASIC, PC-8801 2D (40 x 2 x 16 x 256)", 16, 18, 1, 12, 8, 160, false};
const Layout pc98_2dd{
    "N88-BASIC(86), PC-9801 2DD (80 x 2 x 16 x 256)", 16, 40, 0, 12, 16, 160, false};
const Layout pc98_2hd{"N88-BASIC(86), PC-9801 2HD (77 x 2 x 26 x 256, C0 H0 FM 26 x 128)",
                      26,
                      35,
                      0,
                      22,
                      26,
                      154,
                      true};

constexpr int sectorBytes = 256;
constexpr int sizeCode = 1;
constexpr int entryBytes = 16;
constexpr int entriesPerSector = sectorBytes / entryBytes;
constexpr int fatCopies = 3;

constexpr uint8_t freeCluster = 0xFF;
constexpr uint8_t reservedCluster = 0xFE;
constexpr uint8_t lastCluster = 0xC0; // + the sectors used
constexpr uint8_t endOfDirectory = 0xFF;
constexpr uint8_t deletedEntry = 0x00;

constexpr int nameOffset = 0, nameBytes = 6, extOffset = 6, extBytes = 3;
constexpr int attributeOffset = 9, firstClusterOffset = 10;

constexpr uint8_t machineFile = 0x01;
constexpr uint8_t readOnly = 0x10;
constexpr uint8_t protectedFile = 0x20; // saved with the P option: its bytes are scrambled
constexpr uint8_t verifyFile = 0x40;    // read after write
constexpr uint8_t binaryFile = 0x80;    // tokenised BASIC
constexpr uint8_t reservedBits = 0x0E;

// Tables of findings of one kind stop here, with a line saying how many more there are.
constexpr int findingsListed = 8;

std::string hex2(unsigned v)
{
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[(v >> 4) & 15] + digits[v & 15];
}

// What went wrong reading a sector of the system track, or "" where nothing did.
std::string trouble(const SectorRead& got)
{
    switch (got.state) {
    case SectorState::found:
        return "";
    case SectorState::missing:
        return "not found";
    case SectorState::short_:
        return "holds " + std::to_string(got.bytes) + " of its 256 bytes";
    case SectorState::damaged:
        return got.status != 0 ? "was read with error status " + hex2(got.status)
                               : "has deleted data, mark " + hex2(got.deletedMark);
    }
    return "";
}

bool plausibleNameByte(uint8_t b)
{
    return (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF);
}

// A name as a user types it, as the bytes it stands for: escapes (%XX) as their byte, half-width
// katakana as JIS X 0201; false where it holds a character the disk's set has not.
bool typedBytes(const std::string& typed, std::string& bytes)
{
    auto hexValue = [](char ch) {
        if (ch >= '0' && ch <= '9')
            return ch - '0';
        if (ch >= 'A' && ch <= 'F')
            return ch - 'A' + 10;
        if (ch >= 'a' && ch <= 'f')
            return ch - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < typed.size();) {
        const uint8_t b = uint8_t(typed[i]);
        if (b == '%' && i + 2 < typed.size() && hexValue(typed[i + 1]) >= 0 &&
            hexValue(typed[i + 2]) >= 0) {
            bytes += char(hexValue(typed[i + 1]) * 16 + hexValue(typed[i + 2]));
            i += 3;
        } else if (b < 0x80) {
            bytes += char(b);
            ++i;
        } else if (b == 0xEF && i + 2 < typed.size()) {
            // U+FF61 to U+FF9F: EF BD A1-BF and EF BE 80-9F.
            const uint8_t b1 = uint8_t(typed[i + 1]), b2 = uint8_t(typed[i + 2]);
            if (b1 == 0xBD && b2 >= 0xA1 && b2 <= 0xBF)
                bytes += char(b2);
            else if (b1 == 0xBE && b2 >= 0x80 && b2 <= 0x9F)
                bytes += char(b2 + 0x40);
            else
                return false;
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

// The name fields (6 + 3 bytes, padded with spaces) that hold `typed`, split as the machine splits
// a name: at its "." or, without one, after the sixth letter. `split` says a name without a "."
// ran on into the extension. False with `problem` set where the fields cannot hold the name.
bool nameFields(const std::string& typed, std::string& fields, bool& split, std::string& problem)
{
    std::string bytes;
    if (!storedName(typed, Charset::jisX0201, bytes, problem))
        return false;
    if (bytes.empty()) {
        problem = "is an empty name";
        return false;
    }
    split = false;
    std::string name, ext;
    const size_t dot = bytes.find('.');
    if (dot == std::string::npos) {
        name = bytes.substr(0, std::min(bytes.size(), size_t(nameBytes)));
        if (bytes.size() > size_t(nameBytes)) {
            ext = bytes.substr(nameBytes);
            split = true;
        }
    } else {
        name = bytes.substr(0, dot);
        ext = bytes.substr(dot + 1);
        if (ext.find('.') != std::string::npos) {
            problem = "holds more than one '.'";
            return false;
        }
    }
    if (name.empty()) {
        problem = "has no name before its extension";
        return false;
    }
    if (name.size() > size_t(nameBytes) || ext.size() > size_t(extBytes)) {
        problem = "is too long: N88-BASIC names are up to 6 letters and a 3-letter extension";
        return false;
    }
    // Spaces pad the fields, so a name cannot end with one; the BASIC's own commands cannot
    // take a '"' (it ends the name's string) or a ':' (it follows the drive number).
    if (name.back() == ' ' || (!ext.empty() && ext.back() == ' ')) {
        problem = "ends with a space, which N88-BASIC takes for padding";
        return false;
    }
    for (const char ch : bytes) {
        const uint8_t b = uint8_t(ch);
        if (!plausibleNameByte(b) || b == '"' || b == ':') {
            problem = "holds the byte " + hex2(b) + ", which N88-BASIC names cannot hold";
            return false;
        }
    }
    name.resize(nameBytes, ' ');
    ext.resize(extBytes, ' ');
    fields = name + ext;
    return true;
}

// The name fields as a listing shows them.
std::string shownFields(const std::string& fields)
{
    const auto* p = reinterpret_cast<const uint8_t*>(fields.data());
    std::string shown = showName(p, trimmed(p, nameBytes), Charset::jisX0201);
    const size_t ext = trimmed(p + nameBytes, extBytes);
    if (ext > 0)
        shown += "." + showName(p + nameBytes, ext, Charset::jisX0201);
    return shown;
}

// Whether `bytes` read as an ASCII file: text, then at most its 0x1A end mark and the zeros the
// last sector is padded with. Bytes from 0x80 are text too: graphic characters, katakana, kanji.
bool looksLikeText(const std::vector<uint8_t>& bytes)
{
    const auto mark = std::find(bytes.begin(), bytes.end(), uint8_t(0x1A));
    for (auto it = bytes.begin(); it != mark; ++it)
        if ((*it < 0x20 && *it != '\t' && *it != '\n' && *it != '\r') || *it == 0x7F)
            return false;
    return std::all_of(mark, bytes.end(), [](uint8_t b) { return b == 0x1A || b == 0x00; });
}

// Whether the file ends as N88-BASIC ends its own: 0x1A, then zeros alone.
bool endsWithMark(const std::vector<uint8_t>& bytes)
{
    auto end = bytes.end();
    while (end != bytes.begin() && *(end - 1) == 0x00)
        --end;
    return end != bytes.begin() && *(end - 1) == 0x1A;
}

class N88 : public FileSystem {
public:
    N88(const Disk& disk, const Layout& layout);

    const char* name() const override { return "n88"; }
    std::string description() const override { return L.description; }
    int score() const override { return score_; }
    std::string evidence() const override { return evidence_; }
    Charset charset() const override { return Charset::jisX0201; }
    bool list(const std::string& path, std::vector<Entry>& entries,
              std::string& problem) const override;
    Chain chainOf(const Entry& entry, std::vector<Finding>& findings) const override;
    bool matches(const Entry& entry, const std::string& asked) const override;
    Space space() const override;
    void check(std::vector<Finding>& findings) const override;
    bool put(Disk& disk, const std::string& dir, const std::string& name,
             const std::vector<uint8_t>& bytes, const PutOptions& options,
             std::vector<std::string>& notes, std::string& problem) const override;
    bool remove(Disk& disk, const Entry& entry, std::string& problem) const override;
    bool rename(Disk& disk, const Entry& entry, const std::string& name,
                std::string& problem) const override;

private:
    struct Walk {
        std::vector<SectorId> sectors;
        std::vector<int> clusters;
        bool clean = true;
    };

    SectorId systemSector(int r) const { return {L.systemC, L.systemH, r, sizeCode}; }
    int slotOfCluster(int k) const { return k / (L.sectors / L.clusterSectors); }
    bool isSystem(int k) const
    {
        const int slot = slotOfCluster(k);
        return slot == Disk::slotOf(L.systemC, L.systemH) || (L.fmTrack0 && slot == 0);
    }
    bool validValue(uint8_t v) const
    {
        return v < L.clusters || v == freeCluster || v == reservedCluster ||
               (v > lastCluster && v <= lastCluster + L.clusterSectors);
    }
    void addSectors(int k, int count, std::vector<SectorId>& out) const;
    // Follows the chain from `first` for the entry at directory slot `self` (-1: a deleted
    // one, which owns nothing); problems go to `findings` where given.
    Walk walk(int first, int self, const std::string& who, std::vector<Finding>* findings) const;
    const std::string& nameAt(int index) const;
    void readSystemTrack(const Disk& disk);
    void readDirectory();
    void judge();

    // Writing.
    bool systemTrackWhole(std::string& problem) const;
    // The live entry other than `self` whose name fields hold `fields`, or -1.
    int liveEntryNamed(const std::string& fields, int self) const;
    // The listed entry `entry` stands for, as the directory still holds it; false where it is not.
    bool sameEntry(const Entry& entry, std::string& problem) const;
    // Clusters in the order the machine takes them.
    std::vector<int> allocationOrder() const;
    bool clusterWhole(const Disk& disk, int k) const;
    // Writes `table` (the clusters' bytes) over every FAT copy, each copy's bytes past the last
    // cluster left as they are.
    bool writeFats(Disk& disk, const std::array<uint8_t, sectorBytes>& table,
                   std::string& problem) const;
    // Writes the directory's sectors that `changed` holds otherwise than the disk.
    bool writeDirectory(Disk& disk, const std::vector<std::array<uint8_t, sectorBytes>>& changed,
                        std::string& problem) const;

    const Layout& L;
    std::array<std::array<uint8_t, sectorBytes>, fatCopies> fats{};
    std::array<SectorRead, fatCopies> fatRead{};
    int fatUsed = 0; // the copy chains follow: the first the disk holds
    std::vector<std::array<uint8_t, sectorBytes>> directory;
    std::vector<SectorRead> directoryRead;
    SectorRead idRead;
    int systemIdsFound = 0;
    std::vector<Entry> entries_;
    std::vector<int> owner; // the directory slot whose chain holds each cluster, -1 for none
    int score_ = 0;
    std::string evidence_;
};

N88::N88(const Disk& disk, const Layout& layout) : L(layout)
{
    readSystemTrack(disk);
    readDirectory();
    judge();
}

void N88::readSystemTrack(const Disk& disk)
{
    for (int r = 1; r <= L.sectors; ++r)
        if (disk.has(systemSector(r)))
            ++systemIdsFound;
    directory.resize(size_t(L.directorySectors));
    directoryRead.resize(size_t(L.directorySectors));
    for (int i = 0; i < L.directorySectors; ++i)
        directoryRead[size_t(i)] = disk.read(systemSector(i + 1), directory[size_t(i)].data());
    std::array<uint8_t, sectorBytes> scratch{};
    idRead = disk.read(systemSector(L.directorySectors + 1), scratch.data());
    fatUsed = -1;
    for (int copy = 0; copy < fatCopies; ++copy) {
        const int r = L.sectors - fatCopies + 1 + copy;
        fatRead[size_t(copy)] = disk.read(systemSector(r), fats[size_t(copy)].data());
        if (fatUsed < 0 && fatRead[size_t(copy)].state != SectorState::missing)
            fatUsed = copy;
    }
    if (fatUsed < 0) {
        // No copy at all: every cluster reads as free, so no chain is made up.
        fatUsed = 0;
        fats[0].fill(freeCluster);
    }
}

void N88::readDirectory()
{
    for (int s = 0; s < L.directorySectors; ++s) {
        if (directoryRead[size_t(s)].state == SectorState::missing)
            continue; // zeros would read as deleted entries that were never there
        const uint8_t* sector = directory[size_t(s)].data();
        bool ended = false;
        for (int i = 0; i < entriesPerSector; ++i) {
            const uint8_t* p = sector + i * entryBytes;
            if (p[0] == endOfDirectory) {
                ended = true;
                break;
            }
            Entry e;
            const size_t nameLength = trimmed(p + nameOffset, nameBytes);
            const size_t extLength = trimmed(p + extOffset, extBytes);
            e.name = showName(p + nameOffset, nameLength, Charset::jisX0201);
            e.stored.assign(reinterpret_cast<const char*>(p + nameOffset), nameLength);
            if (extLength > 0) {
                e.name += "." + showName(p + extOffset, extLength, Charset::jisX0201);
                e.stored +=
                    "." + std::string(reinterpret_cast<const char*>(p + extOffset), extLength);
            }
            const uint8_t attributes = p[attributeOffset];
            e.type = (attributes & machineFile)  ? "machine"
                     : (attributes & binaryFile) ? "basic"
                                                 : "ascii";
            if (attributes & readOnly)
                e.attributes += 'R';
            if (attributes & protectedFile)
                e.attributes += 'P';
            if (attributes & verifyFile)
                e.attributes += 'V';
            e.sizeInSectors = true;
            e.deleted = p[0] == deletedEntry;
            e.index = s * entriesPerSector + i;
            e.first = p[firstClusterOffset];
            e.raw.assign(p, p + entryBytes);
            entries_.push_back(std::move(e));
        }
        if (ended)
            break;
    }
    // Each cluster belongs to the first live entry whose chain reaches it; a later chain that
    // runs into it is cross-linked.
    owner.assign(size_t(L.clusters), -1);
    for (Entry& e : entries_) {
        if (e.deleted)
            continue;
        const Walk w = walk(int(e.first), e.index, e.name, nullptr);
        for (int k : w.clusters)
            owner[size_t(k)] = e.index;
        e.size = int64_t(w.sectors.size());
    }
    for (Entry& e : entries_)
        if (e.deleted) {
            std::vector<Finding> ignored;
            e.size = int64_t(chainOf(e, ignored).sectors.size());
        }
}

void N88::addSectors(int k, int count, std::vector<SectorId>& out) const
{
    const int perTrack = L.sectors / L.clusterSectors;
    const int slot = k / perTrack;
    const int r0 = 1 + (k % perTrack) * L.clusterSectors;
    for (int i = 0; i < count; ++i)
        out.push_back({slot / 2, slot % 2, r0 + i, sizeCode});
}

const std::string& N88::nameAt(int index) const
{
    static const std::string none;
    for (const Entry& e : entries_)
        if (e.index == index)
            return e.name;
    return none;
}

N88::Walk N88::walk(int first, int self, const std::string& who,
                    std::vector<Finding>* findings) const
{
    Walk w;
    auto report = [&](const std::string& problem) {
        w.clean = false;
        if (findings)
            findings->push_back({who, problem});
    };
    const std::string disk = "the disk's " + std::to_string(L.clusters);
    if (first < 0 || first >= L.clusters) {
        report("first cluster " + std::to_string(first) + " is past " + disk);
        return w;
    }
    const uint8_t* fat = fats[size_t(fatUsed)].data();
    std::vector<bool> seen(size_t(L.clusters), false);
    int k = first;
    // Each turn takes a cluster not seen before, so the walk ends within the cluster count.
    for (bool atFirst = true;; atFirst = false) {
        const std::string at = std::to_string(k);
        if (seen[size_t(k)]) {
            report("chain loops back to cluster " + at);
            break;
        }
        if (isSystem(k)) {
            report(atFirst ? "first cluster " + at + " is the system's"
                           : "chain runs into the system's cluster " + at);
            break;
        }
        if (owner[size_t(k)] >= 0 && owner[size_t(k)] != self) {
            report("chain runs into cluster " + at + " of " + nameAt(owner[size_t(k)]));
            break;
        }
        const uint8_t v = fat[k];
        if (v == freeCluster || v == reservedCluster) {
            const char* what = v == freeCluster ? "free" : "reserved";
            report(atFirst ? "first cluster " + at + " is " + what
                           : std::string("chain runs into ") + what + " cluster " + at);
            break;
        }
        seen[size_t(k)] = true;
        w.clusters.push_back(k);
        if (v < L.clusters) {
            addSectors(k, L.clusterSectors, w.sectors);
            k = v;
            continue;
        }
        if (v > lastCluster && v <= lastCluster + L.clusterSectors) {
            addSectors(k, v - lastCluster, w.sectors);
            break;
        }
        // The cluster is the file's, but where the chain goes on is not known: all of it is given.
        addSectors(k, L.clusterSectors, w.sectors);
        if (v < lastCluster)
            report("cluster " + at + " leads to cluster " + std::to_string(v) + ", past " + disk);
        else
            report("cluster " + at + " ends the chain with " + hex2(v) + ", not 1 to " +
                   std::to_string(L.clusterSectors) + " sectors");
        break;
    }
    return w;
}

void N88::judge()
{
    const uint8_t* fat = fats[size_t(fatUsed)].data();
    int points = 20 * systemIdsFound / L.sectors;

    std::vector<int> found;
    for (int copy = 0; copy < fatCopies; ++copy)
        if (fatRead[size_t(copy)].state != SectorState::missing)
            found.push_back(copy);
    bool agree = found.size() >= 2;
    for (int copy : found)
        agree = agree && std::equal(fats[size_t(copy)].begin(),
                                    fats[size_t(copy)].begin() + L.clusters, fat);
    if (agree)
        points += found.size() == size_t(fatCopies) ? 20 : 10;

    bool reserved = true;
    int invalid = 0;
    for (int k = 0; k < L.clusters; ++k) {
        if (isSystem(k) && slotOfCluster(k) != 0 && fat[k] != reservedCluster)
            reserved = false;
        if (!validValue(fat[k]))
            ++invalid;
    }
    if (reserved)
        points += 20;
    points += std::max(0, 20 - 4 * invalid);

    int examined = 0, plausible = 0, live = 0;
    for (const Entry& e : entries_) {
        ++examined;
        const uint8_t* p = e.raw.data();
        bool ok = (p[attributeOffset] & reservedBits) == 0;
        for (int i = e.deleted ? 1 : 0; i < nameBytes + extBytes; ++i)
            ok = ok && plausibleNameByte(p[i]);
        if (!e.deleted) {
            ++live;
            const int k = p[firstClusterOffset];
            ok = ok && k < L.clusters && !isSystem(k) && fat[k] != freeCluster &&
                 fat[k] != reservedCluster;
        }
        if (ok)
            ++plausible;
    }
    const bool directoryRead_ =
        std::any_of(directoryRead.begin(), directoryRead.end(),
                    [](const SectorRead& r) { return r.state != SectorState::missing; });
    if (directoryRead_)
        points += examined == 0 ? 20 : 20 * plausible / examined;

    // Without the system track reserved in its own FAT, nothing else here says N88-BASIC: a
    // track of text or of zeros makes a table of valid values and equal copies too.
    score_ = reserved ? points : std::min(points, 30);

    std::vector<std::string> words;
    if (systemIdsFound < L.sectors)
        words.push_back("system track " + std::to_string(systemIdsFound) + " of " +
                        std::to_string(L.sectors) + " sectors");
    words.push_back(
        agree ? (found.size() == size_t(fatCopies) ? "FAT copies agree" : "two FAT copies agree")
              : "FAT copies differ");
    words.push_back(reserved ? "system track reserved" : "system track not reserved");
    auto count = [](int n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    if (invalid > 0)
        words.push_back(count(invalid, "invalid FAT value", "invalid FAT values"));
    words.push_back(count(live, "file", "files"));
    if (plausible < examined)
        words.push_back(count(examined - plausible, "implausible entry", "implausible entries"));
    for (const std::string& w : words)
        evidence_ += (evidence_.empty() ? "" : ", ") + w;
}

bool N88::list(const std::string& path, std::vector<Entry>& entries, std::string& problem) const
{
    if (!path.empty() && path != "/") {
        problem = "N88-BASIC disks have no directories but the one";
        return false;
    }
    entries = entries_;
    return true;
}

Chain N88::chainOf(const Entry& entry, std::vector<Finding>& findings) const
{
    Chain chain;
    if (entry.deleted) {
        // Deleting frees the chain; what is still whole, and no live file's, is given.
        Walk w = walk(int(entry.first), -1, entry.name, nullptr);
        if (w.clean)
            chain.sectors = std::move(w.sectors);
        return chain;
    }
    chain.sectors = walk(int(entry.first), entry.index, entry.name, &findings).sectors;
    return chain;
}

bool N88::matches(const Entry& entry, const std::string& asked) const
{
    if (asked == entry.name)
        return true;
    if (entry.raw.size() != size_t(entryBytes))
        return false;
    std::string bytes;
    if (!typedBytes(asked, bytes))
        return false;
    // The machine splits a typed name at its "." into 6 + 3; a longer name without one runs on
    // into the extension, as "BUNSETSU" is stored BUNSET.SU.
    std::string name, ext;
    const size_t dot = bytes.find('.');
    if (dot == std::string::npos) {
        name = bytes.substr(0, std::min(bytes.size(), size_t(nameBytes)));
        ext = bytes.size() > size_t(nameBytes) ? bytes.substr(nameBytes) : "";
    } else {
        name = bytes.substr(0, dot);
        ext = bytes.substr(dot + 1);
    }
    if (name.size() > size_t(nameBytes) || ext.size() > size_t(extBytes))
        return false;
    name.resize(nameBytes, ' ');
    ext.resize(extBytes, ' ');
    const std::string stored(reinterpret_cast<const char*>(entry.raw.data()),
                             size_t(nameBytes + extBytes));
    return stored == name + ext;
}

Space N88::space() const
{
    Space s;
    const uint8_t* fat = fats[size_t(fatUsed)].data();
    for (int k = 0; k < L.clusters; ++k)
        if (fat[k] == freeCluster && !isSystem(k))
            ++s.freeUnits;
    s.unitBytes = int64_t(L.clusterSectors) * sectorBytes;
    s.freeBytes = s.freeUnits * s.unitBytes;
    return s;
}

void N88::check(std::vector<Finding>& findings) const
{
    for (int i = 0; i < L.directorySectors; ++i) {
        const std::string t = trouble(directoryRead[size_t(i)]);
        if (!t.empty())
            findings.push_back(
                {"directory", "sector " + describe(systemSector(i + 1)) + " " + t +
                                  (directoryRead[size_t(i)].state == SectorState::missing
                                       ? ": its entries are not read"
                                       : "")});
    }
    if (!trouble(idRead).empty())
        findings.push_back({"directory", "the ID sector " +
                                             describe(systemSector(L.directorySectors + 1)) + " " +
                                             trouble(idRead)});

    const uint8_t* fat = fats[size_t(fatUsed)].data();
    for (int copy = 0; copy < fatCopies; ++copy) {
        const std::string copyName = "FAT copy " + std::to_string(copy + 1);
        const SectorId id = systemSector(L.sectors - fatCopies + 1 + copy);
        const std::string t = trouble(fatRead[size_t(copy)]);
        if (!t.empty())
            findings.push_back({"FAT", copyName + " (" + describe(id) + ") " + t});
        if (copy == fatUsed || fatRead[size_t(copy)].state == SectorState::missing)
            continue;
        int differ = 0, firstAt = -1;
        for (int k = 0; k < L.clusters; ++k)
            if (fats[size_t(copy)][size_t(k)] != fat[k]) {
                if (differ++ == 0)
                    firstAt = k;
            }
        if (differ == 0)
            continue;
        const std::string pair = "FAT copies " + std::to_string(fatUsed + 1) + " and " +
                                 std::to_string(copy + 1) + " differ at ";
        const std::string where = std::to_string(firstAt) + " (" + hex2(fat[firstAt]) + ", " +
                                  hex2(fats[size_t(copy)][size_t(firstAt)]) + ")";
        findings.push_back(
            {"FAT", differ == 1 ? pair + "cluster " + where
                                : pair + std::to_string(differ) + " clusters, the first " + where});
    }

    int invalid = 0;
    for (int k = 0; k < L.clusters; ++k) {
        const uint8_t v = fat[k];
        const std::string at = "cluster " + std::to_string(k);
        if (isSystem(k) && v != reservedCluster) {
            findings.push_back(
                {"FAT", at + (slotOfCluster(k) == 0 ? ", the FM track," : ", the system track's,") +
                            " is not reserved (" + hex2(v) + ")"});
            continue;
        }
        if (validValue(v))
            continue;
        if (invalid++ >= findingsListed)
            continue;
        findings.push_back(
            {"FAT",
             at + " holds " + hex2(v) +
                 (v < lastCluster ? ", past the disk's " + std::to_string(L.clusters) + " clusters"
                                  : ", not 1 to " + std::to_string(L.clusterSectors) +
                                        " sectors of a last cluster")});
    }
    if (invalid > findingsListed)
        findings.push_back({"FAT", "and " + std::to_string(invalid - findingsListed) +
                                       " more clusters hold invalid values"});

    for (const Entry& e : entries_) {
        if (e.deleted)
            continue;
        const uint8_t attributes = e.raw[attributeOffset];
        if (attributes & reservedBits)
            findings.push_back({e.name, "attributes " + hex2(attributes) + " set reserved bits " +
                                            hex2(attributes & reservedBits)});
        walk(int(e.first), e.index, e.name, &findings);
    }

    int lost = 0, firstLost = -1;
    for (int k = 0; k < L.clusters; ++k) {
        const uint8_t v = fat[k];
        const bool inUse =
            v < L.clusters || (v > lastCluster && v <= lastCluster + L.clusterSectors);
        if (inUse && !isSystem(k) && owner[size_t(k)] < 0 && lost++ == 0)
            firstLost = k;
    }
    if (lost == 1)
        findings.push_back(
            {"FAT", "cluster " + std::to_string(firstLost) + " is in use but in no file's chain"});
    else if (lost > 1)
        findings.push_back({"FAT", std::to_string(lost) +
                                       " clusters are in use but in no file's chain, the first " +
                                       std::to_string(firstLost)});
}

bool N88::systemTrackWhole(std::string& problem) const
{
    auto whole = [&](const SectorRead& got, int r) {
        if (got.state == SectorState::found)
            return true;
        problem = "the system track's sector " + describe(systemSector(r)) + " " + trouble(got) +
                  ": the disk is not written";
        return false;
    };
    for (int i = 0; i < L.directorySectors; ++i)
        if (!whole(directoryRead[size_t(i)], i + 1))
            return false;
    for (int copy = 0; copy < fatCopies; ++copy)
        if (!whole(fatRead[size_t(copy)], L.sectors - fatCopies + 1 + copy))
            return false;
    return true;
}

int N88::liveEntryNamed(const std::string& fields, int self) const
{
    for (const Entry& e : entries_)
        if (!e.deleted && e.index != self &&
            std::equal(fields.begin(), fields.end(), e.raw.begin(),
                       [](char a, uint8_t b) { return uint8_t(a) == b; }))
            return e.index;
    return -1;
}

bool N88::sameEntry(const Entry& entry, std::string& problem) const
{
    for (const Entry& e : entries_)
        if (e.index == entry.index && e.raw == entry.raw) {
            if (e.deleted) {
                problem = "is deleted";
                return false;
            }
            return true;
        }
    problem = "is not in the directory as it was listed";
    return false;
}

std::vector<int> N88::allocationOrder() const
{
    // Outwards from the system track one track at a time, the track below before the one above,
    // each track's clusters in order.
    const int perTrack = L.sectors / L.clusterSectors;
    const int slots = L.clusters / perTrack;
    const int system = Disk::slotOf(L.systemC, L.systemH);
    std::vector<int> order;
    for (int d = 1; d < slots; ++d)
        for (const int slot : {system - d, system + d})
            if (slot >= 0 && slot < slots)
                for (int i = 0; i < perTrack; ++i)
                    order.push_back(slot * perTrack + i);
    return order;
}

bool N88::clusterWhole(const Disk& disk, int k) const
{
    std::vector<SectorId> ids;
    addSectors(k, L.clusterSectors, ids);
    std::array<uint8_t, sectorBytes> scratch{};
    return std::all_of(ids.begin(), ids.end(), [&](const SectorId& id) {
        return disk.read(id, scratch.data()).state == SectorState::found;
    });
}

bool N88::writeFats(Disk& disk, const std::array<uint8_t, sectorBytes>& table,
                    std::string& problem) const
{
    for (int copy = 0; copy < fatCopies; ++copy) {
        std::array<uint8_t, sectorBytes> sector = fats[size_t(copy)];
        std::copy(table.begin(), table.begin() + L.clusters, sector.begin());
        if (!disk.write(systemSector(L.sectors - fatCopies + 1 + copy), sector.data(), problem))
            return false;
    }
    return true;
}

bool N88::writeDirectory(Disk& disk, const std::vector<std::array<uint8_t, sectorBytes>>& changed,
                         std::string& problem) const
{
    for (int i = 0; i < L.directorySectors; ++i)
        if (changed[size_t(i)] != directory[size_t(i)] &&
            !disk.write(systemSector(i + 1), changed[size_t(i)].data(), problem))
            return false;
    return true;
}

bool N88::put(Disk& disk, const std::string& dir, const std::string& name,
              const std::vector<uint8_t>& bytes, const PutOptions& options,
              std::vector<std::string>& notes, std::string& problem) const
{
    if (!dir.empty() && dir != "/") {
        problem = "N88-BASIC disks have no directories but the one";
        return false;
    }
    std::string fields;
    bool split = false;
    if (!nameFields(name, fields, split, problem))
        return false;
    if (liveEntryNamed(fields, -1) >= 0) {
        problem = "exists";
        return false;
    }
    if (options.load >= 0 || options.exec >= 0) {
        problem = "N88-BASIC keeps no addresses in its directory: a machine file's own first "
                  "bytes hold them";
        return false;
    }
    uint8_t attributes = 0;
    std::string type = options.type;
    if (type.empty()) {
        type = looksLikeText(bytes) ? "ascii" : "basic";
        notes.push_back(type == "ascii" ? "ascii, from its bytes"
                                        : "basic, from its bytes (not text); a BSAVE file is "
                                          "--type machine");
    }
    if (type == "basic")
        attributes = binaryFile;
    else if (type == "machine")
        attributes = machineFile;
    else if (type != "ascii") {
        problem = "is not of an N88-BASIC type: ascii, basic or machine, not '" + type + "'";
        return false;
    }
    if (split)
        notes.push_back("stored as " + shownFields(fields) +
                        ", split 6 + 3 as N88-BASIC splits a name without a '.'");
    if (bytes.empty())
        notes.push_back("an empty file takes one sector, of zeros: N88-BASIC counts sectors");
    else if (!endsWithMark(bytes))
        notes.push_back("stored as given, without the 0x1A N88-BASIC ends its own files with");

    if (!systemTrackWhole(problem))
        return false;

    // The entry: the first deleted one, or the first unused one, which ends the directory.
    const int slots = L.directorySectors * entriesPerSector;
    int slot = -1;
    for (int i = 0; i < slots && slot < 0; ++i) {
        const uint8_t first =
            directory[size_t(i / entriesPerSector)][size_t(i % entriesPerSector * entryBytes)];
        if (first == deletedEntry || first == endOfDirectory)
            slot = i;
        if (first == endOfDirectory)
            break;
    }
    if (slot < 0) {
        problem = "the directory is full (" + std::to_string(slots) + " entries)";
        return false;
    }

    const int64_t sectors =
        std::max<int64_t>(1, (int64_t(bytes.size()) + sectorBytes - 1) / sectorBytes);
    const int64_t needed = (sectors + L.clusterSectors - 1) / L.clusterSectors;
    const uint8_t* fat = fats[size_t(fatUsed)].data();
    std::vector<int> chain;
    int64_t available = 0;
    // A cluster whose sectors cannot all be read whole is passed over: the file would not
    // read back.
    for (const int k : allocationOrder())
        if (fat[k] == freeCluster && !isSystem(k) && clusterWhole(disk, k)) {
            ++available;
            if (int64_t(chain.size()) < needed)
                chain.push_back(k);
        }
    if (int64_t(chain.size()) < needed) {
        problem = "the disk is full: the file needs " + std::to_string(needed) +
                  (needed == 1 ? " cluster of " : " clusters of ") +
                  std::to_string(L.clusterSectors * sectorBytes) + " bytes, " +
                  std::to_string(available) + " are free";
        return false;
    }

    // The data, each sector padded with zeros, then the table, then the entry.
    std::array<uint8_t, sectorBytes> table = fats[size_t(fatUsed)];
    int64_t written = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
        const int count = int(std::min<int64_t>(L.clusterSectors, sectors - written));
        std::vector<SectorId> ids;
        addSectors(chain[i], count, ids);
        for (const SectorId& id : ids) {
            std::array<uint8_t, sectorBytes> sector{};
            const size_t from = size_t(written) * sectorBytes;
            if (from < bytes.size())
                std::copy_n(bytes.begin() + long(from),
                            std::min(bytes.size() - from, size_t(sectorBytes)), sector.begin());
            if (!disk.write(id, sector.data(), problem))
                return false;
            ++written;
        }
        table[size_t(chain[i])] =
            i + 1 < chain.size() ? uint8_t(chain[i + 1]) : uint8_t(lastCluster + count);
    }
    if (!writeFats(disk, table, problem))
        return false;

    std::vector<std::array<uint8_t, sectorBytes>> changed = directory;
    uint8_t* entry =
        changed[size_t(slot / entriesPerSector)].data() + slot % entriesPerSector * entryBytes;
    const bool wasEnd = entry[0] == endOfDirectory;
    std::copy(fields.begin(), fields.end(), entry);
    entry[attributeOffset] = attributes;
    entry[firstClusterOffset] = uint8_t(chain[0]);
    std::fill(entry + firstClusterOffset + 1, entry + entryBytes, uint8_t(0xFF));
    // Past the end the directory may hold anything: the next entry ends it again.
    if (wasEnd && slot + 1 < slots)
        changed[size_t((slot + 1) / entriesPerSector)]
               [size_t((slot + 1) % entriesPerSector * entryBytes)] = endOfDirectory;
    return writeDirectory(disk, changed, problem);
}

bool N88::remove(Disk& disk, const Entry& entry, std::string& problem) const
{
    if (!sameEntry(entry, problem) || !systemTrackWhole(problem))
        return false;
    // The clusters the entry's chain owns; a chain that runs into another file's stops there.
    std::array<uint8_t, sectorBytes> table = fats[size_t(fatUsed)];
    for (const int k : walk(int(entry.first), entry.index, entry.name, nullptr).clusters)
        table[size_t(k)] = freeCluster;
    if (!writeFats(disk, table, problem))
        return false;
    std::vector<std::array<uint8_t, sectorBytes>> changed = directory;
    changed[size_t(entry.index / entriesPerSector)]
           [size_t(entry.index % entriesPerSector * entryBytes)] = deletedEntry;
    return writeDirectory(disk, changed, problem);
}

bool N88::rename(Disk& disk, const Entry& entry, const std::string& name,
                 std::string& problem) const
{
    std::string fields;
    bool split = false;
    if (!sameEntry(entry, problem) || !nameFields(name, fields, split, problem))
        return false;
    if (liveEntryNamed(fields, entry.index) >= 0) {
        problem = "exists";
        return false;
    }
    if (!systemTrackWhole(problem))
        return false;
    std::vector<std::array<uint8_t, sectorBytes>> changed = directory;
    std::copy(fields.begin(), fields.end(),
              changed[size_t(entry.index / entriesPerSector)].begin() +
                  entry.index % entriesPerSector * entryBytes);
    return writeDirectory(disk, changed, problem);
}

// Whether the system track of `layout` is on the disk: the track holds 256-byte sectors numbered
// within the layout's count, nearly all of them (a few may be lost to damage).
bool fits(const Disk& disk, const Layout& layout)
{
    for (const d88::Record& record : disk.track(layout.systemC, layout.systemH))
        if (record.c == layout.systemC && record.h == layout.systemH && record.n == sizeCode &&
            (record.r < 1 || record.r > layout.sectors))
            return false;
    return disk.sectorsOf(layout.systemC, layout.systemH, sizeCode) >= layout.sectors - 3;
}

} // namespace

std::unique_ptr<FileSystem> openN88(const Disk& disk)
{
    std::unique_ptr<N88> best;
    for (const Layout* layout : {&pc98_2dd, &pc88_2d, &pc98_2hd}) {
        if (!fits(disk, *layout))
            continue;
        auto fs = std::make_unique<N88>(disk, *layout);
        if (best && fs->score() == best->score() && layout == &pc88_2d) {
            // Both 16-sector layouts fit and neither tells more: a disk reaching past the few
            // extra cylinders a 2D dump may carry is a 2DD one.
            if (disk.mediaType() != 0x10 && !disk.reaches(44))
                best = std::move(fs);
            continue;
        }
        if (!best || fs->score() > best->score())
            best = std::move(fs);
    }
    return best;
}

} // namespace d88fs

namespace d88fs {

bool formatN88(Disk& blank, const Shape& shape, const std::string& label, std::string& problem)
{
    // The geometries the BASICs formatted, by the names of d88pack's formats.
    const struct {
        const char* name;
        const Layout& layout;
        int cylinders;
    } formats[] = {{"2d", pc88_2d, 40}, {"2dd16", pc98_2dd, 80}, {"2hd26", pc98_2hd, 77}};
    const Layout* found = nullptr;
    for (const auto& f : formats)
        if (shape.name == f.name && shape.cylinders == f.cylinders && shape.heads == 2 &&
            shape.sectors == f.layout.sectors && shape.n == sizeCode &&
            (shape.fmTrack0N == 0) == f.layout.fmTrack0)
            found = &f.layout;
    if (!found) {
        problem = "N88-BASIC disks are 2d (PC-8801), 2dd16 and 2hd26 (PC-9801), not " + shape.name;
        return false;
    }
    if (!label.empty()) {
        problem = "N88-BASIC disks have no label";
        return false;
    }
    const Layout& L = *found;
    const bool pc88 = &L == &pc88_2d;

    // An empty directory, every entry unused. The ID sector: all zeros on the PC-8801; on the
    // PC-9801 "how many files" left to ask (0xFF) and no auto-run line (spaces).
    std::array<uint8_t, sectorBytes> directory{}, id{}, fat{};
    directory.fill(endOfDirectory);
    if (!pc88) {
        id.fill(0x20);
        id[0] = 0x00;
        id[1] = 0xFF;
    }
    // Every cluster free but the system's: the system track, and on the 2HD both tracks of
    // cylinder 0. Past the last cluster the PC-8801 leaves zeros, the PC-9801 0xFF.
    fat.fill(pc88 ? 0x00 : freeCluster);
    const int perTrack = L.sectors / L.clusterSectors;
    const int system = Disk::slotOf(L.systemC, L.systemH);
    for (int k = 0; k < L.clusters; ++k) {
        const int slot = k / perTrack;
        fat[size_t(k)] =
            slot == system || (L.fmTrack0 && slot <= 1) ? reservedCluster : freeCluster;
    }

    for (int r = 1; r <= L.sectors; ++r) {
        const uint8_t* data = r <= L.directorySectors       ? directory.data()
                              : r == L.directorySectors + 1 ? id.data()
                                                            : fat.data();
        if (!blank.write({L.systemC, L.systemH, r, sizeCode}, data, problem))
            return false;
    }
    return true;
}

} // namespace d88fs
