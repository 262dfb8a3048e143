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
//
// Writing follows the BDOS: a file takes the first slots whose status is 0xE5 and the lowest free
// blocks, its last record padded with 0x1A; erasing marks the status bytes alone. Names are
// upper-cased as the CCP does, and the last record's byte count goes in S1 as cpmtools writes it.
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

// An entry's blocks hold as many records as its extents count, and a block is whole sectors: what
// reading and writing a file's entries take for granted of every line.
constexpr bool consistent(const CpmFormat& f)
{
    return f.blockSize % (128 << f.sizeCode) == 0 &&
           f.blockSize / 128 * (f.dsm > 255 ? 8 : 16) == (f.exm + 1) * 128 &&
           f.dirEntries * 32 <= (f.dsm + 1) * f.blockSize;
}
constexpr bool allConsistent()
{
    for (const CpmFormat& f : formats)
        if (!consistent(f))
            return false;
    return true;
}
static_assert(allConsistent(), "a disk parameter line whose entries do not add up");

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
constexpr int nameBytes = nameLength + typeLength;
constexpr uint8_t endOfFile = 0x1A;             // what fills a file's last record past its bytes
constexpr int highestExtent = 0x3F * 32 + 0x1F; // S2 and EX together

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

    bool put(Disk& target, const std::string& path, const std::string& typed,
             const std::vector<uint8_t>& bytes, const PutOptions& options,
             std::vector<std::string>& notes, std::string& problem) const override;
    bool remove(Disk& target, const Entry& entry, std::string& problem) const override;
    bool rename(Disk& target, const Entry& entry, const std::string& typed,
                std::string& problem) const override;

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

    // Writing.
    // A typed name as the directory holds it: the user number ahead of a colon, where given, and
    // the name and type fields, upper-cased and blank-padded.
    struct TypedName {
        int user = -1; // -1 where none was given
        std::array<uint8_t, nameBytes> field{};
        bool folded = false; // a lower-case letter was upper-cased
    };
    bool parseName(const std::string& typed, TypedName& out, std::string& problem) const;
    // The live file of user `user` named `field` (matched as names are, in any ASCII case), other
    // than the one whose entries are `except`; -1 for none.
    int groupNamed(int user, const std::array<uint8_t, nameBytes>& field,
                   const std::vector<int>& except) const;
    // Whether `entry`, from a listing, still describes the directory.
    bool current(const Entry& entry, std::string& problem) const;
    // Whether every sector of `ids` is on `target` whole and can be written over.
    bool writableSectors(const Disk& target, const std::vector<SectorId>& ids,
                         std::string& problem) const;
    // The directory sectors whose entries differ in `after` from the directory as read.
    std::vector<int> changedDirSectors(const std::vector<uint8_t>& after) const;
    // Writes the directory sectors `sectors` with the entries of `after`.
    bool writeDirectory(Disk& target, const std::vector<uint8_t>& after,
                        const std::vector<int>& sectors, std::string& problem) const;
    void setBlock(uint8_t* p, int i, int block) const;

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

// Writing, as CP/M 2.2's BDOS does it: a new entry in the first slot whose status is 0xE5, blocks
// from the free ones, the file's bytes in whole records.

bool Cpm::parseName(const std::string& typed, TypedName& out, std::string& problem) const
{
    // "3:NAME.TYP" is user 3's, as `matches` reads it.
    std::string rest = typed;
    const size_t colon = typed.find(':');
    if (colon >= 1 && colon <= 2 &&
        std::all_of(typed.begin(), typed.begin() + long(colon),
                    [](char c) { return c >= '0' && c <= '9'; })) {
        const int user = std::stoi(typed.substr(0, colon));
        if (user > highestUser) {
            problem = "user " + std::to_string(user) + " is past the 15 CP/M 2.2 knows";
            return false;
        }
        out.user = user;
        rest = typed.substr(colon + 1);
    }
    std::string bytes;
    if (!storedName(rest, Charset::jisX0201, bytes, problem))
        return false;
    const size_t dot = bytes.find('.');
    std::string stem = bytes.substr(0, dot);
    std::string type = dot == std::string::npos ? std::string() : bytes.substr(dot + 1);
    static const char forbidden[] = "<>.,;:=?*[]";
    for (std::string* part : {&stem, &type})
        for (char& c : *part) {
            const uint8_t b = uint8_t(c);
            if (b >= 'a' && b <= 'z') {
                // The CCP upper-cases what is typed, so a name is found as it was typed.
                c = char(b - 'a' + 'A');
                out.folded = true;
            } else if (b == ' ') {
                problem = "a CP/M name holds no blanks";
                return false;
            } else if (b < 0x21 || b == 0x7F) {
                problem = "the byte 0x" + hex2(b) + " is no character of a CP/M name";
                return false;
            } else if (b >= 0x80) {
                problem = "CP/M names are 7-bit ASCII: bit 7 of each name byte is an attribute";
                return false;
            } else if (std::strchr(forbidden, b) != nullptr) {
                problem = std::string("the character '") + c +
                          "' is not allowed in CP/M names (< > . , ; : = ? * [ ])";
                return false;
            }
        }
    if (stem.empty()) {
        problem = "an empty name";
        return false;
    }
    if (stem.size() > size_t(nameLength)) {
        problem = "the name " + stem + " is longer than CP/M's 8 characters";
        return false;
    }
    if (type.size() > size_t(typeLength)) {
        problem = "the type " + type + " is longer than CP/M's 3 characters";
        return false;
    }
    out.field.fill(' ');
    std::copy(stem.begin(), stem.end(), out.field.begin());
    std::copy(type.begin(), type.end(), out.field.begin() + nameLength);
    return true;
}

// "3:NAME.TYP" as a listing shows it.
std::string shownName(int user, const std::array<uint8_t, nameBytes>& field)
{
    const size_t stem = trimmed(field.data(), nameLength);
    const size_t type = trimmed(field.data() + nameLength, typeLength);
    std::string out = user > 0 ? std::to_string(user) + ":" : "";
    out += showName(field.data(), stem, Charset::jisX0201);
    if (type > 0)
        out += "." + showName(field.data() + nameLength, type, Charset::jisX0201);
    return out;
}

int Cpm::groupNamed(int user, const std::array<uint8_t, nameBytes>& field,
                    const std::vector<int>& except) const
{
    const auto upper = [](uint8_t b) {
        b &= 0x7F;
        return b >= 'a' && b <= 'z' ? uint8_t(b - 'a' + 'A') : b;
    };
    for (size_t g = 0; g < groups.size(); ++g) {
        const Group& group = groups[g];
        if (group.deleted || group.label || group.user != user || group.slots == except)
            continue;
        const uint8_t* p = &dir[size_t(group.slots.front()) * entryBytes + nameOffset];
        bool same = true;
        for (int i = 0; i < nameBytes && same; ++i)
            same = upper(p[i]) == upper(field[size_t(i)]);
        if (same)
            return int(g);
    }
    return -1;
}

bool Cpm::current(const Entry& entry, std::string& problem) const
{
    bool ok = !entry.parts.empty() && entry.raw.size() == entry.parts.size() * entryBytes;
    for (size_t i = 0; ok && i < entry.parts.size(); ++i) {
        const int slot = entry.parts[i];
        ok = slot >= 0 && slot < f.dirEntries &&
             std::memcmp(&dir[size_t(slot) * entryBytes], &entry.raw[i * entryBytes], entryBytes) ==
                 0;
    }
    if (!ok)
        problem = entry.name + " is not an entry of this directory as it stands";
    return ok;
}

bool Cpm::writableSectors(const Disk& target, const std::vector<SectorId>& ids,
                          std::string& problem) const
{
    std::vector<uint8_t> sector(static_cast<size_t>(sectorBytes));
    for (const SectorId& id : ids) {
        const SectorRead got = target.read(id, sector.data());
        if (got.state == SectorState::found)
            continue;
        // Written over, a damaged sector would still read as damaged, and a missing or short one
        // cannot be written at all.
        problem = "sector " + describe(id) +
                  (got.state == SectorState::missing  ? " is not found"
                   : got.state == SectorState::short_ ? " holds fewer bytes than its size code"
                                                      : " is damaged: it is not written over");
        return false;
    }
    return true;
}

std::vector<int> Cpm::changedDirSectors(const std::vector<uint8_t>& after) const
{
    const size_t perSector = size_t(sectorBytes);
    std::vector<int> changed;
    for (size_t at = 0; at < dir.size(); at += perSector) {
        const size_t n = std::min(perSector, dir.size() - at);
        if (std::memcmp(&dir[at], &after[at], n) != 0)
            changed.push_back(int(at / perSector));
    }
    return changed;
}

bool Cpm::writeDirectory(Disk& target, const std::vector<uint8_t>& after,
                         const std::vector<int>& sectors, std::string& problem) const
{
    std::vector<uint8_t> sector(static_cast<size_t>(sectorBytes));
    for (int s : sectors) {
        const SectorId id = sectorOf(s);
        // A last sector the directory fills in part keeps the rest as it was.
        target.read(id, sector.data());
        const size_t at = size_t(s) * size_t(sectorBytes);
        std::memcpy(sector.data(), &after[at], std::min(size_t(sectorBytes), after.size() - at));
        if (!target.write(id, sector.data(), problem))
            return false;
    }
    return true;
}

void Cpm::setBlock(uint8_t* p, int i, int block) const
{
    if (wideBlocks) {
        p[blocksOffset + 2 * i] = uint8_t(block & 0xFF);
        p[blocksOffset + 2 * i + 1] = uint8_t(block >> 8);
    } else {
        p[blocksOffset + i] = uint8_t(block);
    }
}

bool Cpm::put(Disk& target, const std::string& path, const std::string& typed,
              const std::vector<uint8_t>& bytes, const PutOptions& options,
              std::vector<std::string>& notes, std::string& problem) const
{
    if (!path.empty() && path != "/") {
        problem = "CP/M has no directories: " + path;
        return false;
    }
    if (!options.type.empty() && options.type != "file") {
        problem = "CP/M has no file type " + options.type + ": its files are all \"file\"";
        return false;
    }
    if (options.load >= 0 || options.exec >= 0) {
        problem = "CP/M keeps no load or run address (a .COM file runs from 0100h)";
        return false;
    }
    TypedName name;
    if (!parseName(typed, name, problem))
        return false;
    const int user = std::max(0, name.user);
    const std::string shown = shownName(user, name.field);
    if (groupNamed(user, name.field, {}) >= 0) {
        problem = shown + " exists";
        return false;
    }

    const int64_t size = int64_t(bytes.size());
    const int64_t records = (size + recordBytes - 1) / recordBytes;
    const int64_t blocksNeeded = (records + recordsPerBlock - 1) / recordsPerBlock;
    const int64_t entriesNeeded =
        std::max<int64_t>(1, (records + recordsPerEntry - 1) / recordsPerEntry);
    if ((entriesNeeded - 1) * (f.exm + 1) + f.exm > highestExtent) {
        problem = "the file is larger than CP/M's extent numbers reach";
        return false;
    }
    // A new entry goes in the first slot marked 0xE5, never used or erased alike.
    std::vector<int> slots;
    for (int slot = 0; slot < f.dirEntries && int64_t(slots.size()) < entriesNeeded; ++slot)
        if (dir[size_t(slot) * entryBytes] == unusedMark)
            slots.push_back(slot);
    if (int64_t(slots.size()) < entriesNeeded) {
        problem = "the directory is full: the file needs " + std::to_string(entriesNeeded) +
                  (entriesNeeded == 1 ? " entry, " : " entries, ") + std::to_string(slots.size()) +
                  " of the " + std::to_string(f.dirEntries) + " are free";
        return false;
    }
    // What is taken: the directory's blocks and whatever any entry but an erased one, a label or
    // date stamps names, damaged entries included.
    std::vector<bool> taken(size_t(f.dsm) + 1, false);
    for (int b = 0; b < dirBlocks && b <= f.dsm; ++b)
        taken[size_t(b)] = true;
    for (int slot = 0; slot < f.dirEntries; ++slot) {
        const uint8_t* p = &dir[size_t(slot) * entryBytes];
        const SlotKind kind = classify(p);
        if (kind == SlotKind::unused || kind == SlotKind::deleted || kind == SlotKind::label ||
            kind == SlotKind::stamps)
            continue;
        for (int i = 0; i < blocksPerEntry; ++i) {
            const int b = blockAt(p, i);
            if (b <= f.dsm)
                taken[size_t(b)] = true;
        }
    }
    // The BDOS takes the free block nearest the file's last one, and a file's first from block 0
    // up. Within one file that is the lowest free blocks in order: every free block lies above
    // the file's first, and every one between it and the file's last is the file's already.
    std::vector<int> chosen;
    for (int b = 0; b <= f.dsm && int64_t(chosen.size()) < blocksNeeded; ++b)
        if (!taken[size_t(b)])
            chosen.push_back(b);
    if (int64_t(chosen.size()) < blocksNeeded) {
        const int64_t free = std::count(taken.begin(), taken.end(), false);
        problem = "the disk is full: the file needs " + std::to_string(blocksNeeded) +
                  " blocks of " + std::to_string(f.blockSize) + " bytes, " + std::to_string(free) +
                  " are free";
        return false;
    }

    // The file's sectors: its records, the last padded with end-of-file marks; what a sector
    // holds past the last record stays as it was.
    std::vector<SectorId> ids;
    std::vector<std::vector<uint8_t>> data;
    for (size_t i = 0; i < chosen.size(); ++i) {
        const int64_t from = int64_t(i) * f.blockSize;
        const int64_t end = std::min(records * recordBytes, from + f.blockSize);
        const int64_t sectors = (end - from + sectorBytes - 1) / sectorBytes;
        for (int64_t s = 0; s < sectors; ++s) {
            const SectorId id = sectorOf(chosen[i] * sectorsPerBlock + int(s));
            if (!writableSectors(target, {id}, problem))
                return false;
            std::vector<uint8_t> sector(static_cast<size_t>(sectorBytes));
            target.read(id, sector.data());
            const int64_t at = from + s * sectorBytes;
            for (int64_t j = 0; j < sectorBytes && at + j < end; ++j)
                sector[size_t(j)] = at + j < size ? bytes[size_t(at + j)] : endOfFile;
            ids.push_back(id);
            data.push_back(std::move(sector));
        }
    }

    // The entries: EX and S2 the last logical extent each holds, RC its records, and in the last
    // S1 the bytes of the last record, as cpmtools writes it, so that the file reads back to its
    // byte; CP/M 2.2 itself passes S1 over.
    std::vector<uint8_t> after = dir;
    const int64_t blocksPerFullEntry = recordsPerEntry / recordsPerBlock;
    for (int64_t k = 0; k < entriesNeeded; ++k) {
        uint8_t* e = &after[size_t(slots[size_t(k)]) * entryBytes];
        std::fill(e, e + entryBytes, uint8_t(0));
        e[0] = uint8_t(user);
        std::copy(name.field.begin(), name.field.end(), e + nameOffset);
        const int64_t mine = std::min<int64_t>(recordsPerEntry, records - k * recordsPerEntry);
        const int64_t within = mine == 0 ? 0 : (mine - 1) / recordsPerExtent;
        const int64_t extent = k * (f.exm + 1) + within;
        e[exOffset] = uint8_t(extent & 0x1F);
        e[s2Offset] = uint8_t(extent >> 5);
        e[rcOffset] = uint8_t(mine - within * recordsPerExtent);
        if (k + 1 == entriesNeeded)
            e[s1Offset] = uint8_t(size % recordBytes);
        const int64_t blocksHere = (mine + recordsPerBlock - 1) / recordsPerBlock;
        for (int64_t i = 0; i < blocksHere; ++i)
            setBlock(e, int(i), chosen[size_t(k * blocksPerFullEntry + i)]);
    }
    const std::vector<int> dirSectors = changedDirSectors(after);
    std::vector<SectorId> dirIds;
    for (int s : dirSectors)
        dirIds.push_back(sectorOf(s));
    if (!writableSectors(target, dirIds, problem))
        return false;

    for (size_t i = 0; i < ids.size(); ++i)
        if (!target.write(ids[i], data[i].data(), problem))
            return false;
    if (!writeDirectory(target, after, dirSectors, problem))
        return false;
    if (name.folded)
        notes.push_back(shown + ": upper-cased, as the CCP does");
    if (size % recordBytes != 0)
        notes.push_back("its last record padded with 0x1A, S1 keeping its " +
                        std::to_string(size % recordBytes) + " bytes");
    if (options.time >= 0)
        notes.push_back("no date: CP/M 2.2 keeps none");
    return true;
}

bool Cpm::remove(Disk& target, const Entry& entry, std::string& problem) const
{
    if (entry.deleted) {
        problem = entry.name + " is erased already";
        return false;
    }
    if (!current(entry, problem))
        return false;
    // ERA marks the status byte of each of the file's entries and nothing else; what no entry
    // names is free.
    std::vector<uint8_t> after = dir;
    for (int slot : entry.parts)
        after[size_t(slot) * entryBytes] = unusedMark;
    const std::vector<int> sectors = changedDirSectors(after);
    std::vector<SectorId> ids;
    for (int s : sectors)
        ids.push_back(sectorOf(s));
    return writableSectors(target, ids, problem) && writeDirectory(target, after, sectors, problem);
}

bool Cpm::rename(Disk& target, const Entry& entry, const std::string& typed,
                 std::string& problem) const
{
    if (entry.deleted || entry.label) {
        problem = entry.name + (entry.deleted ? " is erased" : " is a label, not a file");
        return false;
    }
    if (!current(entry, problem))
        return false;
    TypedName name;
    if (!parseName(typed, name, problem))
        return false;
    // As REN does, the file stays in its user area, unless the new name gives another.
    const int user = name.user >= 0 ? name.user : entry.user;
    if (groupNamed(user, name.field, entry.parts) >= 0) {
        problem = shownName(user, name.field) + " exists";
        return false;
    }
    std::vector<uint8_t> after = dir;
    for (int slot : entry.parts) {
        uint8_t* p = &after[size_t(slot) * entryBytes];
        p[0] = uint8_t(user);
        // The attributes are bit 7 of the name bytes: they stay.
        for (int i = 0; i < nameBytes; ++i)
            p[nameOffset + i] = uint8_t((p[nameOffset + i] & 0x80) | name.field[size_t(i)]);
    }
    const std::vector<int> sectors = changedDirSectors(after);
    std::vector<SectorId> ids;
    for (int s : sectors)
        ids.push_back(sectorOf(s));
    return writableSectors(target, ids, problem) && writeDirectory(target, after, sectors, problem);
}

// FORMAT leaves every sector 0xE5, the system tracks too: an empty directory, and no system
// until SYSGEN writes one. CP/M 2.2 has no volume label.
bool formatCpm(const char* kind, Disk& blank, const Shape& shape, const std::string& label,
               std::string& problem)
{
    const CpmFormat* f = nullptr;
    for (const CpmFormat& format : formats)
        if (std::strcmp(format.name, kind) == 0)
            f = &format;
    if (f == nullptr) {
        problem = std::string(kind) + " is no CP/M disk this knows";
        return false;
    }
    if (shape.cylinders != f->cylinders || shape.heads != f->heads || shape.sectors != f->sectors ||
        shape.n != f->sizeCode || shape.fmTrack0N >= 0) {
        problem = std::string(kind) + " disks are " + std::to_string(f->cylinders) + " x " +
                  std::to_string(f->heads) + " x " + std::to_string(f->sectors) + " x " +
                  std::to_string(128 << f->sizeCode) + ", every track MFM: not " + shape.name;
        return false;
    }
    if (!label.empty()) {
        problem = "CP/M 2.2 has no volume label";
        return false;
    }
    const std::vector<uint8_t> fill(size_t(128) << f->sizeCode, unusedMark);
    for (int c = 0; c < f->cylinders; ++c)
        for (int h = 0; h < f->heads; ++h)
            for (int r = 1; r <= f->sectors; ++r)
                if (!blank.write(SectorId{c, h, r, f->sizeCode}, fill.data(), problem))
                    return false;
    return true;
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

bool formatCpmX1(Disk& blank, const Shape& shape, const std::string& label, std::string& problem)
{
    return formatCpm("cpm-x1", blank, shape, label, problem);
}

bool formatCpmPc88(Disk& blank, const Shape& shape, const std::string& label, std::string& problem)
{
    return formatCpm("cpm-pc88", blank, shape, label, problem);
}

} // namespace d88fs
