// Tests of the n88 file system: the builder's disks of each geometry listed and read back, told
// from other disks, and every kind of damage the check reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "builder/n88_disk.h"
#include "d88/d88file.h"
#include "fs/filesystem.h"
#include "fs/systems.h"
#include "tests/support/run.h"

namespace {

using d88build::Bytes;
using d88build::N88Disk;
using d88build::N88File;
using d88build::N88Kind;

// A disk image written to a file and opened as the tools open it.
struct Opened {
    testsupport::TempDir dir;
    d88::D88File file;
    std::unique_ptr<d88fs::Disk> disk;
    std::unique_ptr<d88fs::FileSystem> fs;
};

std::unique_ptr<Opened> openFile(const std::string& path)
{
    auto o = std::make_unique<Opened>();
    if (!o->file.open(path.c_str()) || !o->file.selectImage(0))
        return nullptr;
    o->disk = std::make_unique<d88fs::Disk>(o->file);
    o->fs = d88fs::openN88(*o->disk);
    return o;
}

std::unique_ptr<Opened> openImage(const d88build::Image& image)
{
    auto o = std::make_unique<Opened>();
    const std::string path = o->dir / "disk.d88";
    if (!d88build::writeFile(path, image.bytes()) || !o->file.open(path.c_str()) ||
        !o->file.selectImage(0))
        return nullptr;
    o->disk = std::make_unique<d88fs::Disk>(o->file);
    o->fs = d88fs::openN88(*o->disk);
    return o;
}

Bytes pattern(size_t size, unsigned seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t((i * 7 + seed * 31 + i / 251) & 0xFF);
    return b;
}

Bytes padded(Bytes b)
{
    b.resize(std::max<size_t>(1, (b.size() + 255) / 256) * 256, 0);
    return b;
}

std::vector<d88fs::Entry> listed(const d88fs::FileSystem& fs)
{
    std::vector<d88fs::Entry> entries;
    std::string problem;
    EXPECT_TRUE(fs.list("", entries, problem)) << problem;
    return entries;
}

const d88fs::Entry* entryNamed(const std::vector<d88fs::Entry>& entries, const std::string& name)
{
    for (const d88fs::Entry& e : entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

std::string shown(const std::vector<d88fs::Finding>& findings)
{
    std::string out;
    for (const d88fs::Finding& f : findings)
        out += f.subject + ": " + f.problem + "\n";
    return out;
}

bool holds(const std::vector<d88fs::Finding>& findings, const std::string& subject,
           const std::string& problem)
{
    return std::any_of(findings.begin(), findings.end(), [&](const d88fs::Finding& f) {
        return f.subject == subject && f.problem == problem;
    });
}

struct Geometry {
    const char* what;
    N88Kind kind;
    const char* description; // a part of it
    int firstTaken;          // the cluster the machine takes first on an empty disk
    int freeWhenEmpty;
    int64_t clusterBytes;
};

const Geometry geometries[] = {
    {"PC-8801 2D", N88Kind::pc88_2d, "PC-8801 2D (40 x 2 x 16 x 256)", 72, 158, 2048},
    {"PC-9801 2DD", N88Kind::pc98_2dd, "PC-9801 2DD (80 x 2 x 16 x 256)", 79, 159, 4096},
    {"PC-9801 2HD", N88Kind::pc98_2hd, "PC-9801 2HD (77 x 2 x 26 x 256", 69, 151, 6656},
};

// Files of every shape on a disk of `kind`: the nearest to empty (an end mark alone), one byte,
// one whole sector, several clusters, a chain out of order, a katakana name, a deleted entry.
N88Disk filesDisk(N88Kind kind)
{
    const int spc = d88build::n88Params(kind).clusterSectors;
    N88Disk disk;
    disk.kind = kind;
    disk.files = {
        {"EMPTY", "", 0x00, {0x1A}, {}, false},
        {"one", "bas", 0x80, {0x42}, {}, false},
        {"SECTOR", "DAT", 0x00, pattern(256, 1), {}, false},
        {"big", "bin", 0x01 | 0x10, pattern(size_t(2 * spc + 3) * 256 - 5, 2), {}, false},
        {"FRAG", "ASC", 0x00 | 0x40, pattern(size_t(2 * spc + 1) * 256, 3), {10, 3, 150}, false},
        {"\xB6\xC5", "", 0x80 | 0x20, pattern(300, 4), {}, false},
        {"OLD", "BAS", 0x80, pattern(10, 5), {}, true},
    };
    return disk;
}

TEST(N88, ListsAndReadsTheFilesOfEachGeometry)
{
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.what);
        const N88Disk built = filesDisk(g.kind);
        const int spc = d88build::n88Params(g.kind).clusterSectors;
        auto o = openImage(built.image());
        ASSERT_TRUE(o && o->fs);
        const d88fs::FileSystem& fs = *o->fs;
        EXPECT_STREQ(fs.name(), "n88");
        EXPECT_NE(fs.description().find(g.description), std::string::npos) << fs.description();
        EXPECT_GE(fs.score(), d88fs::likelyScore) << fs.evidence();
        EXPECT_EQ(fs.evidence(), "FAT copies agree, system track reserved, 6 files");

        struct Expect {
            const char* name;
            std::string stored;
            const char* type;
            const char* attributes;
            int64_t sectors;
            int64_t first; // -1: not checked
        } expected[] = {
            {"EMPTY", "EMPTY", "ascii", "", 1, g.firstTaken},
            {"one.bas", "one.bas", "basic", "", 1, -1},
            {"SECTOR.DAT", "SECTOR.DAT", "ascii", "", 1, -1},
            {"big.bin", "big.bin", "machine", "R", 2 * spc + 3, -1},
            {"FRAG.ASC", "FRAG.ASC", "ascii", "V", 2 * spc + 1, 10},
            {"\xEF\xBD\xB6\xEF\xBE\x85", "\xB6\xC5", "basic", "P", 2, -1},
            {"%00LD.BAS", std::string("\0LD.BAS", 7), "basic", "", 0, -1},
        };
        const std::vector<d88fs::Entry> entries = listed(fs);
        ASSERT_EQ(entries.size(), std::size(expected));
        for (size_t i = 0; i < entries.size(); ++i) {
            const d88fs::Entry& e = entries[i];
            const Expect& x = expected[i];
            SCOPED_TRACE(x.name);
            EXPECT_EQ(e.name, x.name);
            EXPECT_EQ(e.stored, x.stored);
            EXPECT_EQ(e.type, x.type);
            EXPECT_EQ(e.attributes, x.attributes);
            EXPECT_TRUE(e.sizeInSectors);
            EXPECT_EQ(e.size, x.sectors);
            EXPECT_EQ(e.index, int(i));
            EXPECT_EQ(e.deleted, i == 6);
            EXPECT_FALSE(e.hidden);
            EXPECT_EQ(e.raw.size(), 16u);
            if (x.first >= 0) {
                EXPECT_EQ(e.first, x.first);
            }
            if (e.deleted)
                continue;
            const d88fs::FileData data = d88fs::readFile(*o->disk, fs, e);
            EXPECT_TRUE(data.findings.empty()) << shown(data.findings);
            EXPECT_EQ(data.bytes, padded(built.files[i].data));
        }
        EXPECT_EQ(shown(d88fs::checkAll(*o->disk, fs)), "");
        const d88fs::Space space = fs.space();
        // Ten clusters hold the files: one for each short one, three for each long one.
        EXPECT_EQ(space.freeUnits, g.freeWhenEmpty - 10);
        EXPECT_EQ(space.unitBytes, g.clusterBytes);
        EXPECT_EQ(space.freeBytes, space.freeUnits * g.clusterBytes);
    }
}

TEST(N88, ReadsBlankDisksAsTheFormatLeavesThem)
{
    struct Case {
        const char* what;
        N88Kind kind;
        std::vector<int> reserved;
        int64_t free;
    } cases[] = {
        {"PC-8801 2D data disk", N88Kind::pc88_2d, {}, 158},
        {"PC-8801 2D system disk", N88Kind::pc88_2d, {0, 1, 2, 3, 4, 5, 6, 7}, 150},
        {"PC-9801 2DD", N88Kind::pc98_2dd, {}, 159},
        {"PC-9801 2HD", N88Kind::pc98_2hd, {}, 151},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        N88Disk disk;
        disk.kind = c.kind;
        disk.reserved = c.reserved;
        auto o = openImage(disk.image());
        ASSERT_TRUE(o && o->fs);
        EXPECT_GE(o->fs->score(), d88fs::likelyScore) << o->fs->evidence();
        EXPECT_TRUE(listed(*o->fs).empty());
        EXPECT_EQ(o->fs->space().freeUnits, c.free);
        EXPECT_EQ(shown(d88fs::checkAll(*o->disk, *o->fs)), "");
    }
}

TEST(N88, TellsItsDisksFromOthers)
{
    struct Case {
        const char* what;
        d88build::Image image;
        bool opens; // whether the disk has one of the geometries at all
    } cases[] = {
        {"labelled 2D", d88build::commonDisk(40, 2, 16, 1, 0x00), true},
        {"labelled 2DD", d88build::commonDisk(80, 2, 16, 1, 0x10), true},
        {"labelled PC-98 2HD", d88build::commonDisk(77, 2, 26, 1, 0x20, true), true},
        {"FAT12 2HD, 8 x 1024", d88build::commonDisk(77, 2, 8, 3, 0x20), false},
        {"FAT12 2DD, 9 x 512", d88build::commonDisk(80, 2, 9, 2, 0x10), false},
        {"2HD, 15 x 512", d88build::commonDisk(80, 2, 15, 2, 0x20), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = openImage(c.image);
        ASSERT_TRUE(o);
        ASSERT_EQ(o->fs != nullptr, c.opens);
        if (o->fs) {
            EXPECT_LT(o->fs->score(), d88fs::likelyScore) << o->fs->evidence();
        }
    }
}

TEST(N88, TakesEachDiskForItsOwnGeometry)
{
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.what);
        auto o = openImage(filesDisk(g.kind).image());
        ASSERT_TRUE(o && o->fs);
        EXPECT_NE(o->fs->description().find(g.description), std::string::npos);
        const auto found = d88fs::detect(*o->disk);
        ASSERT_FALSE(found.empty());
        EXPECT_STREQ(found.front()->name(), "n88");
        for (const auto& other : found)
            if (std::string(other->name()) != "n88") {
                EXPECT_LT(other->score(), d88fs::likelyScore) << other->name();
            }
    }
    // Nor is a FAT12 disk taken for one of these.
    auto fat = openImage(d88build::commonDisk(77, 2, 8, 3, 0x20));
    ASSERT_TRUE(fat);
    EXPECT_EQ(d88fs::kindNamed("n88")->open(*fat->disk), nullptr);
}

// Two files on a 2D disk for the damage to hit: A in clusters 20, 21, 22, B in cluster 30.
N88Disk damageBase()
{
    N88Disk disk;
    disk.files = {
        {"A", "", 0x80, pattern(3 * 8 * 256, 6), {20, 21, 22}, false},
        {"B", "", 0x80, pattern(256, 7), {30}, false},
    };
    return disk;
}

TEST(N88, ReportsEachKindOfDamage)
{
    using d88build::setN88Entry;
    using d88build::setN88Fat;
    constexpr N88Kind k = N88Kind::pc88_2d;
    using Edit = void (*)(d88build::Image&);
    struct Case {
        const char* what;
        Edit edit;
        const char* subject;
        const char* problem;
        const char* file; // whose sectors are counted, nullptr for none
        int64_t sectors;
    } cases[] = {
        {"loop", [](d88build::Image& i) { setN88Fat(i, k, 22, 20); }, "A",
         "chain loops back to cluster 20", "A", 24},
        {"past the disk", [](d88build::Image& i) { setN88Fat(i, k, 21, 0xA0); }, "A",
         "cluster 21 leads to cluster 160, past the disk's 160", "A", 16},
        {"into free", [](d88build::Image& i) { setN88Fat(i, k, 21, 40); }, "A",
         "chain runs into free cluster 40", "A", 16},
        {"into reserved",
         [](d88build::Image& i) {
             setN88Fat(i, k, 21, 41);
             setN88Fat(i, k, 41, 0xFE);
         },
         "A", "chain runs into reserved cluster 41", "A", 16},
        {"into the system track", [](d88build::Image& i) { setN88Fat(i, k, 21, 75); }, "A",
         "chain runs into the system's cluster 75", "A", 16},
        {"cross-linked", [](d88build::Image& i) { setN88Fat(i, k, 30, 21); }, "B",
         "chain runs into cluster 21 of A", "B", 8},
        {"first cluster past the disk", [](d88build::Image& i) { setN88Entry(i, k, 0, 10, 200); },
         "A", "first cluster 200 is past the disk's 160", "A", 0},
        {"first cluster free", [](d88build::Image& i) { setN88Entry(i, k, 1, 10, 50); }, "B",
         "first cluster 50 is free", "B", 0},
        {"first cluster on the system track",
         [](d88build::Image& i) { setN88Entry(i, k, 1, 10, 74); }, "B",
         "first cluster 74 is the system's", "B", 0},
        {"a lost cluster", [](d88build::Image& i) { setN88Entry(i, k, 1, 10, 50); }, "FAT",
         "cluster 30 is in use but in no file's chain", nullptr, 0},
        {"a lost chain",
         [](d88build::Image& i) {
             setN88Fat(i, k, 50, 51);
             setN88Fat(i, k, 51, 0xC1);
         },
         "FAT", "2 clusters are in use but in no file's chain, the first 50", nullptr, 0},
        {"copies differ at one cluster", [](d88build::Image& i) { setN88Fat(i, k, 20, 0x30, 4); },
         "FAT", "FAT copies 1 and 3 differ at cluster 20 (0x15, 0x30)", nullptr, 0},
        {"copies differ at two clusters",
         [](d88build::Image& i) {
             setN88Fat(i, k, 30, 0xC2, 2);
             setN88Fat(i, k, 100, 0xC1, 2);
         },
         "FAT", "FAT copies 1 and 2 differ at 2 clusters, the first 30 (0xC1, 0xC2)", nullptr, 0},
        {"a value past the disk", [](d88build::Image& i) { setN88Fat(i, k, 100, 0xA5); }, "FAT",
         "cluster 100 holds 0xA5, past the disk's 160 clusters", nullptr, 0},
        {"an end code past the cluster", [](d88build::Image& i) { setN88Fat(i, k, 30, 0xCA); }, "B",
         "cluster 30 ends the chain with 0xCA, not 1 to 8 sectors", "B", 8},
        {"an end code of no sector", [](d88build::Image& i) { setN88Fat(i, k, 30, 0xC0); }, "FAT",
         "cluster 30 holds 0xC0, not 1 to 8 sectors of a last cluster", "B", 8},
        {"the system track free", [](d88build::Image& i) { setN88Fat(i, k, 75, 0xFF); }, "FAT",
         "cluster 75, the system track's, is not reserved (0xFF)", nullptr, 0},
        {"reserved attribute bits", [](d88build::Image& i) { setN88Entry(i, k, 1, 9, 0x84); }, "B",
         "attributes 0x84 set reserved bits 0x04", nullptr, 0},
        {"a FAT copy missing", [](d88build::Image& i) { removeSector(i, 18, 1, 15); }, "FAT",
         "FAT copy 2 (C18 H1 R15 N1) not found", nullptr, 0},
        // Chains then follow the next copy the disk holds.
        {"the first FAT copy missing", [](d88build::Image& i) { removeSector(i, 18, 1, 14); },
         "FAT", "FAT copy 1 (C18 H1 R14 N1) not found", "A", 24},
        {"a directory sector missing", [](d88build::Image& i) { removeSector(i, 18, 1, 2); },
         "directory", "sector C18 H1 R2 N1 not found: its entries are not read", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d88build::Image image = damageBase().image();
        c.edit(image);
        auto o = openImage(image);
        ASSERT_TRUE(o && o->fs);
        std::vector<d88fs::Finding> findings;
        o->fs->check(findings);
        EXPECT_TRUE(holds(findings, c.subject, c.problem)) << shown(findings);
        if (c.file) {
            const auto entries = listed(*o->fs);
            const d88fs::Entry* e = entryNamed(entries, c.file);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->size, c.sectors);
            std::vector<d88fs::Finding> chainFindings;
            EXPECT_EQ(int64_t(o->fs->chainOf(*e, chainFindings).sectors.size()), c.sectors);
            if (std::string(c.subject) == c.file) {
                EXPECT_TRUE(holds(chainFindings, c.subject, c.problem)) << shown(chainFindings);
            }
        }
    }
}

TEST(N88, BoundsItsFindings)
{
    d88build::Image image = damageBase().image();
    for (int cluster = 100; cluster < 130; ++cluster)
        d88build::setN88Fat(image, N88Kind::pc88_2d, cluster, 0xB0, 7);
    for (int cluster = 100; cluster < 130; ++cluster)
        d88build::setN88Fat(image, N88Kind::pc88_2d, cluster, 0xC3, 2);
    auto o = openImage(image);
    ASSERT_TRUE(o && o->fs);
    std::vector<d88fs::Finding> findings;
    o->fs->check(findings);
    EXPECT_LE(findings.size(), 12u) << shown(findings);
    EXPECT_TRUE(holds(findings, "FAT", "and 22 more clusters hold invalid values"))
        << shown(findings);
    EXPECT_TRUE(holds(findings, "FAT",
                      "FAT copies 1 and 2 differ at 30 clusters, the first 100 (0xB0, 0xC3)"));
}

TEST(N88, GivesZerosForAMissingDataSector)
{
    d88build::Image image = damageBase().image();
    const d88build::N88Place at = d88build::n88Cluster(N88Kind::pc88_2d, 21);
    removeSector(image, at.c, at.h, at.r + 2);
    auto o = openImage(image);
    ASSERT_TRUE(o && o->fs);
    const auto entries = listed(*o->fs);
    const d88fs::FileData data = d88fs::readFile(*o->disk, *o->fs, entries.at(0));
    Bytes expected = damageBase().files[0].data;
    std::fill_n(expected.begin() + (8 + 2) * 256, 256, uint8_t(0));
    EXPECT_EQ(data.bytes, expected);
    EXPECT_EQ(shown(data.findings),
              "A: sector C5 H0 R11 N1 not found: 256 bytes of zeros in its place\n");
}

TEST(N88, ReadsInterleavedTracksAsOrderedOnes)
{
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.what);
        const N88Disk built = filesDisk(g.kind);
        d88build::Image image = built.image();
        for (auto& [slot, records] : image.tracks) {
            // Every third sector in turn, as a 3:1 interleave stores them.
            std::vector<d88build::Sector> stored;
            for (size_t start = 0; start < 3; ++start)
                for (size_t i = start; i < records.size(); i += 3)
                    stored.push_back(records[i]);
            records = stored;
        }
        auto plain = openImage(built.image());
        auto mixed = openImage(image);
        ASSERT_TRUE(plain && plain->fs && mixed && mixed->fs);
        EXPECT_EQ(mixed->fs->score(), plain->fs->score());
        const auto a = listed(*plain->fs);
        const auto b = listed(*mixed->fs);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].name, b[i].name);
            EXPECT_EQ(d88fs::readFile(*mixed->disk, *mixed->fs, b[i]).bytes,
                      d88fs::readFile(*plain->disk, *plain->fs, a[i]).bytes);
        }
        EXPECT_EQ(shown(d88fs::checkAll(*mixed->disk, *mixed->fs)), "");
    }
}

TEST(N88, MatchesNamesAsTheMachineSplitsThem)
{
    N88Disk disk;
    disk.files = {
        {"BUNSET", "SU", 0x80, {1}, {}, false},
        {"hello", "bas", 0x80, {1}, {}, false},
        {"\xB6\xC5", "", 0x80, {1}, {}, false},
    };
    auto o = openImage(disk.image());
    ASSERT_TRUE(o && o->fs);
    const auto entries = listed(*o->fs);
    ASSERT_EQ(entries.size(), 3u);
    struct Case {
        size_t entry;
        const char* asked;
        bool matches;
    } cases[] = {
        {0, "BUNSET.SU", true},  {0, "BUNSETSU", true}, // eight letters run on into the extension
        {0, "bunsetsu", false}, // names are compared as stored, case and all
        {0, "BUNSETSUX", false}, {1, "hello.bas", true},   {1, "HELLO.BAS", false},
        {1, "hello", false},     {1, "hello.bas ", false}, {2, "\xEF\xBD\xB6\xEF\xBE\x85", true},
        {2, "%B6%C5", true},     {2, "%B6", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(o->fs->matches(entries[c.entry], c.asked), c.matches);
    }
}

TEST(N88, ReadsTheRealBlank2DD)
{
    const std::string folder = REALDISKS_DIR;
    if (!std::filesystem::is_directory(folder))
        GTEST_SKIP() << "no real disks at " << folder;
    auto o = openFile(folder + "/neetan_blank_2DD.d88");
    ASSERT_TRUE(o && o->fs);
    EXPECT_EQ(o->fs->description(), "N88-BASIC(86), PC-9801 2DD (80 x 2 x 16 x 256)");
    EXPECT_EQ(o->fs->score(), 100) << o->fs->evidence();
    EXPECT_EQ(o->fs->evidence(), "FAT copies agree, system track reserved, 0 files");
    EXPECT_TRUE(listed(*o->fs).empty());
    const d88fs::Space space = o->fs->space();
    EXPECT_EQ(space.freeUnits, 159);
    EXPECT_EQ(space.freeBytes, 159 * 4096);
    EXPECT_EQ(shown(d88fs::checkAll(*o->disk, *o->fs)), "");
}

// Random system tracks: whatever they hold, every call ends, and no chain is longer than the disk.
TEST(N88, SurvivesRandomSystemTracks)
{
    std::mt19937 random(88);
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.what);
        const d88build::N88Params p = d88build::n88Params(g.kind);
        for (int round = 0; round < 20; ++round) {
            d88build::Image image = filesDisk(g.kind).image();
            for (d88build::Sector& s : image.tracks.at(p.systemC * 2 + p.systemH))
                for (uint8_t& b : s.data)
                    b = uint8_t(
                        random() % (round % 2 ? 256 : 8) +
                        (round % 2 ? 0 : 0xFB)); // odd rounds: anything; even: near the codes
            auto o = openImage(image);
            ASSERT_TRUE(o && o->fs);
            for (const d88fs::Entry& e : listed(*o->fs)) {
                std::vector<d88fs::Finding> findings;
                EXPECT_LE(o->fs->chainOf(e, findings).sectors.size(),
                          size_t(p.clusters * p.clusterSectors));
                o->fs->matches(e, "A");
            }
            d88fs::checkAll(*o->disk, *o->fs);
            EXPECT_GE(o->fs->score(), 0);
            EXPECT_LE(o->fs->score(), 100);
        }
    }
}

} // namespace
