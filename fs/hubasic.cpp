// Hu-BASIC disks (Sharp X1; S-OS programs are ordinary entries of it).
//
// The disk is counted in logical sectors of 256 bytes, slot by slot (slot x sectors per track +
// R - 1), and allocated in clusters of 16 of them. Clusters 0 and 1 (and 2 on a 2HD disk) hold
// the boot sector, the FAT and the root directory, and are chained in the FAT as a file of their
// own. The FAT gives one byte per cluster: 0x00 free, 0x80 + (n - 1) the last cluster with n
// sectors used, else the next cluster's low seven bits, whose upper bits sit 128 bytes on in the
// same sector. The directory is 16 sectors of 32-byte entries; mode 0xFF ends it.
//
// Writing follows the public tools, whose order the real disks show: clusters lowest free first,
// a new entry in the first slot deleted (mode 0x00) or ending the directory, and only the file's
// own sectors written, the last padded with zeros; the rest of its last cluster is left as it was.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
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

SectorId logicalId(const Layout& layout, int logical)
{
    const int slot = logical / layout.sectorsPerTrack;
    return SectorId{slot / 2, slot % 2, logical % layout.sectorsPerTrack + 1, 1};
}

uint8_t toBcd(int v)
{
    return uint8_t((v / 10) << 4 | v % 10);
}

// The date field for `time` (seconds since 1970, UTC); false where the two-digit year cannot
// hold it as the reader takes it back (1980-2079).
bool bcdDate(int64_t time, uint8_t* out)
{
    constexpr int64_t from1980 = 315532800, from2080 = 3471292800;
    if (time < from1980 || time >= from2080 || time > std::numeric_limits<std::time_t>::max())
        return false;
    const std::time_t t = std::time_t(time);
    std::tm parts{};
    if (!gmtime_r(&t, &parts))
        return false;
    out[0] = toBcd(parts.tm_year % 100);
    out[1] = uint8_t((parts.tm_mon + 1) << 4 | parts.tm_wday); // Sunday is 0
    out[2] = toBcd(parts.tm_mday);
    out[3] = toBcd(parts.tm_hour);
    out[4] = toBcd(parts.tm_min);
    return true;
}

// Text as an ASCII file holds it: no control byte but tab, line feed, form feed and carriage
// return, and its one 0x1A last.
bool looksAscii(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty() || bytes.back() != 0x1A)
        return false;
    return std::all_of(bytes.begin(), bytes.end() - 1, [](uint8_t b) {
        return b >= 0x20 || b == '\t' || b == '\n' || b == '\f' || b == '\r';
    });
}

// The name and extension fields, padded with spaces, for `typed`: the extension follows its
// last ".". A name the fields cannot hold as typed is refused, never cut.
bool fieldsOf(const std::string& typed, uint8_t* fields, std::string& problem)
{
    std::string bytes;
    if (!storedName(typed, Charset::jisX0201, bytes, problem))
        return false;
    const size_t dot = bytes.rfind('.');
    const std::string stem = dot == std::string::npos ? bytes : bytes.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : bytes.substr(dot + 1);
    if (stem.empty()) {
        problem = "a name is needed before the extension";
        return false;
    }
    if (stem.size() > size_t(nameBytes)) {
        problem = "the name is longer than Hu-BASIC's " + std::to_string(nameBytes) +
                  " characters before the extension";
        return false;
    }
    if (ext.size() > size_t(extBytes)) {
        problem =
            "the extension is longer than Hu-BASIC's " + std::to_string(extBytes) + " characters";
        return false;
    }
    for (const char c : stem + ext)
        if (!showable(uint8_t(c))) {
            const uint8_t b = uint8_t(c);
            problem = "the character " + showName(&b, 1, Charset::jisX0201) +
                      " cannot be in a Hu-BASIC name";
            return false;
        }
    // Spaces are the padding: a name that begins or ends with one would not read back as typed.
    if (stem.front() == ' ' || stem.back() == ' ' || (!ext.empty() && ext.back() == ' ')) {
        problem = "a Hu-BASIC name cannot begin or end with a space";
        return false;
    }
    std::fill(fields, fields + nameBytes + extBytes, uint8_t(' '));
    std::copy(stem.begin(), stem.end(), fields);
    std::copy(ext.begin(), ext.end(), fields + nameBytes);
    return true;
}

uint8_t folded(uint8_t b)
{
    return b >= 'a' && b <= 'z' ? uint8_t(b - 'a' + 'A') : b;
}

// Whether two name and extension fields are one name, as the tools match them: in upper case.
bool sameFields(const uint8_t* a, const uint8_t* b)
{
    for (int i = 0; i < nameBytes + extBytes; ++i)
        if (folded(a[i]) != folded(b[i]))
            return false;
    return true;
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
        int dirKey = rootKey;
        const std::vector<uint8_t>* dir = directoryAt(path, dirKey, problem);
        if (!dir)
            return false;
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

    bool put(Disk& disk, const std::string& dir, const std::string& name,
             const std::vector<uint8_t>& bytes, const PutOptions& options,
             std::vector<std::string>& notes, std::string& problem) const override
    {
        int dirKey = rootKey;
        const std::vector<uint8_t>* directory = directoryAt(dir, dirKey, problem);
        if (!directory)
            return false;
        uint8_t fields[nameBytes + extBytes];
        if (!fieldsOf(name, fields, problem))
            return false;
        if (named(*directory, fields, name, -1)) {
            problem = "a file of that name exists";
            return false;
        }

        const std::string type =
            options.type.empty() ? (looksAscii(bytes) ? "ascii" : "binary") : options.type;
        if (options.type.empty())
            notes.push_back(type + ", from its bytes");
        const uint8_t mode = type == "binary"  ? modeBinary
                             : type == "basic" ? modeBasic
                             : type == "ascii" ? modeAscii
                                               : 0;
        if (mode == 0) {
            problem = "no hubasic type " + type + " (binary, basic or ascii)";
            return false;
        }
        // An ASCII file keeps no size: it ends at its first 0x1A, so bytes after one would be
        // lost, and a file without one gets one.
        bool addMark = false;
        if (mode == modeAscii) {
            const auto mark = std::find(bytes.begin(), bytes.end(), uint8_t(0x1A));
            if (mark == bytes.end()) {
                addMark = true;
                notes.push_back("ascii: its end mark 0x1A added");
            } else if (mark + 1 != bytes.end()) {
                problem = "an ascii file ends at its first 0x1A, and " +
                          std::to_string(bytes.end() - mark - 1) +
                          " bytes follow it here (put it as binary)";
                return false;
            }
        } else if (bytes.size() > 0xFFFF) {
            problem = std::to_string(bytes.size()) +
                      " bytes are too many for the size field, which holds at most 65535";
            return false;
        }

        for (const int64_t address : {options.load, options.exec})
            if (address < -1 || address > 0xFFFF) {
                problem = "an address is 0 to 0xFFFF";
                return false;
            }
        const uint32_t load = options.load >= 0 ? uint32_t(options.load) : 0;
        uint32_t exec = options.exec >= 0 ? uint32_t(options.exec) : 0;
        if (options.exec < 0 && options.load >= 0) {
            exec = load;
            notes.push_back("exec address " + hex4(exec) + ", its load address");
        } else if (options.load < 0 && options.exec < 0 && mode == modeBinary) {
            notes.push_back("load and exec addresses 0x0000, none given");
        }

        uint8_t date[dateBytes] = {};
        if (options.time >= 0 && !bcdDate(options.time, date))
            notes.push_back("no date: the two-digit year holds 1980 to 2079 only");

        const int slot = freeSlot(*directory);
        if (slot < 0) {
            problem = "the directory is full (" + std::to_string(directoryEntries) + " entries)";
            return false;
        }

        // Sectors taken, the empty file's one included; the last is padded with zeros.
        const int64_t length = int64_t(bytes.size()) + (addMark ? 1 : 0);
        const int64_t sectors = std::max<int64_t>(1, (length + sectorBytes - 1) / sectorBytes);
        const int64_t needed = (sectors + sectorsPerCluster - 1) / sectorsPerCluster;
        std::vector<int> chain = freeClusters();
        if (int64_t(chain.size()) < needed) {
            problem = "the disk is full: the file takes " + std::to_string(needed) +
                      " clusters of " + std::to_string(clusterBytes) + " bytes, and " +
                      std::to_string(chain.size()) + " are free";
            return false;
        }
        chain.resize(size_t(needed));

        Plan plan;
        for (int64_t s = 0; s < sectors; ++s) {
            std::vector<uint8_t> sector(size_t(sectorBytes), 0x00);
            const int64_t from = s * sectorBytes;
            const int64_t to = std::min<int64_t>(int64_t(bytes.size()), from + sectorBytes);
            if (from < to)
                std::copy(bytes.begin() + from, bytes.begin() + to, sector.begin());
            if (addMark && length - 1 >= from && length - 1 < from + sectorBytes)
                sector[size_t(length - 1 - from)] = 0x1A;
            plan.push_back({chain[size_t(s / sectorsPerCluster)] * sectorsPerCluster +
                                int(s % sectorsPerCluster),
                            std::move(sector)});
        }

        std::vector<uint8_t> low = low_, high = high_;
        for (size_t k = 0; k < chain.size(); ++k) {
            const size_t c = size_t(chain[k]);
            if (k + 1 < chain.size()) {
                low[c] = uint8_t(chain[k + 1] & 0x7F);
                high[c] = uint8_t(chain[k + 1] >> 7);
            } else {
                low[c] = uint8_t(lastFirst + (sectors - 1) % sectorsPerCluster);
                high[c] = 0;
            }
        }
        addFat(plan, low, high);

        std::vector<uint8_t> updated = *directory;
        uint8_t* e = updated.data() + size_t(slot) * entryBytes;
        const bool wasEnd = e[modeOffset] == modeEnd;
        std::fill(e, e + entryBytes, uint8_t(0));
        e[modeOffset] = mode;
        std::copy(fields, fields + nameBytes + extBytes, e + nameOffset);
        e[passwordOffset] = noPassword;
        d88::writeLE16(e + sizeOffset, mode == modeAscii ? 0 : uint32_t(bytes.size()));
        d88::writeLE16(e + loadOffset, load);
        d88::writeLE16(e + execOffset, exec);
        std::copy(date, date + dateBytes, e + dateOffset);
        e[clusterLowOffset] = uint8_t(chain.front() & 0x7F);
        e[clusterHighOffset] = uint8_t(chain.front() >> 7);
        // Taking the end mark's slot: what lay beyond it stays beyond the end.
        if (wasEnd && slot + 1 < directoryEntries)
            updated[size_t(slot + 1) * entryBytes + modeOffset] = modeEnd;
        addDirectory(plan, dirKey, *directory, updated);
        return carryOut(disk, plan, problem);
    }

    bool remove(Disk& disk, const Entry& entry, std::string& problem) const override
    {
        int dirKey = rootKey, index = 0;
        const std::vector<uint8_t>* directory = listed(entry, dirKey, index, problem);
        if (!directory)
            return false;
        const uint8_t* e = directory->data() + size_t(index) * entryBytes;
        const auto owner = directoryOwners_.find(firstOf(e));
        if (owner != directoryOwners_.end() && owner->second == std::vector<int>{dirKey, index}) {
            const std::vector<Entry> inside =
                entriesOf(subdirectories_.at(owner->first), owner->first);
            if (std::any_of(inside.begin(), inside.end(),
                            [](const Entry& in) { return !in.deleted; })) {
                problem = "the directory is not empty";
                return false;
            }
        }
        // The chain as the claims walked it: never into another file's clusters.
        std::vector<uint8_t> low = low_, high = high_;
        std::vector<SectorId> sectors;
        for (const int c : walk(firstOf(e), ownerOf(entry), entry.name, nullptr, sectors)) {
            low[size_t(c)] = 0;
            high[size_t(c)] = 0;
        }
        Plan plan;
        addFat(plan, low, high);
        std::vector<uint8_t> updated = *directory;
        updated[size_t(index) * entryBytes + modeOffset] = modeDeleted;
        addDirectory(plan, dirKey, *directory, updated);
        return carryOut(disk, plan, problem);
    }

    bool rename(Disk& disk, const Entry& entry, const std::string& name,
                std::string& problem) const override
    {
        int dirKey = rootKey, index = 0;
        const std::vector<uint8_t>* directory = listed(entry, dirKey, index, problem);
        if (!directory)
            return false;
        uint8_t fields[nameBytes + extBytes];
        if (!fieldsOf(name, fields, problem))
            return false;
        if (named(*directory, fields, name, index)) {
            problem = "a file of that name exists";
            return false;
        }
        std::vector<uint8_t> updated = *directory;
        std::copy(fields, fields + nameBytes + extBytes,
                  updated.begin() + long(size_t(index) * entryBytes + nameOffset));
        Plan plan;
        addDirectory(plan, dirKey, *directory, updated);
        return carryOut(disk, plan, problem);
    }

private:
    static constexpr int rootKey = -1;
    static constexpr int noOwner = -1;

    // Sectors to write, by logical number, each 256 bytes.
    using Plan = std::vector<std::pair<int, std::vector<uint8_t>>>;

    static std::string hex4(uint32_t v)
    {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", unsigned(v & 0xFFFF));
        return text;
    }

    int firstSectorOf(int dirKey) const
    {
        return dirKey == rootKey ? layout_.directoryFirst : dirKey * sectorsPerCluster;
    }

    // Whether a live entry of `dir` but the one at `skip` has the name of `fields`, or is the
    // one `typed` names.
    bool named(const std::vector<uint8_t>& dir, const uint8_t* fields, const std::string& typed,
               int skip) const
    {
        for (int i = 0; i < directoryEntries; ++i) {
            const uint8_t* e = dir.data() + size_t(i) * entryBytes;
            if (e[modeOffset] == modeEnd)
                break;
            if (e[modeOffset] == modeDeleted || blank(e) || i == skip)
                continue;
            Entry probe;
            probe.raw.assign(e, e + entryBytes);
            if (sameFields(e + nameOffset, fields) || matches(probe, typed))
                return true;
        }
        return false;
    }

    // The first slot a new entry takes: a deleted one or the end mark's.
    static int freeSlot(const std::vector<uint8_t>& dir)
    {
        for (int i = 0; i < directoryEntries; ++i) {
            const uint8_t mode = dir[size_t(i) * entryBytes + modeOffset];
            if (mode == modeEnd || mode == modeDeleted)
                return i;
        }
        return -1;
    }

    // The free clusters, lowest first, as the tools take them.
    std::vector<int> freeClusters() const
    {
        std::vector<int> found;
        for (int c = layout_.reserved; c < layout_.clusters; ++c)
            if (isFree(c) && subdirectories_.count(c) == 0)
                found.push_back(c);
        return found;
    }

    // The directory and slot of `entry` as `list` gave it, where it is still a live entry there.
    const std::vector<uint8_t>* listed(const Entry& entry, int& dirKey, int& index,
                                       std::string& problem) const
    {
        problem = "not an entry of this disk as listed";
        if (entry.raw.size() != size_t(entryBytes) || entry.parts.size() != 2)
            return nullptr;
        dirKey = entry.parts[0];
        index = entry.parts[1];
        const std::vector<uint8_t>* dir = nullptr;
        if (dirKey == rootKey) {
            dir = &root_;
        } else {
            const auto sub = subdirectories_.find(dirKey);
            if (sub == subdirectories_.end())
                return nullptr;
            dir = &sub->second;
        }
        if (index < 0 || index >= directoryEntries)
            return nullptr;
        for (int i = 0; i < index; ++i)
            if ((*dir)[size_t(i) * entryBytes + modeOffset] == modeEnd)
                return nullptr;
        const uint8_t* e = dir->data() + size_t(index) * entryBytes;
        if (!std::equal(e, e + entryBytes, entry.raw.begin()))
            return nullptr;
        if (e[modeOffset] == modeDeleted || e[modeOffset] == modeEnd || blank(e)) {
            problem = "the entry is deleted";
            return nullptr;
        }
        problem.clear();
        return dir;
    }

    // The FAT's sectors that `low` and `high` change.
    void addFat(Plan& plan, const std::vector<uint8_t>& low, const std::vector<uint8_t>& high) const
    {
        for (int s = 0; s < layout_.fatSectors; ++s) {
            const size_t from = size_t(s * clustersPerFatSector);
            if (std::equal(low.begin() + long(from),
                           low.begin() + long(from) + clustersPerFatSector,
                           low_.begin() + long(from)) &&
                std::equal(high.begin() + long(from),
                           high.begin() + long(from) + clustersPerFatSector,
                           high_.begin() + long(from)))
                continue;
            std::vector<uint8_t> sector(static_cast<size_t>(sectorBytes));
            std::copy(low.begin() + long(from), low.begin() + long(from) + clustersPerFatSector,
                      sector.begin());
            std::copy(high.begin() + long(from), high.begin() + long(from) + clustersPerFatSector,
                      sector.begin() + clustersPerFatSector);
            plan.push_back({layout_.fatFirst + s, std::move(sector)});
        }
    }

    // The sectors of directory `dirKey` that `updated` changes.
    void addDirectory(Plan& plan, int dirKey, const std::vector<uint8_t>& was,
                      const std::vector<uint8_t>& updated) const
    {
        for (int s = 0; s < directorySectors; ++s) {
            const long from = long(s) * sectorBytes;
            if (std::equal(updated.begin() + from, updated.begin() + from + sectorBytes,
                           was.begin() + from))
                continue;
            plan.push_back({firstSectorOf(dirKey) + s,
                            std::vector<uint8_t>(updated.begin() + from,
                                                 updated.begin() + from + sectorBytes)});
        }
    }

    // Writes the plan's sectors, once every one of them is found whole: a write refused half
    // way leaves what it can least broken.
    bool carryOut(Disk& disk, const Plan& plan, std::string& problem) const
    {
        if (!disk.writable()) {
            problem = "the disk is not open for writing";
            return false;
        }
        uint8_t scratch[sectorBytes];
        for (const auto& [logical, bytes] : plan) {
            const SectorRead got = disk.read(idOf(logical), scratch);
            if (got.state != SectorState::found) {
                problem = "sector " + describe(idOf(logical)) + " " + stateWords(got.state);
                return false;
            }
        }
        for (const auto& [logical, bytes] : plan)
            if (!disk.write(idOf(logical), bytes.data(), problem))
                return false;
        return true;
    }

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

    SectorId idOf(int logical) const { return logicalId(layout_, logical); }

    // The directory at `path`, as `list` takes it, and its key: rootKey or its cluster.
    const std::vector<uint8_t>* directoryAt(const std::string& path, int& dirKey,
                                            std::string& problem) const
    {
        const std::vector<uint8_t>* dir = &root_;
        dirKey = rootKey;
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
                return nullptr;
            }
            dir = &subdirectories_.at(next);
            dirKey = next;
        }
        return dir;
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
        return kindBits(mode) == 1 && (mode & modeUnknown) == 0 && plausibleFields(e);
    }

    // The entry's fields but its mode: what a deleted entry keeps.
    bool plausibleFields(const uint8_t* e) const
    {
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

    // Whether a cluster's bytes are a directory: its first entry ends the directory or is a
    // plausible one, or one deleted that was (a deletion marks the mode alone).
    bool holdsDirectory(const std::vector<uint8_t>& bytes) const
    {
        const uint8_t* first = bytes.data();
        if (first[modeOffset] == modeDeleted)
            return plausibleFields(first);
        return first[modeOffset] == modeEnd || plausible(first);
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

bool formatHuBasic(Disk& blank, const Shape& shape, const std::string&, std::string& problem)
{
    // Hu-BASIC keeps no volume label: the label names the image alone.
    const Layout* layout = shape.name == "2d"         ? &layout2D
                           : shape.name == "2dd16"    ? &layout2DD
                           : shape.name == "2hd26mfm" ? &layout2HD
                                                      : nullptr;
    if (!layout || shape.cylinders != layout->cylinders || shape.heads != 2 ||
        shape.sectors != layout->sectorsPerTrack || shape.n != 1 || shape.fmTrack0N >= 0) {
        problem = "hubasic disks are 2d, 2dd16 or 2hd26mfm (16 or 26 sectors of 256 bytes on "
                  "every track), not " +
                  shape.name;
        return false;
    }
    // The FAT chains the system's clusters and marks those past the disk; the directory is all
    // end marks; every other sector keeps the format's 0xE5.
    std::vector<uint8_t> sector(static_cast<size_t>(sectorBytes));
    for (int s = 0; s < layout->fatSectors; ++s) {
        std::fill(sector.begin(), sector.end(), uint8_t(0));
        for (int k = 0; k < clustersPerFatSector; ++k) {
            const int c = s * clustersPerFatSector + k;
            sector[size_t(k)] = c == 0                                          ? uint8_t(0x01)
                                : c < layout->reserved || c >= layout->clusters ? pastDisk
                                                                                : uint8_t(0);
        }
        if (!blank.write(logicalId(*layout, layout->fatFirst + s), sector.data(), problem))
            return false;
    }
    std::fill(sector.begin(), sector.end(), modeEnd);
    for (int s = 0; s < directorySectors; ++s)
        if (!blank.write(logicalId(*layout, layout->directoryFirst + s), sector.data(), problem))
            return false;
    return true;
}

} // namespace d88fs
