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
//
// Writing is DOS's: a new entry takes the directory's first deleted or never used slot (a full
// subdirectory grows by a zeroed cluster, a full root refuses), a file the first free clusters
// from 2 upward, and every FAT copy gets the same changed sectors. Every sector a write changes is
// read first and the whole write refused, with nothing written, where one of them cannot take it.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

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

// Writing: names, dates and entries as DOS stores them.

bool isLeadByte(uint8_t b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

bool isTrailByte(uint8_t b)
{
    return b >= 0x40 && b <= 0xFC && b != 0x7F;
}

// What DOS refuses in a name: controls, and what separates or matches names on its command line.
bool forbiddenInName(uint8_t b)
{
    return b < 0x20 || b == 0x7F || std::strchr("\"*+,./:;<=>?[\\]| ", b) != nullptr;
}

std::string shownByte(uint8_t b)
{
    if (b > 0x20 && b < 0x7F)
        return "'" + std::string(1, char(b)) + "'";
    return b == 0x20 ? "a space" : hex(b, 2);
}

// The bytes of `typed` in Shift-JIS, each character's width checked: false where a lead byte has
// no trail byte, or a single byte is one `refused` refuses.
bool shiftJisBytes(const std::string& typed, bool (*refused)(uint8_t), std::string& bytes,
                   std::string& problem)
{
    if (!storedName(typed, Charset::shiftJis, bytes, problem))
        return false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t b = uint8_t(bytes[i]);
        if (isLeadByte(b)) {
            if (i + 1 >= bytes.size() || !isTrailByte(uint8_t(bytes[i + 1]))) {
                problem = "the byte " + hex(b, 2) + " begins no Shift-JIS character";
                return false;
            }
            ++i; // a trail byte may be any of the forbidden ASCII bytes' values, or a letter
        } else if (refused(b)) {
            problem = "DOS names cannot hold " + shownByte(b);
            return false;
        }
    }
    return true;
}

// The ASCII letters of a name field upper-cased, the trail bytes of double-byte characters left
// alone: how DOS stores a typed name, and how it compares two.
void upperCase(uint8_t* field, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (isLeadByte(field[i]) && i + 1 < n && isTrailByte(field[i + 1]))
            ++i;
        else if (field[i] >= 'a' && field[i] <= 'z')
            field[i] = uint8_t(field[i] - 'a' + 'A');
    }
}

bool dotOrForbidden(uint8_t b)
{
    return b != '.' && forbiddenInName(b);
}

// `typed` as the 11 bytes of an entry's name: 8 of name and 3 of extension, blank-padded, letters
// upper-cased as DOS stores a name typed in lower case, and a first byte of 0xE5 (a Shift-JIS
// lead byte) stored as 0x05, since 0xE5 there marks a deleted entry. "NAME." is NAME.
bool shortName(const std::string& typed, uint8_t out[11], std::string& problem)
{
    std::string bytes;
    if (!shiftJisBytes(typed, dotOrForbidden, bytes, problem))
        return false;
    std::memset(out, ' ', 11);
    size_t base = 0, ext = 0;
    bool dot = false;
    for (size_t i = 0; i < bytes.size();) {
        const uint8_t b = uint8_t(bytes[i]);
        if (b == '.') {
            if (dot) {
                problem = "a DOS name has one '.' at most";
                return false;
            }
            if (base == 0) {
                problem = "a DOS name has bytes before its '.'";
                return false;
            }
            dot = true;
            ++i;
            continue;
        }
        const size_t width = isLeadByte(b) ? 2 : 1;
        size_t& used = dot ? ext : base;
        if (used + width > (dot ? 3u : 8u)) {
            problem = "a DOS name holds 8 bytes and an extension of 3 at most";
            return false;
        }
        std::memcpy(out + (dot ? 8 : 0) + used, bytes.data() + i, width);
        used += width;
        i += width;
    }
    if (base == 0) {
        problem = "an empty name";
        return false;
    }
    upperCase(out, 8);
    upperCase(out + 8, 3);
    if (out[0] == 0xE5)
        out[0] = 0x05;
    return true;
}

bool forbiddenInLabel(uint8_t b)
{
    return b != ' ' && forbiddenInName(b);
}

// `typed` as a volume label's 11 bytes, as LABEL and FORMAT store one: upper-cased, blank-padded,
// spaces inside it kept. False with `none` where it is empty (the disk then has no label).
bool labelBytes(const std::string& typed, uint8_t out[11], bool& none, std::string& problem)
{
    std::string bytes;
    if (!shiftJisBytes(typed, forbiddenInLabel, bytes, problem))
        return false;
    while (!bytes.empty() && bytes.back() == ' ')
        bytes.pop_back();
    none = bytes.empty();
    if (none)
        return true;
    if (bytes[0] == ' ') {
        problem = "a volume label cannot begin with a space";
        return false;
    }
    if (bytes.size() > 11) {
        problem = "a volume label holds 11 bytes at most";
        return false;
    }
    std::memset(out, ' ', 11);
    std::memcpy(out, bytes.data(), bytes.size());
    upperCase(out, 11);
    if (out[0] == 0xE5)
        out[0] = 0x05;
    return true;
}

// Two names as DOS compares them: the stored bytes, letters in either case the same.
bool sameShortName(const uint8_t* a, const uint8_t* b)
{
    uint8_t x[11], y[11];
    std::memcpy(x, a, 11);
    std::memcpy(y, b, 11);
    for (uint8_t* n : {x, y}) {
        if (n[0] == 0x05)
            n[0] = 0xE5;
        upperCase(n, 8);
        upperCase(n + 8, 3);
    }
    return std::memcmp(x, y, 11) == 0;
}

// The 11 bytes of a name as "NAME.EXT", for messages and notes.
std::string shownShortName(const uint8_t* name)
{
    uint8_t n[11];
    std::memcpy(n, name, 11);
    if (n[0] == 0x05)
        n[0] = 0xE5;
    const size_t base = trimmed(n, 8), ext = trimmed(n + 8, 3);
    std::string out = showName(n, base, Charset::shiftJis);
    if (ext > 0)
        out += "." + showName(n + 8, ext, Charset::shiftJis);
    return out;
}

// An entry's time and date words.
struct Stamp {
    uint16_t time = 0;
    uint16_t date = 1 << 5 | 1; // 1980-01-01: the date DOS starts at with no clock set
};

constexpr int64_t fatEpoch = 315532800; // 1980-01-01 00:00:00 UTC

// The stamp of `t` (seconds since 1970, UTC; -1 for none), to the two seconds FAT keeps, and a
// note where it could not be kept as given.
Stamp stampOf(int64_t t, std::vector<std::string>* notes)
{
    Stamp s;
    if (t < 0) {
        if (notes != nullptr)
            notes->push_back("no time given: dated 1980-01-01 00:00, as DOS with no clock");
        return s;
    }
    if (t < fatEpoch) {
        if (notes != nullptr)
            notes->push_back("dated 1980-01-01 00:00, the earliest date FAT holds");
        return s;
    }
    struct tm tm {};
    const time_t at = time_t(t);
    if (gmtime_r(&at, &tm) == nullptr || tm.tm_year + 1900 > 2107) {
        if (notes != nullptr)
            notes->push_back("dated 2107-12-31 23:59:58, the latest date FAT holds");
        s.date = uint16_t(127 << 9 | 12 << 5 | 31);
        s.time = uint16_t(23 << 11 | 59 << 5 | 29);
        return s;
    }
    s.date = uint16_t((tm.tm_year + 1900 - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    s.time = uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    return s;
}

void makeEntry(uint8_t* e, const uint8_t* name, uint8_t attributes, const Stamp& stamp,
               uint32_t first, uint32_t size)
{
    std::memset(e, 0, entryBytes);
    std::memcpy(e, name, 11);
    e[0x0B] = attributes;
    d88::writeLE16(e + 0x16, stamp.time);
    d88::writeLE16(e + 0x18, stamp.date);
    d88::writeLE16(e + 0x1A, first);
    d88::writeLE32(e + 0x1C, size);
}

// The checksum a VFAT long-name piece keeps of the 8.3 name it belongs to.
uint8_t longNameChecksum(const uint8_t* name)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < 11; ++i)
        sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

void setFatEntry(std::vector<uint8_t>& fat, int64_t k, uint32_t v)
{
    const size_t at = size_t(k) * 3 / 2;
    if (k < 0 || at + 1 >= fat.size())
        return;
    if (k % 2 == 0) {
        fat[at] = uint8_t(v);
        fat[at + 1] = uint8_t((fat[at + 1] & 0xF0) | ((v >> 8) & 0x0F));
    } else {
        fat[at] = uint8_t((fat[at] & 0x0F) | ((v & 0x0F) << 4));
        fat[at + 1] = uint8_t(v >> 4);
    }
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
        if (!directoryAt(path, directory, problem))
            return false;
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

    bool put(Disk& target, const std::string& dir, const std::string& name,
             const std::vector<uint8_t>& bytes, const PutOptions& options,
             std::vector<std::string>& notes, std::string& problem) const override
    {
        if (!options.type.empty() && options.type != "file") {
            problem = "fat12 has no file type " + options.type +
                      ": files are of type file (a directory is made, not put)";
            return false;
        }
        if (options.load >= 0 || options.exec >= 0) {
            problem = "FAT12 keeps no load or exec address";
            return false;
        }
        uint8_t stored[11];
        if (!shortName(name, stored, problem))
            return false;
        if (bytes.size() > 0xFFFFFFFFu) {
            problem = "too big for a FAT12 file's size";
            return false;
        }
        Place place;
        if (!placeFor(dir, stored, place, problem))
            return false;
        const int64_t clusters = (int64_t(bytes.size()) + l.clusterBytes() - 1) / l.clusterBytes();
        if (!roomFor(place, clusters, int64_t(bytes.size()), problem))
            return false;

        Edits edits(*this);
        std::vector<uint8_t> table = fat;
        const int64_t slot = takeSlot(place, table, edits);
        std::vector<int64_t> chain;
        for (int64_t c = 2; c <= l.lastCluster() && int64_t(chain.size()) < clusters; ++c)
            if (fatEntry(table, c) == freeCluster) {
                setFatEntry(table, c, 0xFFF); // held until linked
                chain.push_back(c);
            }
        for (size_t i = 0; i < chain.size(); ++i)
            setFatEntry(table, chain[i], i + 1 < chain.size() ? uint32_t(chain[i + 1]) : 0xFFFu);
        // The file's sectors, the last padded with zeros; a cluster's sectors past the file's
        // end are not written, as DOS leaves them.
        const size_t bps = size_t(l.bps);
        for (size_t i = 0; i < chain.size(); ++i)
            for (int32_t k = 0; k < l.spc; ++k) {
                const size_t from = (i * size_t(l.spc) + size_t(k)) * bps;
                if (from >= bytes.size())
                    break;
                uint8_t* sector = edits.sector(l.dataStart + (chain[i] - 2) * l.spc + k, true);
                const size_t n = std::min(bps, bytes.size() - from);
                std::memset(sector, 0, bps);
                std::memcpy(sector, bytes.data() + from, n);
            }
        const std::string shown = shownShortName(stored);
        if (shown != name && shown + "." != name)
            notes.push_back("stored as " + shown + ", as DOS stores the name");
        if (options.type.empty())
            notes.push_back("file, archive attribute (A), as DOS writes it");
        const Stamp stamp = stampOf(options.time, &notes);
        makeEntry(slotBytes(edits, place.slots, slot), stored, attrArchive, stamp,
                  chain.empty() ? 0 : uint32_t(chain[0]), uint32_t(bytes.size()));
        endAfter(place, slot, edits);
        stageFat(table, edits);
        return edits.commit(target, problem);
    }

    bool remove(Disk& target, const Entry& entry, std::string& problem) const override
    {
        Slots slots;
        int64_t slot = 0;
        uint8_t now[entryBytes];
        if (!locate(entry, slots, slot, now, problem))
            return false;
        const uint8_t attr = now[0x0B];
        const int64_t first = d88::readLE16(now + 0x1A);
        if (attr & attrReadOnly) {
            problem = entry.name + " is read-only (attribute R): DOS does not delete it";
            return false;
        }
        if (attr & attrDirectory) {
            Slots inner;
            if (first < 2 || first > l.lastCluster() || !slotsOf(first, inner, problem)) {
                problem = entry.name + " is a directory whose entries cannot be read" +
                          (problem.empty() ? "" : ": " + problem);
                return false;
            }
            if (!scan(inner, nullptr, -1).empty) {
                problem = "directory " + entry.name + " is not empty";
                return false;
            }
        }
        Edits edits(*this);
        std::vector<uint8_t> table = fat;
        // The chain as far as it is the entry's own: a walk stops at another file's cluster.
        if (first >= 2 && first <= l.lastCluster()) {
            std::vector<Finding> ignored;
            for (int32_t c : walk(first, entry.name, &ignored, -1))
                setFatEntry(table, c, freeCluster);
        }
        slotBytes(edits, slots, slot)[0] = 0xE5;
        dropLongName(slots, slot, now, edits);
        stageFat(table, edits);
        return edits.commit(target, problem);
    }

    bool rename(Disk& target, const Entry& entry, const std::string& name,
                std::string& problem) const override
    {
        Slots slots;
        int64_t slot = 0;
        uint8_t now[entryBytes];
        if (!locate(entry, slots, slot, now, problem))
            return false;
        uint8_t stored[11];
        if (!shortName(name, stored, problem))
            return false;
        if (scan(slots, stored, slot).conflict >= 0) {
            problem = shownShortName(stored) + " exists";
            return false;
        }
        Edits edits(*this);
        std::memcpy(slotBytes(edits, slots, slot), stored, 11);
        // A long name of the old one no longer names the file.
        dropLongName(slots, slot, now, edits);
        return edits.commit(target, problem);
    }

    bool makeDirectory(Disk& target, const std::string& dir, const std::string& name,
                       std::string& problem) const override
    {
        uint8_t stored[11];
        if (!shortName(name, stored, problem))
            return false;
        Place place;
        if (!placeFor(dir, stored, place, problem) || !roomFor(place, 1, -1, problem))
            return false;
        Edits edits(*this);
        std::vector<uint8_t> table = fat;
        const int64_t slot = takeSlot(place, table, edits);
        const int64_t cluster = freshCluster(table, edits);
        const Stamp stamp = stampOf(-1, nullptr); // no time is given for a directory
        uint8_t dots[11];
        std::memset(dots, ' ', 11);
        dots[0] = '.';
        uint8_t* first = edits.sector(l.dataStart + (cluster - 2) * l.spc, true);
        makeEntry(first, dots, attrDirectory, stamp, uint32_t(cluster), 0);
        dots[1] = '.';
        makeEntry(first + entryBytes, dots, attrDirectory, stamp, uint32_t(place.directory), 0);
        makeEntry(slotBytes(edits, place.slots, slot), stored, attrDirectory, stamp,
                  uint32_t(cluster), 0);
        endAfter(place, slot, edits);
        stageFat(table, edits);
        return edits.commit(target, problem);
    }

private:
    // The first cluster of the directory at `path` (0 for the root), as `list` takes paths.
    bool directoryAt(const std::string& path, int64_t& directory, std::string& problem) const
    {
        directory = 0;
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
        return true;
    }

    // Sectors as a write leaves them: read when first touched, written together at the end once
    // every one of them is known to take the write, so that a refusal found late writes nothing.
    class Edits {
    public:
        explicit Edits(const Fat12& of) : fs(of) {}

        // The bytes of logical sector `logical`; a file's data sector (`data`) must also read
        // clean, since its reading would tell of a damaged one.
        uint8_t* sector(int64_t logical, bool data = false)
        {
            auto found = held.find(logical);
            if (found == held.end()) {
                Held h;
                h.bytes.resize(size_t(fs.l.bps));
                h.got = fs.disk.read(fs.idOf(logical), h.bytes.data());
                found = held.emplace(logical, std::move(h)).first;
            }
            found->second.data = found->second.data || data;
            return found->second.bytes.data();
        }

        bool commit(Disk& target, std::string& problem)
        {
            for (const auto& [logical, h] : held) {
                const std::string id = describe(fs.idOf(logical));
                if (h.got.state == SectorState::missing)
                    problem = "sector " + id + " is not found: nothing written";
                else if (h.got.state == SectorState::short_)
                    problem = "sector " + id + " holds fewer bytes than its size: nothing written";
                else if (h.data && h.got.state == SectorState::damaged)
                    problem = "sector " + id + " is marked damaged: no file is written over it";
                else
                    continue;
                return false;
            }
            for (const auto& [logical, h] : held)
                if (!target.write(fs.idOf(logical), h.bytes.data(), problem))
                    return false;
            return true;
        }

    private:
        struct Held {
            std::vector<uint8_t> bytes;
            SectorRead got;
            bool data = false;
        };
        const Fat12& fs;
        std::map<int64_t, Held> held;
    };

    // A directory's slots: the sectors that hold its entries, in order.
    struct Slots {
        std::vector<int64_t> sectors;
        int64_t count = 0;
        int64_t last = 0; // a subdirectory's last cluster
    };

    size_t entriesPerSector() const { return size_t(l.bps) / entryBytes; }

    bool slotsOf(int64_t directory, Slots& slots, std::string& problem) const
    {
        slots = Slots{};
        if (directory == 0) {
            for (int64_t s = 0; s < l.rootSectors; ++s)
                slots.sectors.push_back(l.rootStart + s);
            slots.count = l.rootEntries;
            return true;
        }
        std::vector<Finding> findings;
        const std::vector<int32_t> clusters = walk(directory, "directory", &findings, -1);
        if (!findings.empty() || clusters.empty()) {
            problem = "its chain is broken" +
                      (findings.empty() ? std::string() : ": " + findings[0].problem);
            return false;
        }
        for (int32_t c : clusters)
            for (int32_t k = 0; k < l.spc; ++k)
                slots.sectors.push_back(l.dataStart + (int64_t(c) - 2) * l.spc + k);
        slots.count = std::min<int64_t>(int64_t(slots.sectors.size() * entriesPerSector()),
                                        maxDirectoryEntries);
        slots.last = clusters.back();
        return true;
    }

    // What a walk of a directory's slots to its end mark finds.
    struct Scan {
        int64_t free = -1;      // the first slot deleted or never used
        bool freeIsEnd = false; // whether that slot is the end mark
        int64_t conflict = -1;  // a live entry named `name`
        bool empty = true;      // nothing but "." and ".." and deleted entries
    };

    Scan scan(const Slots& slots, const uint8_t* name, int64_t except) const
    {
        Scan found;
        std::vector<uint8_t> sector(size_t(l.bps));
        const size_t per = entriesPerSector();
        for (int64_t i = 0; i < slots.count; ++i) {
            if (size_t(i) % per == 0)
                disk.read(idOf(slots.sectors[size_t(i) / per]), sector.data());
            const uint8_t* e = sector.data() + size_t(i) % per * entryBytes;
            if (e[0] == 0x00 || e[0] == 0xE5) {
                if (found.free < 0) {
                    found.free = i;
                    found.freeIsEnd = e[0] == 0x00;
                }
                if (e[0] == 0x00)
                    break;
                continue;
            }
            if (isDot(e))
                continue;
            found.empty = false;
            // A label is no file's name, nor a long-name piece.
            if ((e[0x0B] & attrLabel) || i == except || name == nullptr)
                continue;
            if (sameShortName(e, name))
                found.conflict = i;
        }
        return found;
    }

    void readSlot(const Slots& slots, int64_t i, uint8_t* out) const
    {
        std::vector<uint8_t> sector(size_t(l.bps));
        const size_t per = entriesPerSector();
        disk.read(idOf(slots.sectors[size_t(i) / per]), sector.data());
        std::memcpy(out, sector.data() + size_t(i) % per * entryBytes, entryBytes);
    }

    uint8_t* slotBytes(Edits& edits, const Slots& slots, int64_t i) const
    {
        const size_t per = entriesPerSector();
        return edits.sector(slots.sectors[size_t(i) / per]) + size_t(i) % per * entryBytes;
    }

    // Where a new entry of a directory goes.
    struct Place {
        int64_t directory = 0;
        Slots slots;
        Scan scan;
    };

    // The directory `dir` and its first free slot for an entry named `name`, refused where the
    // name exists there or a full root has none.
    bool placeFor(const std::string& dir, const uint8_t* name, Place& place,
                  std::string& problem) const
    {
        if (!directoryAt(dir, place.directory, problem))
            return false;
        if (!slotsOf(place.directory, place.slots, problem)) {
            problem = "directory " + dir + ": " + problem;
            return false;
        }
        place.scan = scan(place.slots, name, -1);
        if (place.scan.conflict >= 0) {
            problem = shownShortName(name) + " exists";
            return false;
        }
        if (place.scan.free < 0 && place.directory == 0) {
            problem = "the root directory is full (" + std::to_string(l.rootEntries) + " entries)";
            return false;
        }
        if (place.scan.free < 0 &&
            place.slots.count + int64_t(l.spc) * int64_t(entriesPerSector()) >
                maxDirectoryEntries) {
            problem = "directory " + dir + " is full";
            return false;
        }
        return true;
    }

    // Whether the disk has the clusters for `clusters` more and for the directory to grow a
    // cluster where it has no free slot.
    bool roomFor(const Place& place, int64_t clusters, int64_t bytes, std::string& problem) const
    {
        const int64_t grow = place.scan.free < 0 ? 1 : 0;
        const int64_t have = space().freeUnits;
        if (clusters + grow <= have)
            return true;
        problem = "the disk is full: " +
                  (bytes >= 0 ? std::to_string(bytes) + " bytes need " : std::string()) +
                  std::to_string(clusters + grow) +
                  (clusters + grow == 1 ? " cluster, " : " clusters, ") + std::to_string(have) +
                  " free";
        return false;
    }

    // A free cluster taken from 2 upward, ended in `table`, its sectors zeroed.
    int64_t freshCluster(std::vector<uint8_t>& table, Edits& edits) const
    {
        int64_t c = 2;
        while (c <= l.lastCluster() && fatEntry(table, c) != freeCluster)
            ++c;
        setFatEntry(table, c, 0xFFF);
        for (int32_t k = 0; k < l.spc; ++k)
            std::memset(edits.sector(l.dataStart + (c - 2) * l.spc + k, true), 0, size_t(l.bps));
        return c;
    }

    // The slot the new entry takes: the first free one, or the first of a cluster the
    // subdirectory grows by, as DOS grows one before it writes the file.
    int64_t takeSlot(Place& place, std::vector<uint8_t>& table, Edits& edits) const
    {
        if (place.scan.free >= 0)
            return place.scan.free;
        const int64_t c = freshCluster(table, edits);
        setFatEntry(table, place.slots.last, uint32_t(c));
        const int64_t slot = place.slots.count;
        for (int32_t k = 0; k < l.spc; ++k)
            place.slots.sectors.push_back(l.dataStart + (c - 2) * l.spc + k);
        place.slots.count = std::min<int64_t>(
            int64_t(place.slots.sectors.size() * entriesPerSector()), maxDirectoryEntries);
        place.slots.last = c;
        return slot;
    }

    // An entry written over the end mark moves the mark on: what lies in the slot after it was
    // never part of the directory, and stays out of it.
    void endAfter(const Place& place, int64_t slot, Edits& edits) const
    {
        if (!place.scan.freeIsEnd || slot != place.scan.free || slot + 1 >= place.slots.count)
            return;
        uint8_t next[entryBytes];
        readSlot(place.slots, slot + 1, next);
        if (next[0] != 0x00)
            slotBytes(edits, place.slots, slot + 1)[0] = 0x00;
    }

    // Deletes the VFAT long-name pieces just before `slot` that belong to the 8.3 name of
    // `entry`, as tools that write long names do when the short entry goes or is renamed.
    void dropLongName(const Slots& slots, int64_t slot, const uint8_t* entry, Edits& edits) const
    {
        const uint8_t sum = longNameChecksum(entry);
        for (int64_t i = slot - 1; i >= 0 && slot - i <= 20; --i) {
            uint8_t piece[entryBytes];
            readSlot(slots, i, piece);
            if (piece[0x0B] != attrLongName || piece[0] == 0xE5 || piece[0] == 0x00 ||
                piece[13] != sum)
                break;
            slotBytes(edits, slots, i)[0] = 0xE5;
        }
    }

    // The FAT sectors `table` changes, written alike to every copy.
    void stageFat(const std::vector<uint8_t>& table, Edits& edits) const
    {
        const size_t bps = size_t(l.bps);
        for (int32_t s = 0; s < l.spf; ++s) {
            const size_t at = size_t(s) * bps;
            if (std::memcmp(table.data() + at, fat.data() + at, bps) == 0)
                continue;
            for (int32_t copy = 0; copy < l.fats; ++copy)
                std::memcpy(edits.sector(int64_t(l.reserved) + int64_t(copy) * l.spf + s),
                            table.data() + at, bps);
        }
    }

    // The slot of `entry`, one that `list` gave, with its bytes as they are now; refused where
    // it is not there as listed, or is no file or directory.
    bool locate(const Entry& entry, Slots& slots, int64_t& slot, uint8_t* now,
                std::string& problem) const
    {
        if (entry.parts.size() != 2 || entry.raw.size() != entryBytes) {
            problem = entry.name + " is no entry this disk listed";
            return false;
        }
        const int64_t directory = entry.parts[0];
        slot = entry.parts[1];
        if (directory != 0 && (directory < 2 || directory > l.lastCluster())) {
            problem = entry.name + " is no entry this disk listed";
            return false;
        }
        if (!slotsOf(directory, slots, problem)) {
            problem = entry.name + ": the directory that holds it cannot be written, " + problem;
            return false;
        }
        if (slot < 0 || slot >= slots.count) {
            problem = entry.name + " is no entry this disk listed";
            return false;
        }
        readSlot(slots, slot, now);
        if (std::memcmp(now, entry.raw.data(), entryBytes) != 0) {
            problem = entry.name + " is no longer on the disk as it was listed";
            return false;
        }
        if (now[0] == 0xE5 || now[0] == 0x00) {
            problem = entry.name + " is a deleted entry";
            return false;
        }
        if (isDot(now) || (now[0x0B] & attrLabel)) {
            problem = entry.name + (isDot(now) ? " is a directory's own entry"
                                               : " is the volume label, not a file");
            return false;
        }
        return true;
    }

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
            if (entryOf(raw, entry)) {
                // Where the entry lies, for writing it again: its directory and slot.
                entry.parts = {int(directory), raw.index};
                entries.push_back(std::move(entry));
            }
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

namespace {

// The formats this writer lays out, by d88pack's names: the DOS formats of those geometries.
const struct {
    const char* shape;
    const char* what; // the knownFormats entry
} formattable[] = {
    {"2hd", "PC-98 2HD"},
    {"2dd9", "2DD 720 KB"}, // MSX-DOS 1's 0xF9 format too, value for value
    {"2hd18", "2HD 1.44 MB"},
    {"2dd8", "2DD 640 KB"}, // MSX-DOS 1's 0xFB format, and the PC-98's 640 KB one
};

constexpr char formatOem[] = "D88FS   ";

// The boot sector FORMAT writes, with the DOS 4 extension that holds the label, so that DOS and
// the tools take the disk for a DOS 5 one. No system is on the disk, so the boot code is none:
// a PC or PC-98 that boots it jumps past the BPB to a jump to itself, and stops there. An MSX
// calls offset 0x1E of the sector, where the extension's zero bytes run as NOPs up to 0x26:
// 0x29 there is ADD HL,HL, and the serial number that follows begins OR A, RET, so that its
// DISK-BASIC starts as from a disk without MSX-DOS, carry clear as "RET NC" leaves it.
std::vector<uint8_t> bootSector(const Layout& l, const uint8_t* label)
{
    std::vector<uint8_t> b(size_t(l.bps), 0);
    b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
    std::memcpy(b.data() + 3, formatOem, 8);
    d88::writeLE16(b.data() + 0x0B, uint32_t(l.bps));
    b[0x0D] = uint8_t(l.spc);
    d88::writeLE16(b.data() + 0x0E, uint32_t(l.reserved));
    b[0x10] = uint8_t(l.fats);
    d88::writeLE16(b.data() + 0x11, uint32_t(l.rootEntries));
    d88::writeLE16(b.data() + 0x13, uint32_t(l.total));
    b[0x15] = l.media;
    d88::writeLE16(b.data() + 0x16, uint32_t(l.spf));
    d88::writeLE16(b.data() + 0x18, uint32_t(l.spt));
    d88::writeLE16(b.data() + 0x1A, uint32_t(l.heads));
    // 0x1C hidden sectors, 0x20 the 32-bit count and 0x24 the drive number (a floppy's, 0) stay 0.
    b[0x26] = 0x29;
    b[0x27] = 0xB7, b[0x28] = 0xC9; // the serial number, 0000-C9B7
    std::memcpy(b.data() + 0x2B,
                label != nullptr ? label : reinterpret_cast<const uint8_t*>("NO NAME    "), 11);
    std::memcpy(b.data() + 0x36, "FAT12   ", 8);
    b[0x3E] = 0xEB, b[0x3F] = 0xFE;
    b[0x1FE] = 0x55, b[0x1FF] = 0xAA;
    return b;
}

} // namespace

bool formatFat12(Disk& blank, const Shape& shape, const std::string& label, std::string& problem)
{
    const Known* known = nullptr;
    for (const auto& f : formattable)
        if (shape.name == f.shape)
            for (const Known& k : knownFormats)
                if (std::strcmp(k.what, f.what) == 0)
                    known = &k;
    if (known == nullptr) {
        problem = "fat12 formats 2hd (PC-98), 2dd9, 2hd18 and 2dd8 disks, not " + shape.name;
        return false;
    }
    if (shape.cylinders != known->cylinders || shape.heads != known->heads ||
        shape.sectors != known->spt || shape.n != known->n || shape.fmTrack0N >= 0) {
        problem = shape.name + " disks of this shape are no " + known->what + " disks";
        return false;
    }
    uint8_t name[11];
    bool none = true;
    if (!labelBytes(label, name, none, problem))
        return false;
    const Layout l = layoutOf(*known);
    auto idOf = [&](int64_t logical) {
        return SectorId{int(logical / (int64_t(l.spt) * l.heads)), int(logical / l.spt % l.heads),
                        int(logical % l.spt + 1), l.n};
    };
    std::vector<uint8_t> sector = bootSector(l, none ? nullptr : name);
    if (!blank.write(idOf(0), sector.data(), problem))
        return false;
    // Every FAT copy alike: the media byte and 0xFFF for entries 0 and 1, every cluster free.
    for (int32_t copy = 0; copy < l.fats; ++copy)
        for (int32_t s = 0; s < l.spf; ++s) {
            std::fill(sector.begin(), sector.end(), uint8_t(0));
            if (s == 0)
                sector[0] = l.media, sector[1] = 0xFF, sector[2] = 0xFF;
            if (!blank.write(idOf(int64_t(l.reserved) + int64_t(copy) * l.spf + s), sector.data(),
                             problem))
                return false;
        }
    // An empty root but for the label; the data area is left as the blank disk has it.
    for (int64_t s = 0; s < l.rootSectors; ++s) {
        std::fill(sector.begin(), sector.end(), uint8_t(0));
        if (s == 0 && !none)
            makeEntry(sector.data(), name, attrLabel, stampOf(-1, nullptr), 0, 0);
        if (!blank.write(idOf(l.rootStart + s), sector.data(), problem))
            return false;
    }
    return true;
}

} // namespace d88fs
