// Tests of writing the fat12 file system: format of every geometry DOS uses, then files put,
// removed and renamed, directories made, each read back by the library and, where installed, by
// mtools and fsck.fat from the raw image, with every byte outside what a write must change
// compared against the disk before it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

#include "builder/fat12_disk.h"
#include "d88/d88file.h"
#include "fs/filesystem.h"
#include "fs/systems.h"
#include "tests/support/run.h"

namespace {

using d88build::Bytes;
using d88build::Image;
using d88fs::Entry;
using d88fs::Finding;
using testsupport::TempDir;

// A geometry d88pack formats, and the DOS volume on it as the documents give it.
struct Geometry {
    const char* name;
    int cylinders, heads, sectors, n;
    uint8_t d88Media;
    uint8_t media;
    int clusterBytes, rootEntries, fatSectors, dataStart;
    int64_t freeBytes;
};

const Geometry geometries[] = {
    {"2hd", 77, 2, 8, 3, 0x20, 0xFE, 1024, 192, 2, 11, 1250304},
    {"2dd9", 80, 2, 9, 2, 0x10, 0xF9, 1024, 112, 3, 14, 730112},
    {"2hd18", 80, 2, 18, 2, 0x20, 0xF0, 512, 224, 9, 33, 1457664},
    {"2dd8", 80, 2, 8, 2, 0x10, 0xFB, 1024, 112, 2, 12, 649216},
};

const Geometry& geometry(const std::string& name)
{
    for (const Geometry& g : geometries)
        if (name == g.name)
            return g;
    throw std::runtime_error("no geometry " + name);
}

int sectorBytes(const Geometry& g)
{
    return 128 << g.n;
}

std::tuple<int, int, int> idOfLogical(const Geometry& g, int logical)
{
    return {logical / (g.sectors * g.heads), logical / g.sectors % g.heads,
            logical % g.sectors + 1};
}

// A disk as the formatter is handed one: every sector of the geometry, 0xE5 throughout, each
// track's records stored in `order` (empty: ascending).
Image blankImage(const Geometry& g, const std::vector<int>& order = {})
{
    Image image;
    image.mediaType = g.d88Media;
    std::vector<int> rs = order;
    if (rs.empty())
        for (int r = 1; r <= g.sectors; ++r)
            rs.push_back(r);
    for (int c = 0; c < g.cylinders; ++c)
        for (int h = 0; h < g.heads; ++h)
            for (int r : rs)
                image.tracks[c * 2 + h].push_back(
                    d88build::filledSector(c, h, r, g.n, size_t(sectorBytes(g)), 0xE5));
    return image;
}

// A disk held in memory as a command that writes one holds it: its file's bytes, written in
// place through Disk::write.
struct Held {
    TempDir dir;
    std::string path;
    Bytes bytes;
    d88::D88File file;
    std::unique_ptr<d88fs::Disk> disk;
    std::unique_ptr<d88fs::FileSystem> fs;

    // After a write the file system is read again, as the interface asks.
    void reopen() { fs = d88fs::openFat12(*disk); }
    const d88fs::FileSystem& sys() const { return *fs; }
};

std::unique_ptr<Held> hold(const Bytes& bytes)
{
    auto h = std::make_unique<Held>();
    h->path = h->dir / "disk.d88";
    h->bytes = bytes;
    EXPECT_TRUE(d88build::writeFile(h->path, h->bytes));
    EXPECT_TRUE(h->file.open(h->path.c_str()));
    h->file.readFrom(h->bytes.data(), int64_t(h->bytes.size()));
    EXPECT_TRUE(h->file.selectImage(0));
    h->disk = std::make_unique<d88fs::Disk>(h->file, h->bytes.data(), int64_t(h->bytes.size()));
    h->reopen();
    return h;
}

d88fs::Shape shapeOf(const Geometry& g)
{
    d88fs::Shape s;
    s.name = g.name;
    s.cylinders = g.cylinders;
    s.heads = g.heads;
    s.sectors = g.sectors;
    s.n = g.n;
    return s;
}

std::unique_ptr<Held> formatted(const Geometry& g, const std::string& label = "",
                                const std::vector<int>& order = {})
{
    auto h = hold(blankImage(g, order).bytes());
    std::string problem;
    EXPECT_TRUE(d88fs::formatFat12(*h->disk, shapeOf(g), label, problem)) << problem;
    h->reopen();
    EXPECT_NE(h->fs, nullptr);
    return h;
}

std::string shown(const std::vector<Finding>& findings)
{
    std::string out;
    for (const Finding& f : findings)
        out += f.subject + ": " + f.problem + "\n";
    return out;
}

std::string findingsOf(const Held& h)
{
    return shown(d88fs::checkAll(*h.disk, h.sys()));
}

std::vector<Entry> listed(const Held& h, const std::string& path)
{
    std::vector<Entry> entries;
    std::string problem;
    EXPECT_TRUE(h.sys().list(path, entries, problem)) << path << ": " << problem;
    return entries;
}

const Entry* named(const std::vector<Entry>& entries, const std::string& name)
{
    for (const Entry& e : entries)
        if (e.name == name && !e.deleted)
            return &e;
    return nullptr;
}

Bytes pattern(size_t size, int seed)
{
    Bytes out(size);
    uint32_t x = uint32_t(seed) * 2654435761u + 7;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = uint8_t(x >> 16);
    }
    return out;
}

constexpr int64_t leapDay = 1709214331; // 2024-02-29 13:45:31 UTC

// Puts a file and reads the disk again; the problem, "" where it was written.
std::string put(Held& h, const std::string& dir, const std::string& name, const Bytes& data,
                int64_t time = leapDay, std::vector<std::string>* notesOut = nullptr)
{
    d88fs::PutOptions options;
    options.time = time;
    std::vector<std::string> notes;
    std::string problem;
    const bool done = h.sys().put(*h.disk, dir, name, data, options, notes, problem);
    if (notesOut != nullptr)
        *notesOut = notes;
    h.reopen();
    return done ? "" : problem.empty() ? "(refused with no problem)" : problem;
}

std::string removed(Held& h, const std::string& dir, const std::string& name)
{
    const std::vector<Entry> entries = listed(h, dir);
    const Entry* e = named(entries, name);
    if (e == nullptr)
        return "no entry " + name;
    std::string problem;
    const bool done = h.sys().remove(*h.disk, *e, problem);
    h.reopen();
    return done ? "" : problem;
}

std::string madeDirectory(Held& h, const std::string& dir, const std::string& name)
{
    std::string problem;
    const bool done = h.sys().makeDirectory(*h.disk, dir, name, problem);
    h.reopen();
    return done ? "" : problem;
}

Bytes readBack(const Held& h, const std::string& dir, const std::string& name)
{
    const std::vector<Entry> entries = listed(h, dir);
    const Entry* e = named(entries, name);
    if (e == nullptr) {
        ADD_FAILURE() << "no entry " << dir << "/" << name;
        return {};
    }
    const d88fs::FileData data = d88fs::readFile(*h.disk, h.sys(), *e);
    EXPECT_EQ(shown(data.findings), "");
    return data.bytes;
}

// The bytes of logical sector `logical`, read by the reader, not through the file system.
Bytes logicalSector(const Held& h, const Geometry& g, int logical)
{
    const auto [c, hd, r] = idOfLogical(g, logical);
    Bytes out(size_t(sectorBytes(g)));
    h.disk->read({c, hd, r, g.n}, out.data());
    return out;
}

// FAT entry `k` of copy `copy`, decoded by the test itself.
unsigned fatOf(const Held& h, const Geometry& g, int k, int copy = 0)
{
    Bytes fat;
    for (int s = 0; s < g.fatSectors; ++s) {
        const Bytes sector = logicalSector(h, g, 1 + copy * g.fatSectors + s);
        fat.insert(fat.end(), sector.begin(), sector.end());
    }
    const size_t at = size_t(k) * 3 / 2;
    return k % 2 == 0 ? fat[at] | (fat[at + 1] & 0x0Fu) << 8
                      : fat[at] >> 4 | unsigned(fat[at + 1]) << 4;
}

void expectCopiesAlike(const Held& h, const Geometry& g)
{
    for (int s = 0; s < g.fatSectors; ++s)
        EXPECT_TRUE(logicalSector(h, g, 1 + s) == logicalSector(h, g, 1 + g.fatSectors + s))
            << "FAT sector " << s;
}

using Ids = std::set<std::tuple<int, int, int>>;

// The sectors (C, H, R) whose data differ between two versions of a disk's file; a byte that
// differs outside every record's data fails the test, as does any change of the file's size.
Ids changedSectors(const Bytes& before, const Bytes& after)
{
    Ids changed;
    EXPECT_EQ(before.size(), after.size());
    if (before.size() != after.size())
        return changed;
    TempDir dir;
    const std::string path = dir / "before.d88";
    EXPECT_TRUE(d88build::writeFile(path, before));
    d88::D88File file;
    EXPECT_TRUE(file.open(path.c_str()));
    EXPECT_TRUE(file.selectImage(0));
    struct Range {
        int64_t from, to;
        std::tuple<int, int, int> id;
    };
    std::vector<Range> ranges;
    std::vector<d88::Record> records(256);
    for (int slot = 0; slot < d88::trackSlots; ++slot) {
        const int32_t got = file.readRecords(slot, records.data(), int32_t(records.size()));
        for (int32_t i = 0; i < got; ++i)
            ranges.push_back({records[size_t(i)].dataOffset,
                              records[size_t(i)].dataOffset + records[size_t(i)].dataSize,
                              {records[size_t(i)].c, records[size_t(i)].h, records[size_t(i)].r}});
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.from < b.from; });
    // Each record's data as a whole, then every byte between them.
    int64_t covered = 0;
    int outside = 0;
    auto outsideDiffer = [&](int64_t from, int64_t to) {
        for (int64_t i = from; i < to; ++i)
            if (before[size_t(i)] != after[size_t(i)] && ++outside <= 3)
                ADD_FAILURE() << "byte " << i << " changed outside any record's data";
    };
    for (const Range& r : ranges) {
        outsideDiffer(covered, std::max(covered, r.from));
        if (!std::equal(before.begin() + r.from, before.begin() + r.to, after.begin() + r.from))
            changed.insert(r.id);
        covered = std::max(covered, r.to);
    }
    outsideDiffer(covered, int64_t(before.size()));
    return changed;
}

// The FAT copies' and the root directory's sectors.
Ids systemSectors(const Geometry& g)
{
    Ids ids;
    for (int l = 1; l < g.dataStart; ++l)
        ids.insert(idOfLogical(g, l));
    return ids;
}

Ids chainSectors(const Held& h, const std::string& dir, const std::string& name)
{
    Ids ids;
    const std::vector<Entry> entries = listed(h, dir);
    const Entry* e = named(entries, name);
    if (e == nullptr)
        return ids;
    std::vector<Finding> findings;
    for (const d88fs::SectorId& id : h.sys().chainOf(*e, findings).sectors)
        ids.insert({id.c, id.h, id.r});
    return ids;
}

void expectWithin(const Ids& changed, const Ids& allowed)
{
    for (const auto& id : changed)
        EXPECT_TRUE(allowed.count(id) > 0)
            << "sector C" << std::get<0>(id) << " H" << std::get<1>(id) << " R" << std::get<2>(id)
            << " changed";
}

// The independent tools, where installed.
bool haveMtools()
{
    return std::string(MCOPY_PATH) != "";
}

std::string mtool(const std::string& name)
{
    const std::string mcopy = MCOPY_PATH;
    return mcopy.substr(0, mcopy.rfind('/') + 1) + name;
}

std::string fsckFat()
{
    for (const char* path : {"/sbin/fsck.fat", "/usr/sbin/fsck.fat"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}

// The raw image of the held disk, as d88raw writes it.
std::string rawImage(Held& h)
{
    EXPECT_TRUE(d88build::writeFile(h.path, h.bytes));
    const std::string raw = h.dir / "disk.img";
    const testsupport::Result r =
        testsupport::run({D88RAW_PATH, "-q", "-o", raw, h.path}, h.dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return raw;
}

std::string mcopied(Held& h, const std::string& raw, const std::string& path)
{
    const testsupport::Result r =
        testsupport::run({MCOPY_PATH, "-n", "-i", raw, "::" + path, "-"}, h.dir.path());
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    return r.out;
}

std::string mdir(Held& h, const std::string& raw, const std::string& path)
{
    const testsupport::Result r =
        testsupport::run({mtool("mdir"), "-i", raw, "::" + path}, h.dir.path());
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    return r.out;
}

void expectFsckClean(Held& h, const std::string& raw)
{
    if (fsckFat().empty())
        return;
    const testsupport::Result r = testsupport::run({fsckFat(), "-n", raw}, h.dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Fat12Write, FormatsEveryGeometryAsDos)
{
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.name);
        const Bytes blank = blankImage(g).bytes();
        auto h = formatted(g, "Disk One");
        ASSERT_NE(h->fs, nullptr);
        EXPECT_EQ(h->sys().score(), 100) << h->sys().evidence();
        EXPECT_EQ(findingsOf(*h), "");
        EXPECT_EQ(h->sys().space().freeBytes, g.freeBytes);
        const std::vector<Entry> root = listed(*h, "");
        ASSERT_EQ(root.size(), 1u);
        EXPECT_TRUE(root[0].label);
        EXPECT_EQ(root[0].name, "DISK ONE"); // upper-cased, as LABEL stores it
        EXPECT_EQ(root[0].date, "1980-01-01 00:00:00");

        // The boot sector: a jump, the BPB of the format, the DOS 4 extension with the label.
        const Bytes boot = logicalSector(*h, g, 0);
        EXPECT_EQ(boot[0], 0xEB);
        EXPECT_EQ(boot[2], 0x90);
        const auto le16 = [&](size_t at) { return unsigned(boot[at] | boot[at + 1] << 8); };
        EXPECT_EQ(le16(0x0B), unsigned(sectorBytes(g)));
        EXPECT_EQ(boot[0x0D] * le16(0x0B), unsigned(g.clusterBytes));
        EXPECT_EQ(le16(0x0E), 1u);
        EXPECT_EQ(boot[0x10], 2);
        EXPECT_EQ(le16(0x11), unsigned(g.rootEntries));
        EXPECT_EQ(le16(0x13), unsigned(g.cylinders * g.heads * g.sectors));
        EXPECT_EQ(boot[0x15], g.media);
        EXPECT_EQ(le16(0x16), unsigned(g.fatSectors));
        EXPECT_EQ(le16(0x18), unsigned(g.sectors));
        EXPECT_EQ(le16(0x1A), unsigned(g.heads));
        EXPECT_EQ(boot[0x26], 0x29);
        EXPECT_EQ(std::string(boot.begin() + 0x2B, boot.begin() + 0x36), "DISK ONE   ");
        EXPECT_EQ(std::string(boot.begin() + 0x36, boot.begin() + 0x3E), "FAT12   ");
        // Both FATs begin with the media byte and 0xFFF, every cluster free.
        expectCopiesAlike(*h, g);
        EXPECT_EQ(fatOf(*h, g, 0), 0xF00u | g.media);
        EXPECT_EQ(fatOf(*h, g, 1), 0xFFFu);
        EXPECT_EQ(fatOf(*h, g, 2), 0u);

        // Only the boot sector, the FATs and the root directory are written.
        Ids system = systemSectors(g);
        system.insert(idOfLogical(g, 0));
        const Ids changed = changedSectors(blank, h->bytes);
        expectWithin(changed, system);
        EXPECT_EQ(changed.size(), system.size());

        if (haveMtools()) {
            const std::string raw = rawImage(*h);
            const std::string listing = mdir(*h, raw, "");
            EXPECT_NE(listing.find("Volume in drive : is DISK ONE"), std::string::npos) << listing;
            expectFsckClean(*h, raw);
        }
    }
}

TEST(Fat12Write, TheBpbIsTheRealPc98DisksOwn)
{
    // FPUTEST.D77 is a real DOS disk of the PC-98 2HD format; its BPB and the formatter's agree
    // value for value. Its boot sector is its own IPL otherwise.
    const std::string path = std::string(REALDISKS_DIR) + "/FPUTEST.D77";
    if (access(path.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no " << path;
    d88::D88File file;
    ASSERT_TRUE(file.open(path.c_str()));
    ASSERT_TRUE(file.selectImage(0));
    d88fs::Disk real(file);
    Bytes theirs(1024);
    real.read({0, 0, 1, 3}, theirs.data());
    auto h = formatted(geometry("2hd"));
    const Bytes ours = logicalSector(*h, geometry("2hd"), 0);
    EXPECT_TRUE(std::equal(ours.begin() + 0x0B, ours.begin() + 0x1C, theirs.begin() + 0x0B));
}

TEST(Fat12Write, FilesOfEverySizeReadBack)
{
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.name);
        auto h = formatted(g);
        const size_t cb = size_t(g.clusterBytes);
        struct File {
            std::string name;
            Bytes data;
            int64_t first; // the cluster DOS gives it: the first free from 2
        };
        std::vector<File> files = {
            {"EMPTY.TXT", {}, -1},
            {"ONE.BIN", pattern(1, 1), 2},
            {"CLUSTER.DAT", pattern(cb + 1, 2), 3},
        };
        const int64_t rest = g.freeBytes - 3 * int64_t(cb);
        files.push_back({"REST.DAT", pattern(size_t(rest), 3), 5});
        for (const File& f : files) {
            SCOPED_TRACE(f.name);
            const Bytes before = h->bytes;
            ASSERT_EQ(put(*h, "", f.name, f.data), "");
            EXPECT_EQ(findingsOf(*h), "");
            const std::vector<Entry> eListing = listed(*h, "");
            const Entry* e = named(eListing, f.name);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->first, f.first);
            EXPECT_EQ(e->size, int64_t(f.data.size()));
            EXPECT_EQ(e->attributes, "A");
            EXPECT_EQ(e->date, "2024-02-29 13:45:30");
            EXPECT_TRUE(readBack(*h, "", f.name) == f.data);
            Ids allowed = systemSectors(g);
            const Ids chain = chainSectors(*h, "", f.name);
            allowed.insert(chain.begin(), chain.end());
            expectWithin(changedSectors(before, h->bytes), allowed);
            expectCopiesAlike(*h, g);
        }
        EXPECT_EQ(h->sys().space().freeBytes, 0);
        EXPECT_NE(put(*h, "", "MORE.DAT", pattern(1, 4)).find("full"), std::string::npos);
        // An empty file takes no cluster: a full disk still has room for one.
        EXPECT_EQ(put(*h, "", "EMPTY2.TXT", {}), "");
        EXPECT_EQ(findingsOf(*h), "");

        if (haveMtools()) {
            const std::string raw = rawImage(*h);
            for (const File& f : files)
                EXPECT_TRUE(mcopied(*h, raw, f.name) == testsupport::asString(f.data)) << f.name;
            expectFsckClean(*h, raw);
        }
    }
}

TEST(Fat12Write, RemoveThenPutReusesTheSlotAndTheClusters)
{
    const Geometry& g = geometry("2dd9");
    auto h = formatted(g, "REUSE");
    const size_t cb = size_t(g.clusterBytes);
    ASSERT_EQ(put(*h, "", "FIRST.DAT", pattern(2 * cb, 1)), ""); // clusters 2, 3
    ASSERT_EQ(put(*h, "", "SECOND.DAT", pattern(cb, 2)), "");    // 4
    ASSERT_EQ(put(*h, "", "THIRD.DAT", pattern(cb / 2, 3)), ""); // 5

    const Bytes before = h->bytes;
    ASSERT_EQ(removed(*h, "", "FIRST.DAT"), "");
    EXPECT_EQ(findingsOf(*h), "");
    // The entry keeps its slot, marked 0xE5; its clusters are free in both FATs; nothing but
    // the FATs and the directory changed.
    const std::vector<Entry> root = listed(*h, "");
    ASSERT_EQ(root.size(), 4u);
    EXPECT_TRUE(root[1].deleted);
    EXPECT_EQ(root[1].raw[0], 0xE5);
    EXPECT_EQ(root[1].name, "?IRST.DAT");
    for (int copy = 0; copy < 2; ++copy) {
        EXPECT_EQ(fatOf(*h, g, 2, copy), 0u);
        EXPECT_EQ(fatOf(*h, g, 3, copy), 0u);
        EXPECT_EQ(fatOf(*h, g, 4, copy), 0xFFFu);
    }
    expectWithin(changedSectors(before, h->bytes), systemSectors(g));

    // The next file takes the freed slot and the first free clusters: 2, 3, then 6 past THIRD.
    ASSERT_EQ(put(*h, "", "FOURTH.DAT", pattern(3 * cb, 4)), "");
    const std::vector<Entry> again = listed(*h, "");
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[1].name, "FOURTH.DAT");
    EXPECT_EQ(again[1].first, 2);
    EXPECT_EQ(fatOf(*h, g, 2), 3u);
    EXPECT_EQ(fatOf(*h, g, 3), 6u);
    EXPECT_EQ(fatOf(*h, g, 6), 0xFFFu);
    EXPECT_TRUE(readBack(*h, "", "FOURTH.DAT") == pattern(3 * cb, 4));
    EXPECT_EQ(findingsOf(*h), "");
    if (haveMtools()) {
        const std::string raw = rawImage(*h);
        EXPECT_TRUE(mcopied(*h, raw, "FOURTH.DAT") == testsupport::asString(pattern(3 * cb, 4)));
        EXPECT_TRUE(mcopied(*h, raw, "THIRD.DAT") == testsupport::asString(pattern(cb / 2, 3)));
        expectFsckClean(*h, raw);
    }
}

TEST(Fat12Write, NamesAsDosStoresThem)
{
    const struct {
        const char* what;
        std::string typed;
        std::string stored; // the entry's 11 bytes, "" where the name is refused
        const char* problem;
    } cases[] = {
        {"plain", "README.TXT", "README  TXT", ""},
        {"lower case, upper-cased as DOS does", "MixEd.c", "MIXED   C  ", ""},
        {"no extension", "MAKEFILE", "MAKEFILE   ", ""},
        {"a trailing dot", "NAME.", "NAME       ", ""},
        {"eight and three", "ABCDEFGH.IJK", "ABCDEFGHIJK", ""},
        {"Shift-JIS", "日本語.TXT", "\x93\xFA\x96\x7B\x8C\xEA  TXT", ""},
        {"a trail byte of '\\'", "ソ表.DOC", "\x83\x5C\x95\x5C    DOC", ""},
        {"a trail byte of a letter, not upper-cased", "ッ", "\x83\x62         ", ""},
        {"half-width katakana", "ｱｲｳ.ﾃｷｽ", "\xB1\xB2\xB3     \xC3\xB7\xBD", ""},
        {"a first byte of 0xE5, stored 0x05", "%E5%40.TXT", "\x05\x40      TXT", ""},
        {"nine bytes", "ABCDEFGHI", "", "8 bytes"},
        {"a four-byte extension", "A.TEXT", "", "8 bytes"},
        {"five kanji", "日本語日本", "", "8 bytes"},
        {"two dots", "A.B.C", "", "one '.'"},
        {"nothing before the dot", ".PROFILE", "", "before its '.'"},
        {"empty", "", "", "empty"},
        {"a space", "A B", "", "space"},
        {"an asterisk", "A*.TXT", "", "'*'"},
        {"a question mark", "A?", "", "'?'"},
        {"a plus", "C++.TXT", "", "'+'"},
        {"a backslash", "A\\B", "", "'\\'"},
        {"a control byte", "A%01", "", "0x01"},
        {"a lone lead byte", "A%93", "", "Shift-JIS"},
        {"a character Shift-JIS lacks", "caf\xC3\xA9", "", "character set"},
    };
    const Geometry& g = geometry("2hd");
    auto h = formatted(g);
    int written = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string problem = put(*h, "", c.typed, pattern(10, written));
        if (c.stored.empty()) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
            continue;
        }
        ASSERT_EQ(problem, "");
        ++written;
        const std::vector<Entry> root = listed(*h, "");
        ASSERT_EQ(root.size(), size_t(written));
        EXPECT_EQ(std::string(root.back().raw.begin(), root.back().raw.begin() + 11), c.stored);
        // Listed and matched back by the name as typed, where it is typed as shown.
        if (c.typed.find('%') == std::string::npos) {
            EXPECT_TRUE(h->sys().matches(root.back(), c.typed)) << root.back().name;
        }
        EXPECT_EQ(readBack(*h, "", root.back().name).size(), 10u);
    }
    EXPECT_EQ(findingsOf(*h), "");
    // A name that exists, in either case, is refused.
    EXPECT_NE(put(*h, "", "readme.txt", {}).find("exists"), std::string::npos);
    EXPECT_NE(put(*h, "", "NAME", {}).find("exists"), std::string::npos);
    // A note tells of a name stored otherwise than typed.
    std::vector<std::string> notes;
    ASSERT_EQ(put(*h, "", "lower.txt", {}, leapDay, &notes), "");
    EXPECT_NE(std::find(notes.begin(), notes.end(), "stored as LOWER.TXT, as DOS stores the name"),
              notes.end());
    // fsck.fat takes every 0x5C byte of a short name for a '\\', the trail byte of a kanji too:
    // that name goes before it looks.
    ASSERT_EQ(removed(*h, "", "ソ表.DOC"), "");
    if (haveMtools()) {
        const std::string raw = rawImage(*h);
        const std::string listing = mdir(*h, raw, "");
        for (const char* name : {"README   TXT", "MIXED    C", "ABCDEFGH IJK", "LOWER    TXT"})
            EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
        expectFsckClean(*h, raw);
    }
}

TEST(Fat12Write, DatesFromTheTimeGiven)
{
    const struct {
        const char* what;
        int64_t time;
        const char* date;
        const char* note; // "" for none
    } cases[] = {
        {"to the two seconds FAT keeps", leapDay, "2024-02-29 13:45:30", ""},
        {"the first day FAT holds", 315532800, "1980-01-01 00:00:00", ""},
        {"no time: DOS's date with no clock", -1, "1980-01-01 00:00:00", "no time given"},
        {"before 1980", 315529200, "1980-01-01 00:00:00", "earliest"},
        {"after 2107", 4354819200, "2107-12-31 23:59:58", "latest"},
    };
    auto h = formatted(geometry("2hd18"));
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "F" + std::to_string(k++);
        std::vector<std::string> notes;
        ASSERT_EQ(put(*h, "", name, pattern(3, k), c.time, &notes), "");
        const std::vector<Entry> eListing = listed(*h, "");
        const Entry* e = named(eListing, name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->date, c.date);
        bool noted = false;
        for (const std::string& n : notes)
            noted = noted || (*c.note != '\0' && n.find(c.note) != std::string::npos);
        EXPECT_EQ(noted, *c.note != '\0');
    }
}

TEST(Fat12Write, TheFullRootDirectoryRefuses)
{
    const Geometry& g = geometry("2dd9");
    auto h = formatted(g, "FULL");
    for (int i = 1; i < g.rootEntries; ++i)
        ASSERT_EQ(put(*h, "", "F" + std::to_string(i), {}), "") << i;
    EXPECT_EQ(findingsOf(*h), "");
    const std::string problem = put(*h, "", "ONEMORE", {});
    EXPECT_NE(problem.find("root directory is full"), std::string::npos) << problem;
    EXPECT_NE(madeDirectory(*h, "", "SUB").find("root directory is full"), std::string::npos);
    // A slot freed is taken again.
    ASSERT_EQ(removed(*h, "", "F50"), "");
    ASSERT_EQ(put(*h, "", "ONEMORE", {}), "");
    EXPECT_EQ(listed(*h, "")[50].name, "ONEMORE");
}

TEST(Fat12Write, DirectoriesAsDosMakesThem)
{
    for (const char* name : {"2hd", "2hd18"}) {
        const Geometry& g = geometry(name);
        SCOPED_TRACE(g.name);
        auto h = formatted(g);
        ASSERT_EQ(madeDirectory(*h, "", "SUB"), "");
        ASSERT_EQ(madeDirectory(*h, "SUB", "deep"), "");
        EXPECT_NE(madeDirectory(*h, "", "sub").find("exists"), std::string::npos);
        EXPECT_NE(put(*h, "", "SUB", {}).find("exists"), std::string::npos);
        EXPECT_NE(madeDirectory(*h, "NONE", "X").find("no directory NONE"), std::string::npos);
        EXPECT_EQ(findingsOf(*h), "");

        const std::vector<Entry> subListing = listed(*h, "");

        const Entry* sub = named(subListing, "SUB");
        ASSERT_NE(sub, nullptr);
        EXPECT_TRUE(sub->directory);
        EXPECT_EQ(sub->first, 2);
        EXPECT_EQ(sub->raw[0x0B], 0x10);
        // "." names the directory itself, ".." its parent: 0 for the root. The rest is zeros.
        const int perCluster = g.clusterBytes / sectorBytes(g);
        const Bytes first = logicalSector(*h, g, g.dataStart);
        EXPECT_EQ(std::string(first.begin(), first.begin() + 11), ".          ");
        EXPECT_EQ(first[0x0B], 0x10);
        EXPECT_EQ(first[0x1A] | first[0x1B] << 8, 2);
        EXPECT_EQ(std::string(first.begin() + 32, first.begin() + 43), "..         ");
        EXPECT_EQ(first[32 + 0x1A] | first[32 + 0x1B] << 8, 0);
        EXPECT_EQ(std::string(first.begin() + 64, first.begin() + 75), "DEEP       ");
        const Bytes deep = logicalSector(*h, g, g.dataStart + perCluster);
        EXPECT_EQ(deep[0x1A] | deep[0x1B] << 8, 3);
        EXPECT_EQ(deep[32 + 0x1A] | deep[32 + 0x1B] << 8, 2);
        EXPECT_TRUE(std::all_of(deep.begin() + 64, deep.end(), [](uint8_t b) { return b == 0; }));

        // A directory grows by a cluster of empty entries when its own are full.
        const int slots = g.clusterBytes / 32;
        std::vector<std::string> names;
        for (int i = 0; i < slots; ++i) {
            names.push_back("FILE" + std::to_string(i) + ".TXT");
            ASSERT_EQ(put(*h, "SUB/DEEP", names.back(), pattern(size_t(i), i)), "") << i;
        }
        EXPECT_EQ(listed(*h, "SUB/DEEP").size(), size_t(slots));
        EXPECT_NE(fatOf(*h, g, 3), 0xFFFu); // DEEP's chain now runs on
        EXPECT_EQ(findingsOf(*h), "");
        for (int i = 0; i < slots; ++i)
            EXPECT_TRUE(readBack(*h, "SUB/DEEP", names[size_t(i)]) == pattern(size_t(i), i));

        if (haveMtools()) {
            const std::string raw = rawImage(*h);
            const std::string listing = mdir(*h, raw, "SUB/DEEP");
            // mdir counts "." and ".." among the files.
            EXPECT_NE(listing.find(std::to_string(slots + 2) + " files"), std::string::npos)
                << listing;
            EXPECT_TRUE(mcopied(*h, raw, "SUB/DEEP/" + names.back()) ==
                        testsupport::asString(pattern(size_t(slots - 1), slots - 1)));
            expectFsckClean(*h, raw);
        }

        // A directory is removed only once empty; then every cluster is free again.
        EXPECT_NE(removed(*h, "SUB", "DEEP").find("not empty"), std::string::npos);
        for (const std::string& n : names)
            ASSERT_EQ(removed(*h, "SUB/DEEP", n), "") << n;
        ASSERT_EQ(removed(*h, "SUB", "DEEP"), "");
        ASSERT_EQ(removed(*h, "", "SUB"), "");
        EXPECT_EQ(findingsOf(*h), "");
        EXPECT_EQ(h->sys().space().freeBytes, g.freeBytes);
    }
}

TEST(Fat12Write, RenameChangesTheNameAlone)
{
    const Geometry& g = geometry("2hd");
    auto h = formatted(g);
    ASSERT_EQ(put(*h, "", "OLD.TXT", pattern(3000, 1)), "");
    ASSERT_EQ(put(*h, "", "OTHER.TXT", pattern(10, 2)), "");
    ASSERT_EQ(madeDirectory(*h, "", "DIR"), "");
    const struct {
        const char* what;
        std::string from, to, problem, listedAs;
    } cases[] = {
        {"a file, lower case typed", "OLD.TXT", "new.doc", "", "NEW.DOC"},
        {"a directory", "DIR", "FOLDER", "", "FOLDER"},
        {"onto a name that exists", "NEW.DOC", "other.txt", "exists", ""},
        {"a name too long", "NEW.DOC", "NEWNEWNEW.DOC", "8 bytes", ""},
        {"a forbidden character", "NEW.DOC", "A:B", "':'", ""},
        {"to its own name in another case", "NEW.DOC", "New.Doc", "", "NEW.DOC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes before = h->bytes;
        const std::vector<Entry> root = listed(*h, "");
        const Entry* e = named(root, c.from);
        ASSERT_NE(e, nullptr);
        const Entry was = *e;
        std::string problem;
        const bool done = h->sys().rename(*h->disk, was, c.to, problem);
        h->reopen();
        if (!c.problem.empty()) {
            EXPECT_FALSE(done);
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
            EXPECT_TRUE(before == h->bytes);
            continue;
        }
        ASSERT_TRUE(done) << problem;
        const std::vector<Entry> nowListing = listed(*h, "");
        const Entry* now = named(nowListing, c.listedAs);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->index, was.index);
        // The name's 11 bytes alone differ.
        for (size_t i = 11; i < 32; ++i)
            EXPECT_EQ(now->raw[i], was.raw[i]) << i;
        expectWithin(changedSectors(before, h->bytes), {idOfLogical(g, g.dataStart - 6)});
    }
    EXPECT_TRUE(readBack(*h, "", "NEW.DOC") == pattern(3000, 1));
    EXPECT_EQ(findingsOf(*h), "");
    if (haveMtools()) {
        const std::string raw = rawImage(*h);
        EXPECT_TRUE(mcopied(*h, raw, "NEW.DOC") == testsupport::asString(pattern(3000, 1)));
        expectFsckClean(*h, raw);
    }
}

TEST(Fat12Write, InterleavedTracksStayInterleaved)
{
    const struct {
        const char* geometry;
        std::vector<int> order;
    } cases[] = {
        {"2hd", {1, 4, 7, 2, 5, 8, 3, 6}},
        {"2dd9", {1, 6, 2, 7, 3, 8, 4, 9, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.geometry);
        const Geometry& g = geometry(c.geometry);
        const Bytes blank = blankImage(g, c.order).bytes();
        auto h = formatted(g, "MIXED", c.order);
        const Bytes data = pattern(size_t(5 * g.clusterBytes + 7), 9);
        ASSERT_EQ(put(*h, "", "SPREAD.DAT", data), "");
        ASSERT_EQ(madeDirectory(*h, "", "D"), "");
        ASSERT_EQ(put(*h, "D", "IN.DAT", pattern(100, 3)), "");
        EXPECT_EQ(findingsOf(*h), "");
        // Every byte but records' data is the blank's: the tracks' order, headers and sizes.
        changedSectors(blank, h->bytes);
        EXPECT_TRUE(readBack(*h, "", "SPREAD.DAT") == data);
        if (haveMtools()) {
            const std::string raw = rawImage(*h);
            EXPECT_TRUE(mcopied(*h, raw, "SPREAD.DAT") == testsupport::asString(data));
            EXPECT_TRUE(mcopied(*h, raw, "D/IN.DAT") == testsupport::asString(pattern(100, 3)));
        }
    }
}

TEST(Fat12Write, FormatRefusesWhatDosDidNotFormat)
{
    const struct {
        const char* what;
        d88fs::Shape shape;
        std::string label;
        const char* problem;
    } cases[] = {
        {"2D", {"2d", 40, 2, 16, 1, -1}, "", "not 2d"},
        {"2HD of 26 sectors", {"2hd26", 77, 2, 26, 1, 0}, "", "not 2hd26"},
        {"2DD of 16 sectors", {"2dd16", 80, 2, 16, 1, -1}, "", "not 2dd16"},
        {"2HD of 15 sectors", {"2hd15", 80, 2, 15, 2, -1}, "", "not 2hd15"},
        {"a label of 12 bytes", shapeOf(geometry("2hd")), "TWELVE BYTES", "11 bytes"},
        {"a label with a dot", shapeOf(geometry("2hd")), "A.B", "'.'"},
        {"a label with a control byte", shapeOf(geometry("2hd")), "A%0D", "0x0D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Geometry& g = geometry("2hd");
        auto h = hold(blankImage(g).bytes());
        std::string problem;
        EXPECT_FALSE(d88fs::formatFat12(*h->disk, c.shape, c.label, problem));
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    // No label: none in the root, "NO NAME" in the boot sector, as DOS 5 writes it.
    auto h = formatted(geometry("2hd18"));
    EXPECT_TRUE(listed(*h, "").empty());
    const Bytes boot = logicalSector(*h, geometry("2hd18"), 0);
    EXPECT_EQ(std::string(boot.begin() + 0x2B, boot.begin() + 0x36), "NO NAME    ");
    // A Shift-JIS label of 11 bytes.
    auto k = formatted(geometry("2hd"), "日本語ﾃﾞｨｽｸ");
    ASSERT_EQ(listed(*k, "").size(), 1u);
    EXPECT_EQ(listed(*k, "")[0].name, "日本語ﾃﾞｨｽｸ");
}

TEST(Fat12Write, NothingIsWrittenWhereASectorCannotTakeIt)
{
    // A free cluster whose sector the disk lacks: the file that would take it is refused before
    // any byte is written.
    d88build::FatDisk built(d88build::fat2dd720());
    built.addFile("", "KEEP.TXT", pattern(100, 1));
    Image image = built.image();
    const int logical = built.sectorOfCluster(4);
    ASSERT_TRUE(d88build::removeSector(image, logical / 18, logical / 9 % 2, logical % 9 + 1));
    auto h = hold(image.bytes());
    ASSERT_NE(h->fs, nullptr);
    const Bytes before = h->bytes;
    const std::string problem = put(*h, "", "BIG.DAT", pattern(5000, 2));
    EXPECT_NE(problem.find("not found"), std::string::npos) << problem;
    EXPECT_TRUE(before == h->bytes);
    // A file that fits before it is written.
    EXPECT_EQ(put(*h, "", "SMALL.DAT", pattern(1000, 3)), "");
    EXPECT_TRUE(readBack(*h, "", "SMALL.DAT") == pattern(1000, 3));
}

TEST(Fat12Write, ARemoveDosRefusesIsRefused)
{
    d88build::FatDisk built(d88build::pc98Fat2hd());
    built.addFile("", "LOCKED.SYS", pattern(100, 1), 0x21);
    built.addFile("", "FREE.TXT", pattern(100, 2));
    built.addLabel("VOLUME");
    built.addFile("", "GONE.TXT", pattern(100, 3));
    built.remove("", "GONE.TXT");
    auto h = hold(built.image().bytes());
    ASSERT_NE(h->fs, nullptr);
    const Bytes before = h->bytes;
    const std::vector<Entry> root = listed(*h, "");
    ASSERT_EQ(root.size(), 4u);
    const struct {
        const char* what;
        Entry entry;
        const char* problem;
    } cases[] = {
        {"a read-only file", root[0], "read-only"},
        {"the label", root[2], "volume label"},
        {"a deleted entry", root[3], "deleted"},
        {"an entry no longer as listed",
         [&] {
             Entry e = root[1];
             e.raw[0x1C] ^= 1;
             return e;
         }(),
         "no longer"},
        {"an entry of no listing", Entry{}, "no entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string problem;
        EXPECT_FALSE(h->sys().remove(*h->disk, c.entry, problem));
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    EXPECT_TRUE(before == h->bytes);
}

TEST(Fat12Write, AnMsxDiskWithoutBpbTakesFiles)
{
    // MSX-DOS 1 goes by the media byte; a disk with no BPB is written by the layout of its
    // format, the boot sector left as it is.
    d88build::FatDisk built(d88build::msxFat(0xF9), false);
    built.addFile("", "AUTOEXEC.BAS", pattern(700, 1));
    auto h = hold(built.image().bytes());
    ASSERT_NE(h->fs, nullptr);
    const Bytes before = h->bytes;
    ASSERT_EQ(put(*h, "", "GAME.BIN", pattern(3000, 2)), "");
    EXPECT_EQ(findingsOf(*h), "");
    EXPECT_TRUE(readBack(*h, "", "GAME.BIN") == pattern(3000, 2));
    const Geometry& g = geometry("2dd9");
    Ids allowed = systemSectors(g);
    const Ids chain = chainSectors(*h, "", "GAME.BIN");
    allowed.insert(chain.begin(), chain.end());
    expectWithin(changedSectors(before, h->bytes), allowed);
    const std::vector<Entry> eListing = listed(*h, "");
    const Entry* e = named(eListing, "GAME.BIN");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->first, 3); // after AUTOEXEC.BAS's one cluster
    if (haveMtools()) {
        const std::string raw = rawImage(*h);
        EXPECT_TRUE(mcopied(*h, raw, "GAME.BIN") == testsupport::asString(pattern(3000, 2)));
    }
}

TEST(Fat12Write, TheRealPc98DiskTakesAFile)
{
    const std::string path = std::string(REALDISKS_DIR) + "/FPUTEST.D77";
    if (access(path.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no " << path;
    Bytes bytes;
    {
        d88::D88File file;
        ASSERT_TRUE(file.open(path.c_str()));
        bytes.resize(size_t(file.getFileSize()));
        ASSERT_EQ(file.readBytes(0, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
    }
    auto h = hold(bytes);
    ASSERT_NE(h->fs, nullptr);
    ASSERT_EQ(findingsOf(*h), "");
    const Bytes data = pattern(5000, 7);
    ASSERT_EQ(put(*h, "FPU2", "NEW.TXT", data), "");
    ASSERT_EQ(removed(*h, "", "FPU_CALC.BAK"), "");
    EXPECT_EQ(findingsOf(*h), "");
    EXPECT_TRUE(readBack(*h, "FPU2", "NEW.TXT") == data);
    if (haveMtools()) {
        const std::string raw = rawImage(*h);
        EXPECT_TRUE(mcopied(*h, raw, "FPU2/NEW.TXT") == testsupport::asString(data));
        const std::string listing = mdir(*h, raw, "");
        EXPECT_EQ(listing.find("FPU_CALC BAK"), std::string::npos) << listing;
        EXPECT_NE(listing.find("SUCCESS  EXE"), std::string::npos) << listing;
    }
}

} // namespace
