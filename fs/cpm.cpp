// CP/M 2.2 on the 2D disks of the X1 and the PC-8801.
//
// CP/M keeps no table but its directory: each 32-byte entry names up to 16 blocks of one extent of
// a file, and a file is every entry of one user number and name, in extent order whatever their
// order in the directory. A block belongs to whichever entry names it, so what is free is what no
// entry names. The two disks differ only in the directory's size: 64 entries (one block) on the
// X1, 128 (two blocks) on the PC-8801. Where the X1 has block 1, its first block for files, the
// PC-8801 has entries 64 to 127; which of the two the sectors hold is the only way to tell them.
//
// The disk parameters are the BIOS's disk parameter block, one line of `formats` per disk. The
// sectors after the system tracks are taken in order: R 1 to the last on head 0, then head 1, then
// the next cylinder, each by its ID, so a track stored interleaved reads in that order too.
#include <algorithm>
#include <array>
#include <cstring>

#include "d88/format.h"
#include "fs/systems.h"

namespace d88fs {

namespace {

struct CpmFormat {
    const char* name;                        // as --fs takes it
    const char* description;                 // the kind in words
    int cylinders, heads, sectors, sizeCode; // sectors of 128 << sizeCode bytes, R from 1
    int reservedTracks;                      // system tracks, counted C0 H0, C0 H1, C1 H0, ...
    int blockSize;                           // bytes
    int dirEntries;                          // DRM + 1
    int dsm;                                 // the last block's number
    int exm;  // extent mask: an entry holds exm + 1 logical extents of 128 records
    int skew; // 0: sectors in R order; otherwise logical sector i + 1 is `skew` after i
};

// Adding a disk is adding a line.
constexpr CpmFormat formats[] = {
    {"cpm-x1", "CP/M 2.2, X1 2D", 40, 2, 16, 1, 4, 2048, 64, 151, 1, 0},
    {"cpm-pc88", "CP/M 2.2, PC-8801 2D", 40, 2, 16, 1, 4, 2048, 128, 151, 1, 0},
};

constexpr int entryBytes = 32;
constexpr int recordBytes = 128;
constexpr int recordsPerExtent = 128; // a logical extent: 16 KB
constexpr uint8_t unusedMark = 0xE5;
constexpr uint8_t labelMark = 0x20;   // CP/M 3's directory label
constexpr uint8_t stampsMark = 0x21;  // CP/M 3's date stamps
constexpr int highestUser = 15;       // what CP/M 2.2's USER command reaches
constexpr int highestStatusUser = 31; // what the BDOS takes: it keeps five bits

// Entry offsets.
constexpr int nameOffset = 1, nameLength = 8, typeOffset = 9, typeLength = 3;
constexpr int exOffset = 12, s1Offset = 13, s2Offset = 14, rcOffset = 15, blocksOffset = 16;

bool sameGeometry(const CpmFormat& a, const CpmFormat& b)
{
    return a.cylinders == b.cylinders && a.heads == b.heads && a.sectors == b.sectors &&
           a.sizeCode == b.sizeCode && a.reservedTracks == b.reservedTracks &&
           a.blockSize == b.blockSize && a.skew == b.skew;
}

// Whether the disk has the format's tracks: no cylinder far past its last (a 2DD or 2HD disk),
// and more of its data tracks holding its sectors, numbered 1 to its count, than other ones.
bool fits(const Disk& disk, const CpmFormat& f)
{
    if (disk.reaches(f.cylinders + 2))
        return false;
    int good = 0, bad = 0;
    for (int track = f.reservedTracks; track < f.cylinders * f.heads; ++track) {
        const int c = track / f.heads, h = track % f.heads;
        const std::vector<d88::Record>& records = disk.track(c, h);
        if (records.empty())
            continue;
        bool ours = false, foreign = false;
        for (const d88::Record& record : records) {
            if (record.n == f.sizeCode && record.r >= 1 && record.r <= f.sectors)
                ours = true;
            else if (record.n == f.sizeCode)
                foreign = true;
        }
        if (ours && !foreign)
            ++good;
        else
            ++bad;
    }
    return good > 0 && good > bad;
}

// Where each logical sector of a track lies: R by the skew, or R in order.
std::vector<int> sectorNumbers(const CpmFormat& f)
{
    std::vector<int> r(size_t(f.sectors));
    std::vector<bool> taken(size_t(f.sectors), false);
    int at = 0;
    for (int i = 0; i < f.sectors; ++i) {
        // A skew that shares a factor with the count comes round to a taken sector: the next free
        // one follows.
        while (taken[size_t(at)])
            at = (at + 1) % f.sectors;
        taken[size_t(at)] = true;
        r[size_t(i)] = at + 1;
        at = (at + (f.skew > 0 ? f.skew : 1)) % f.sectors;
    }
    return r;
}

bool allBytes(const uint8_t* p, size_t n, uint8_t v)
{
    return std::all_of(p, p + n, [v](uint8_t b) { return b == v; });
}

std::string hex2(unsigned v)
{
    static const char digits[] = "0123456789ABCDEF";
    return std::string{digits[(v >> 4) & 15], digits[v & 15]};
}

// A name field as CP/M allows it: printable, none of the characters the CCP parses names by, and
// blanks only as padding. The first name byte is no blank.
bool plausibleField(const uint8_t* p, int n, bool mayBeBlank)
{
    static const char forbidden[] = "<>.,;:=?*[]";
    bool padding = false;
    for (int i = 0; i < n; ++i) {
        const uint8_t b = p[i] & 0x7F;
        if (b == ' ') {
            if (i == 0 && !mayBeBlank)
                return false;
            padding = true;
            continue;
        }
        if (padding || b < 0x21 || b > 0x7E || std::strchr(forbidden, b) != nullptr)
            return false;
    }
    return true;
}

// "block 5" or "blocks 5, 9, 12".
std::string blockList(std::vector<int> blocks)
{
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    std::string out = blocks.size() == 1 ? "block " : "blocks ";
    for (size_t i = 0; i < blocks.size(); ++i)
        out += (i > 0 ? ", " : "") + std::to_string(blocks[i]);
    return out;
}

enum class SlotKind { unused, file, deleted, label, stamps, invalid };

class Cpm : public FileSystem {
public:
    Cpm(const Disk& disk, const CpmFormat& format);

    const char* name() const override { return f.name; }
    std::string description() const override;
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
    // A directory entry of a file as a chain walk takes it.
    struct Piece {
        const uint8_t* p = nullptr;
        int slot = -1;   // its place in the directory, -1 where unknown
        int extent = 0;  // the last logical extent it holds
        int number = 0;  // the entry's place in the file: extent / (exm + 1)
        int records = 0; // the records it holds
    };
    // The entries of one file (or of one deleted name, or a label), in extent order.
    struct Group {
        bool deleted = false, label = false;
        int user = -1;
        std::vector<int> slots;
    };

    SectorId sectorOf(int logical) const;
    // Reads directory slots [from, to) into `out`; a sector the search does not find reads as
    // unused entries. Returns the sectors found.
    int readSlots(int from, int to, std::vector<uint8_t>& out,
                  std::vector<Finding>* findings) const;
    SlotKind classify(const uint8_t* p) const;
    int blockAt(const uint8_t* p, int i) const;
    Piece pieceOf(const uint8_t* p, int slot) const;
    std::vector<Piece> piecesOf(const Entry& entry) const;
    // The file's bytes by its entries, in extent order; there is at least one.
    int64_t bytesOf(const std::vector<Piece>& pieces) const;
    Entry entryOf(const Group& group) const;
    std::string ownerName(int slot) const;
    // Follows the file's blocks; with `scanAll`, also checks the blocks its entries name past
    // what it holds.
    void walk(const Entry& entry, std::vector<Finding>& findings, Chain* chain, bool scanAll) const;
    void judge();

    const Disk& disk;
    const CpmFormat& f;
    int sectorBytes, sectorsPerBlock, recordsPerBlock, dirBlocks, blocksPerEntry, recordsPerEntry;
    bool wideBlocks;
    std::vector<int> rOf;
    std::vector<uint8_t> dir;
    std::vector<Finding> dirFindings;
    int dirSectorsFound = 0;
    std::vector<Group> groups;    // in directory order of their first entry
    std::vector<int> groupOfSlot; // -1 for none
    std::vector<int> owner;       // block -> the live slot that names it first, -1
    int used = 0;                 // blocks some live entry names
    int score_ = 0;
    std::string evidence_;
};

Cpm::Cpm(const Disk& d, const CpmFormat& format)
    : disk(d), f(format), sectorBytes(128 << format.sizeCode),
      sectorsPerBlock(format.blockSize / (128 << format.sizeCode)),
      recordsPerBlock(format.blockSize / recordBytes),
      dirBlocks((format.dirEntries * entryBytes + format.blockSize - 1) / format.blockSize),
      blocksPerEntry(format.dsm > 255 ? 8 : 16),
      recordsPerEntry((format.exm + 1) * recordsPerExtent), wideBlocks(format.dsm > 255),
      rOf(sectorNumbers(format)), groupOfSlot(size_t(format.dirEntries), -1),
      owner(size_t(format.dsm) + 1, -1)
{
    dirSectorsFound = readSlots(0, f.dirEntries, dir, &dirFindings);

    // Group the entries into files: live ones by user and name, erased ones by name.
    std::vector<std::array<uint8_t, 12>> keys;
    for (int slot = 0; slot < f.dirEntries; ++slot) {
        const uint8_t* p = &dir[size_t(slot) * entryBytes];
        const SlotKind kind = classify(p);
        if (kind == SlotKind::unused || kind == SlotKind::stamps)
            continue;
        if (kind == SlotKind::invalid && p[0] > highestStatusUser) {
            dirFindings.push_back({"directory", "entry " + std::to_string(slot) + ": status 0x" +
                                                    hex2(p[0]) +
                                                    " is neither a user number nor 0xE5"});
            continue;
        }
        std::array<uint8_t, 12> key{};
        key[0] = p[0];
        for (int i = 0; i < nameLength + typeLength; ++i)
            key[size_t(i) + 1] = uint8_t(p[nameOffset + i] & 0x7F);
        size_t g = 0;
        if (kind != SlotKind::label)
            while (g < keys.size() && keys[g] != key)
                ++g;
        else
            g = keys.size();
        if (g == keys.size()) {
            keys.push_back(key);
            Group group;
            group.deleted = kind == SlotKind::deleted;
            group.label = kind == SlotKind::label;
            group.user = group.deleted || group.label ? -1 : p[0];
            groups.push_back(group);
        }
        groups[g].slots.push_back(slot);
        groupOfSlot[size_t(slot)] = int(g);
    }
    for (Group& group : groups)
        std::stable_sort(group.slots.begin(), group.slots.end(), [this](int a, int b) {
            return pieceOf(&dir[size_t(a) * entryBytes], a).number <
                   pieceOf(&dir[size_t(b) * entryBytes], b).number;
        });

    // Which entry holds each block: the first in directory order that names it.
    for (int slot = 0; slot < f.dirEntries; ++slot) {
        const int g = groupOfSlot[size_t(slot)];
        if (g < 0 || groups[size_t(g)].deleted || groups[size_t(g)].label)
            continue;
        for (int i = 0; i < blocksPerEntry; ++i) {
            const int b = blockAt(&dir[size_t(slot) * entryBytes], i);
            if (b >= dirBlocks && b <= f.dsm && owner[size_t(b)] < 0) {
                owner[size_t(b)] = slot;
                ++used;
            }
        }
    }
    judge();
}

std::string Cpm::description() const
{
    return std::string(f.description) + " (" + std::to_string(f.cylinders) + " x " +
           std::to_string(f.heads) + " x " + std::to_string(f.sectors) + " x " +
           std::to_string(sectorBytes) + ")";
}

SectorId Cpm::sectorOf(int logical) const
{
    const int track = f.reservedTracks + logical / f.sectors;
    SectorId id;
    id.c = track / f.heads;
    id.h = track % f.heads;
    id.r = rOf[size_t(logical % f.sectors)];
    id.n = f.sizeCode;
    return id;
}

int Cpm::readSlots(int from, int to, std::vector<uint8_t>& out,
                   std::vector<Finding>* findings) const
{
    const int perSector = sectorBytes / entryBytes;
    out.assign(size_t(to - from) * entryBytes, unusedMark);
    std::vector<uint8_t> sector(static_cast<size_t>(sectorBytes));
    int found = 0;
    for (int first = from - from % perSector; first < to; first += perSector) {
        const SectorId id = sectorOf(first / perSector);
        const SectorRead got = disk.read(id, sector.data());
        const int last = std::min(first + perSector, to) - 1;
        if (got.state == SectorState::missing) {
            if (findings)
                findings->push_back({"directory", "sector " + describe(id) +
                                                      " not found: entries " +
                                                      std::to_string(first) + " to " +
                                                      std::to_string(last) + " read as unused"});
            continue;
        }
        ++found;
        if (findings && got.state == SectorState::short_)
            findings->push_back({"directory", "sector " + describe(id) + " holds " +
                                                  std::to_string(got.bytes) + " of its " +
                                                  std::to_string(sectorBytes) +
                                                  " bytes: zeros after them"});
        if (findings && got.state == SectorState::damaged)
            findings->push_back(
                {"directory",
                 "sector " + describe(id) +
                     (got.status != 0 ? " was read with error status 0x" + hex2(got.status)
                                      : " has deleted data, mark 0x" + hex2(got.deletedMark))});
        for (int slot = std::max(first, from); slot <= last; ++slot)
            std::memcpy(&out[size_t(slot - from) * entryBytes],
                        &sector[size_t(slot - first) * entryBytes], entryBytes);
    }
    return found;
}

SlotKind Cpm::classify(const uint8_t* p) const
{
    const uint8_t status = p[0];
    if (status == unusedMark) {
        // Erasing a file marks only its status byte; a slot never used is 0xE5 throughout.
        return allBytes(p + nameOffset, nameLength + typeLength, unusedMark) ? SlotKind::unused
                                                                             : SlotKind::deleted;
    }
    if (status == labelMark)
        return SlotKind::label;
    if (status == stampsMark)
        return SlotKind::stamps;
    if (status > highestUser)
        return SlotKind::invalid;
    if (!plausibleField(p + nameOffset, nameLength, false) ||
        !plausibleField(p + typeOffset, typeLength, true) || p[exOffset] > 31 || p[s2Offset] > 63 ||
        p[rcOffset] > recordsPerExtent || p[s1Offset] > recordBytes)
        return SlotKind::invalid;
    for (int i = 0; i < blocksPerEntry; ++i)
        if (blockAt(p, i) > f.dsm)
            return SlotKind::invalid;
    return SlotKind::file;
}

int Cpm::blockAt(const uint8_t* p, int i) const
{
    return wideBlocks ? int(d88::readLE16(p + blocksOffset + 2 * i)) : p[blocksOffset + i];
}

Cpm::Piece Cpm::pieceOf(const uint8_t* p, int slot) const
{
    Piece piece;
    piece.p = p;
    piece.slot = slot;
    piece.extent = (p[s2Offset] & 0x3F) * 32 + (p[exOffset] & 0x1F);
    piece.number = piece.extent / (f.exm + 1);
    piece.records = (piece.extent % (f.exm + 1)) * recordsPerExtent +
                    std::min<int>(p[rcOffset], recordsPerExtent);
    return piece;
}

std::vector<Cpm::Piece> Cpm::piecesOf(const Entry& entry) const
{
    std::vector<Piece> pieces;
    const size_t count = entry.raw.size() / entryBytes;
    for (size_t i = 0; i < count; ++i)
        pieces.push_back(
            pieceOf(&entry.raw[i * entryBytes], i < entry.parts.size() ? entry.parts[i] : -1));
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.number < b.number; });
    return pieces;
}

std::string Cpm::ownerName(int slot) const
{
    const int g = slot >= 0 && slot < f.dirEntries ? groupOfSlot[size_t(slot)] : -1;
    return g < 0 ? "entry " + std::to_string(slot) : entryOf(groups[size_t(g)]).name;
}

Entry Cpm::entryOf(const Group& group) const
{
    Entry e;
    const int first = *std::min_element(group.slots.begin(), group.slots.end());
    const uint8_t* head = &dir[size_t(group.slots.front()) * entryBytes];
    uint8_t name[nameLength + typeLength];
    for (int i = 0; i < nameLength + typeLength; ++i)
        name[i] = uint8_t(head[nameOffset + i] & 0x7F);
    const size_t nameLen = trimmed(name, nameLength);
    const size_t typeLen = trimmed(name + nameLength, typeLength);
    e.name = showName(name, nameLen, Charset::jisX0201);
    e.stored.assign(name, name + nameLen);
    if (typeLen > 0) {
        e.name += "." + showName(name + nameLength, typeLen, Charset::jisX0201);
        e.stored += "." + std::string(name + nameLength, name + nameLength + typeLen);
    }
    e.index = first;
    e.user = group.user;
    e.deleted = group.deleted;
    e.label = group.label;
    e.type = group.label ? "label" : "file";
    for (int slot : group.slots) {
        e.raw.insert(e.raw.end(), &dir[size_t(slot) * entryBytes],
                     &dir[size_t(slot) * entryBytes] + entryBytes);
        e.parts.push_back(slot);
    }
    if (group.label)
        return e;
    if (group.user > 0)
        e.name = std::to_string(group.user) + ":" + e.name;
    if (head[typeOffset] & 0x80)
        e.attributes += 'R';
    if (head[typeOffset + 1] & 0x80) {
        e.attributes += 'S';
        e.hidden = true;
    }
    if (head[typeOffset + 2] & 0x80)
        e.attributes += 'A';
    const int b = blockAt(head, 0);
    e.first = b != 0 ? b : -1;
    std::vector<Piece> pieces;
    for (int slot : group.slots)
        pieces.push_back(pieceOf(&dir[size_t(slot) * entryBytes], slot));
    e.size = bytesOf(pieces);
    return e;
}

int64_t Cpm::bytesOf(const std::vector<Piece>& pieces) const
{
    // The highest entry gives the size, the records before its extent and its own; of two that
    // claim it, the first in the directory.
    const Piece& top = *std::find_if(pieces.begin(), pieces.end(), [&](const Piece& piece) {
        return piece.number == pieces.back().number;
    });
    const int64_t records = int64_t(top.number) * recordsPerEntry + top.records;
    // CP/M 3 and cpmtools keep the bytes of the last record in S1; CP/M 2.2 leaves it 0.
    const uint8_t lastBytes = top.p[s1Offset];
    if (records > 0 && lastBytes > 0 && lastBytes < recordBytes)
        return (records - 1) * recordBytes + lastBytes;
    return records * recordBytes;
}

bool Cpm::list(const std::string& path, std::vector<Entry>& entries, std::string& problem) const
{
    if (!path.empty() && path != "/") {
        problem = "CP/M has no directories: " + path;
        return false;
    }
    for (const Group& group : groups)
        entries.push_back(entryOf(group));
    return true;
}

void Cpm::walk(const Entry& entry, std::vector<Finding>& findings, Chain* chain, bool scanAll) const
{
    if (entry.label)
        return;
    const std::vector<Piece> pieces = piecesOf(entry);
    if (pieces.empty())
        return;
    const std::string& who = entry.name;
    const auto slotWords = [](const Piece& piece) {
        return piece.slot >= 0 ? "its entry " + std::to_string(piece.slot)
                               : std::string("its entry");
    };
    const auto ours = [&](int slot) {
        return std::find(entry.parts.begin(), entry.parts.end(), slot) != entry.parts.end();
    };
    const int topNumber = pieces.back().number;
    if (chain)
        chain->length = bytesOf(pieces);

    std::vector<bool> seen(size_t(f.dsm) + 1, false);
    std::vector<std::vector<bool>> walked(pieces.size(),
                                          std::vector<bool>(size_t(blocksPerEntry), false));
    // Entries that hold the same records: the first in the directory is read, the others not.
    std::vector<bool> skipped(pieces.size(), false);
    for (size_t k = 0; k < pieces.size();) {
        size_t end = k + 1;
        while (end < pieces.size() && pieces[end].number == pieces[k].number)
            skipped[end++] = true;
        if (end - k > 1) {
            std::string slots;
            for (size_t j = k; j < end; ++j)
                slots += (j == k         ? ""
                          : j + 1 == end ? " and "
                                         : ", ") +
                         std::to_string(pieces[j].slot);
            const int64_t from = int64_t(pieces[k].number) * recordsPerEntry;
            findings.push_back(
                {who,
                 "its entries " + slots + (end - k == 2 ? " both" : " all") + " hold records " +
                     std::to_string(from) + " to " + std::to_string(from + recordsPerEntry - 1) +
                     (end - k == 2 ? ": the second is not read" : ": only the first is read")});
        }
        k = end;
    }
    int expected = 0;
    for (size_t k = 0; k < pieces.size(); ++k) {
        const Piece& piece = pieces[k];
        if (skipped[k])
            continue;
        if (piece.number > expected) {
            findings.push_back(
                {who, "no directory entry for its records " +
                          std::to_string(int64_t(expected) * recordsPerEntry) + " to " +
                          std::to_string(int64_t(piece.number) * recordsPerEntry - 1) +
                          ": its chain stops there"});
            break;
        }
        expected = piece.number + 1;
        const bool last = piece.number == topNumber;
        bool stop = false, stopAfter = false;
        if (!last && piece.records < recordsPerEntry) {
            findings.push_back({who, slotWords(piece) + " holds " + std::to_string(piece.records) +
                                         " of the " + std::to_string(recordsPerEntry) +
                                         " records before its next: its chain stops there"});
            stopAfter = true;
        }
        const int need =
            std::min(blocksPerEntry, (piece.records + recordsPerBlock - 1) / recordsPerBlock);
        for (int i = 0; i < need; ++i) {
            const int b = blockAt(piece.p, i);
            walked[k][size_t(i)] = true;
            std::string problem;
            if (b == 0)
                problem = slotWords(piece) + " counts " + std::to_string(piece.records) +
                          " records, but its blocks hold " + std::to_string(i * recordsPerBlock);
            else if (b > f.dsm)
                problem = "block " + std::to_string(b) + " is past the disk's last block " +
                          std::to_string(f.dsm);
            else if (b < dirBlocks)
                problem = "block " + std::to_string(b) + " lies in the directory";
            else if (seen[size_t(b)])
                problem = "block " + std::to_string(b) + " comes twice in its chain";
            else if (owner[size_t(b)] >= 0 && !ours(owner[size_t(b)]))
                problem = "block " + std::to_string(b) +
                          (entry.deleted ? " is now " : " is also ") + ownerName(owner[size_t(b)]) +
                          "'s";
            if (!problem.empty()) {
                findings.push_back({who, problem});
                stop = true;
                break;
            }
            seen[size_t(b)] = true;
            if (chain) {
                const int here = std::min(recordsPerBlock, piece.records - i * recordsPerBlock);
                const int sectors = (here * recordBytes + sectorBytes - 1) / sectorBytes;
                for (int s = 0; s < sectors; ++s)
                    chain->sectors.push_back(sectorOf(b * sectorsPerBlock + s));
            }
        }
        if (stop || stopAfter)
            break;
    }
    if (!scanAll)
        return;
    // Blocks the entries name past their records are the file's too: nobody else may have them.
    // One finding for each entry and kind of fault, however many of its blocks have it.
    for (size_t k = 0; k < pieces.size(); ++k) {
        const Piece& piece = pieces[k];
        std::vector<int> past, inDirectory, again;
        std::vector<std::pair<int, std::vector<int>>> others; // owner slot, blocks
        for (int i = 0; i < blocksPerEntry; ++i) {
            const int b = blockAt(piece.p, i);
            if (b == 0 || walked[k][size_t(i)])
                continue;
            if (b > f.dsm) {
                past.push_back(b);
                continue;
            }
            if (b < dirBlocks)
                inDirectory.push_back(b);
            else if (seen[size_t(b)] && !skipped[k]) // an entry not read repeats another's
                again.push_back(b);
            else if (!entry.deleted && owner[size_t(b)] >= 0 && !ours(owner[size_t(b)])) {
                const int slot = owner[size_t(b)];
                auto other = std::find_if(others.begin(), others.end(),
                                          [slot](const auto& o) { return o.first == slot; });
                if (other == others.end())
                    others.push_back({slot, {b}});
                else
                    other->second.push_back(b);
            }
            seen[size_t(b)] = true;
        }
        const std::string names = slotWords(piece) + " names ";
        if (!past.empty())
            findings.push_back({who, names + blockList(past) + " past the disk's last block " +
                                         std::to_string(f.dsm)});
        if (!inDirectory.empty())
            findings.push_back({who, names + blockList(inDirectory) + " in the directory"});
        if (!again.empty())
            findings.push_back({who, names + blockList(again) + " again"});
        for (const auto& other : others)
            findings.push_back(
                {who, names + blockList(other.second) + " of " + ownerName(other.first)});
    }
}

Chain Cpm::chainOf(const Entry& entry, std::vector<Finding>& findings) const
{
    Chain chain;
    chain.length = 0;
    walk(entry, findings, &chain, false);
    return chain;
}

bool Cpm::matches(const Entry& entry, const std::string& asked) const
{
    // "3:NAME.TYP" names user 3's file, as CP/M 3 and cpmtools write it; a bare name is user 0's.
    int user = 0;
    std::string name = asked;
    const size_t colon = asked.find(':');
    if (colon >= 1 && colon <= 2 &&
        std::all_of(asked.begin(), asked.begin() + long(colon),
                    [](char c) { return c >= '0' && c <= '9'; })) {
        user = std::stoi(asked.substr(0, colon));
        name = asked.substr(colon + 1);
    }
    if (entry.deleted || entry.label)
        return sameIgnoringCase(entry.name, name);
    if (user != entry.user)
        return false;
    std::string shown = entry.name;
    if (entry.user > 0) {
        const size_t own = shown.find(':');
        if (own != std::string::npos)
            shown = shown.substr(own + 1);
    }
    return sameIgnoringCase(shown, name);
}

Space Cpm::space() const
{
    Space s;
    s.unitBytes = f.blockSize;
    s.freeUnits = std::max(0, f.dsm + 1 - dirBlocks - used);
    s.freeBytes = s.freeUnits * s.unitBytes;
    return s;
}

void Cpm::check(std::vector<Finding>& findings) const
{
    findings.insert(findings.end(), dirFindings.begin(), dirFindings.end());
    for (const Group& group : groups) {
        if (group.deleted || group.label)
            continue;
        const Entry e = entryOf(group);
        if (group.user > highestUser)
            findings.push_back({e.name, "its user number " + std::to_string(group.user) +
                                            " is past the 15 CP/M 2.2 knows"});
        for (int slot : group.slots) {
            const uint8_t* p = &dir[size_t(slot) * entryBytes];
            const std::string at = "its entry " + std::to_string(slot);
            if (p[rcOffset] > recordsPerExtent)
                findings.push_back({e.name, at + " counts " + std::to_string(p[rcOffset]) +
                                                " records in an extent of 128"});
            if (p[exOffset] > 31)
                findings.push_back(
                    {e.name, at + " has extent byte 0x" + hex2(p[exOffset]) + ", past 31"});
            if (p[s2Offset] > 63)
                findings.push_back(
                    {e.name, at + " has S2 byte 0x" + hex2(p[s2Offset]) + ", past 63"});
            if (p[s1Offset] > recordBytes)
                findings.push_back({e.name, at + " says " + std::to_string(p[s1Offset]) +
                                                " bytes in a record of 128"});
        }
        walk(e, findings, nullptr, true);
    }
}

// The score: how plausible the directory is, and whether the sectors after it hold entries or a
// file's bytes where another disk of this geometry would have a longer directory.
void Cpm::judge()
{
    if (dirSectorsFound == 0) {
        score_ = 0;
        evidence_ = "no directory sectors found";
        return;
    }
    int files = 0, invalid = 0, badBlocks = 0, inDirectory = 0;
    for (int slot = 0; slot < f.dirEntries; ++slot) {
        const uint8_t* p = &dir[size_t(slot) * entryBytes];
        const SlotKind kind = classify(p);
        if (kind == SlotKind::invalid)
            ++invalid;
        if (kind != SlotKind::file)
            continue;
        if (pieceOf(p, slot).number == 0)
            ++files;
        for (int i = 0; i < blocksPerEntry; ++i) {
            const int b = blockAt(p, i);
            if (b == 0)
                continue;
            if (b < dirBlocks)
                ++inDirectory;
            else if (b > f.dsm || owner[size_t(b)] != slot)
                ++badBlocks;
        }
    }
    const std::string counted = std::to_string(files) + (files == 1 ? " file" : " files") + " in " +
                                std::to_string(f.dirEntries) + " entries";
    if (files == 0) {
        score_ = invalid == 0 ? 20 : 0;
        evidence_ = invalid == 0 ? "no files: every directory entry unused"
                                 : "no files: " + std::to_string(invalid) +
                                       (invalid == 1 ? " entry" : " entries") + " not CP/M's";
        return;
    }
    int s = 70 - 15 * invalid - 10 * badBlocks - 40 * inDirectory;
    if (invalid >= files)
        s = std::min(s, 10);
    evidence_ = counted;
    if (invalid > 0)
        evidence_ +=
            ", " + std::to_string(invalid) + (invalid == 1 ? " entry" : " entries") + " not CP/M's";
    if (badBlocks + inDirectory > 0)
        evidence_ += ", " + std::to_string(badBlocks + inDirectory) +
                     (badBlocks + inDirectory == 1 ? " block" : " blocks") + " named wrongly";
    for (const CpmFormat& other : formats) {
        if (&other == &f || !sameGeometry(other, f))
            continue;
        const int otherBlocks =
            (other.dirEntries * entryBytes + other.blockSize - 1) / other.blockSize;
        if (other.dirEntries < f.dirEntries) {
            // A disk of the shorter directory would have put a file in the blocks this one keeps
            // for entries; none does.
            if (invalid == 0 && badBlocks == 0 && inDirectory == 0)
                s += 15;
            continue;
        }
        bool usesTheirs = false;
        for (int b = dirBlocks; b < otherBlocks && b <= f.dsm; ++b)
            usesTheirs = usesTheirs || owner[size_t(b)] >= 0;
        const std::string where =
            otherBlocks - dirBlocks == 1
                ? "block " + std::to_string(dirBlocks)
                : "blocks " + std::to_string(dirBlocks) + "-" + std::to_string(otherBlocks - 1);
        if (usesTheirs) {
            s += 20;
            evidence_ += ", a file in " + where;
            continue;
        }
        std::vector<uint8_t> more;
        if (readSlots(f.dirEntries, other.dirEntries, more, nullptr) == 0)
            continue;
        bool clean = true, live = false;
        for (size_t at = 0; at + entryBytes <= more.size(); at += entryBytes) {
            const SlotKind kind = classify(&more[at]);
            clean = clean && kind != SlotKind::invalid;
            live = live || kind == SlotKind::file;
        }
        // Entries of files there are the longer directory's; blank entries only fit it better.
        if (live) {
            s -= 60;
            evidence_ += ", " + where + " unused and holding entries of files";
        } else if (clean) {
            s -= 30;
            evidence_ += ", " + where + " unused and reading as entries";
        }
    }
    score_ = std::max(0, std::min(100, s));
}

std::unique_ptr<FileSystem> openFormat(const Disk& disk, const char* name)
{
    for (const CpmFormat& format : formats)
        if (std::strcmp(format.name, name) == 0)
            return fits(disk, format) ? std::make_unique<Cpm>(disk, format) : nullptr;
    return nullptr;
}

} // namespace

std::unique_ptr<FileSystem> openCpmX1(const Disk& disk)
{
    return openFormat(disk, "cpm-x1");
}

std::unique_ptr<FileSystem> openCpmPc88(const Disk& disk)
{
    return openFormat(disk, "cpm-pc88");
}

} // namespace d88fs

namespace d88fs {

bool formatCpmX1(Disk&, const Shape& shape, const std::string&, std::string& problem)
{
    problem = "cpm-x1 disks cannot be formatted yet (" + shape.name + ")";
    return false;
}

bool formatCpmPc88(Disk&, const Shape& shape, const std::string&, std::string& problem)
{
    problem = "cpm-pc88 disks cannot be formatted yet (" + shape.name + ")";
    return false;
}

} // namespace d88fs
