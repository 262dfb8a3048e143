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

bool formatN88(Disk&, const Shape& shape, const std::string&, std::string& problem)
{
    problem = "n88 disks cannot be formatted yet (" + shape.name + ")";
    return false;
}

} // namespace d88fs
