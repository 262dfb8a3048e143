// Tests of the hubasic file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "builder/hubasic_disk.h"
#include "builder/image_builder.h"
#include "fs/filesystem.h"
#include "fs/systems.h"
#include "tests/support/run.h"

using d88build::Bytes;
using d88build::HuBasicDisk;
using d88build::HuFile;
using d88build::HuGeometry;
using d88fs::Entry;
using d88fs::Finding;
using testsupport::TempDir;

namespace {

// A disk image opened as the command opens it.
struct Opened {
    TempDir dir;
    d88::D88File file;
    std::unique_ptr<d88fs::Disk> disk;
    std::unique_ptr<d88fs::FileSystem> fs;

    explicit Opened(const d88build::Image& image)
    {
        const std::string path = dir / "disk.d88";
        EXPECT_TRUE(d88build::writeFile(path, image.bytes()));
        openPath(path);
    }
    explicit Opened(const std::string& path) { openPath(path); }

private:
    void openPath(const std::string& path)
    {
        EXPECT_TRUE(file.open(path.c_str()));
        EXPECT_TRUE(file.selectImage(0));
        disk = std::make_unique<d88fs::Disk>(file);
        fs = d88fs::openHuBasic(*disk);
    }
};

std::vector<Entry> listOf(const d88fs::FileSystem& fs, const std::string& path = "")
{
    std::vector<Entry> entries;
    std::string problem;
    EXPECT_TRUE(fs.list(path, entries, problem)) << problem;
    return entries;
}

const Entry* named(const std::vector<Entry>& entries, const std::string& name)
{
    for (const Entry& e : entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

std::vector<std::string> problemsOf(const std::vector<Finding>& findings)
{
    std::vector<std::string> out;
    for (const Finding& f : findings)
        out.push_back(f.subject + ": " + f.problem);
    return out;
}

std::vector<std::string> checked(const d88fs::FileSystem& fs)
{
    std::vector<Finding> findings;
    fs.check(findings);
    return problemsOf(findings);
}

bool holds(const std::vector<std::string>& all, const std::string& one)
{
    return std::find(all.begin(), all.end(), one) != all.end();
}

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7 + i / 251);
    return b;
}

HuFile file(const std::string& name, const std::string& ext, uint8_t mode, Bytes data)
{
    HuFile f;
    f.name = name;
    f.ext = ext;
    f.mode = mode;
    f.data = std::move(data);
    return f;
}

struct GeometryCase {
    const char* what;
    HuGeometry geometry;
    const char* description;
    int clusters;
    int reserved;
    std::vector<int> fragmented; // clusters of a fragmented file, out of order
};

const std::vector<GeometryCase> geometries = {
    {"2D", HuGeometry::twoD, "Hu-BASIC, 2D (40 x 2 x 16 x 256)", 80, 2, {70, 20, 79}},
    // 2DD and 2HD are laid out from documents only; clusters past 127 take the upper bits.
    {"2DD", HuGeometry::twoDD, "Hu-BASIC, 2DD (80 x 2 x 16 x 256)", 160, 2, {159, 20, 128}},
    {"2HD", HuGeometry::twoHD, "Hu-BASIC, 2HD (77 x 2 x 26 x 256)", 250, 3, {249, 20, 130}},
};

// The files every geometry's disk holds: an empty one, one byte, one whole sector, several
// clusters, a fragmented chain, an ASCII text to its end mark, a BASIC program.
HuBasicDisk filledDisk(const GeometryCase& g)
{
    HuBasicDisk disk(g.geometry);
    HuFile empty = file("empty", "bin", 0x01, {});
    empty.load = 0x3000;
    empty.exec = 0x3003;
    disk.add(empty);
    HuFile one = file("ONE", "", 0x01, {0x42});
    one.date = {0x85, 0xC2, 0x31, 0x23, 0x59}; // December, binary in its nibble
    disk.add(one);
    HuFile sector = file("Sector", "dat", 0x01, pattern(256, 1));
    sector.date = {0x23, 0x35, 0x10, 0x19, 0x00};
    disk.add(sector);
    HuFile big = file("BIG", "BIN", 0x01, pattern(2 * 4096 + 300, 2));
    big.load = 0x8000;
    big.exec = 0x8010;
    disk.add(big);
    HuFile frag = file("frag", "bin", 0x41, pattern(2 * 4096 + 10, 3)); // read-only
    frag.clusters = g.fragmented;
    frag.password = 'x';
    disk.add(frag);
    Bytes text = {'1', '0', ' ', 'P', 'R', 'I', 'N', 'T', '\r', 0x1A};
    disk.add(file("text", "Asc", 0x14, text));             // hidden
    disk.add(file("prog", "Bas", 0x22, pattern(1346, 4))); // verify
    return disk;
}

} // namespace

TEST(HuBasic, ListsAndReadsTheFilesOfEveryGeometry)
{
    for (const GeometryCase& g : geometries) {
        for (bool interleaved : {false, true}) {
            SCOPED_TRACE(std::string(g.what) + (interleaved ? " interleaved" : ""));
            HuBasicDisk built = filledDisk(g);
            built.interleaved = interleaved;
            Opened o(built.image());
            ASSERT_TRUE(o.fs);
            EXPECT_EQ(o.fs->description(), g.description);
            EXPECT_EQ(o.fs->score(), 100) << o.fs->evidence();
            const std::vector<Entry> entries = listOf(*o.fs);
            ASSERT_EQ(entries.size(), 7u);

            struct Want {
                const char* name;
                const char* stored;
                const char* type;
                const char* attributes;
                int64_t size;
                bool inSectors;
                int64_t load, exec;
                const char* date;
                Bytes bytes;
            };
            const Bytes text = {'1', '0', ' ', 'P', 'R', 'I', 'N', 'T', '\r', 0x1A};
            const std::vector<Want> want = {
                {"empty.bin", "empty.bin", "binary", "", 0, false, 0x3000, 0x3003, "", {}},
                {"ONE", "ONE", "binary", "", 1, false, 0, 0, "1985-12-31 23:59", {0x42}},
                {"Sector.dat", "Sector.dat", "binary", "", 256, false, 0, 0, "2023-03-10 19:00",
                 pattern(256, 1)},
                {"BIG.BIN", "BIG.BIN", "binary", "", 8492, false, 0x8000, 0x8010, "",
                 pattern(8492, 2)},
                {"frag.bin", "frag.bin", "binary", "PR", 8202, false, 0, 0, "", pattern(8202, 3)},
                {"text.Asc", "text.Asc", "ascii", "H", 1, true, -1, -1, "", text},
                {"prog.Bas", "prog.Bas", "basic", "V", 1346, false, -1, -1, "", pattern(1346, 4)},
            };
            for (size_t i = 0; i < want.size(); ++i) {
                const Want& w = want[i];
                const Entry& e = entries[i];
                SCOPED_TRACE(w.name);
                EXPECT_EQ(e.name, w.name);
                EXPECT_EQ(e.stored, w.stored);
                EXPECT_EQ(e.type, w.type);
                EXPECT_EQ(e.attributes, w.attributes);
                EXPECT_EQ(e.size, w.size);
                EXPECT_EQ(e.sizeInSectors, w.inSectors);
                EXPECT_EQ(e.load, w.load);
                EXPECT_EQ(e.exec, w.exec);
                EXPECT_EQ(e.date, w.date);
                EXPECT_EQ(e.index, int(i));
                EXPECT_FALSE(e.deleted);
                EXPECT_EQ(e.hidden, std::string(w.attributes).find('H') != std::string::npos);
                const d88fs::FileData data = d88fs::readFile(*o.disk, *o.fs, e);
                EXPECT_TRUE(data.bytes == w.bytes);
                EXPECT_TRUE(data.findings.empty()) << problemsOf(data.findings).front();
            }
            EXPECT_EQ(entries[4].first, g.fragmented.front());
            // Taken lowest free first: the empty file's one cluster is the first data cluster.
            EXPECT_EQ(entries[0].first, g.reserved);

            const int used = 1 + 1 + 1 + 3 + 3 + 1 + 1;
            const d88fs::Space space = o.fs->space();
            EXPECT_EQ(space.freeUnits, g.clusters - g.reserved - used);
            EXPECT_EQ(space.unitBytes, 4096);
            EXPECT_EQ(space.freeBytes, space.freeUnits * 4096);
            EXPECT_TRUE(checked(*o.fs).empty()) << checked(*o.fs).front();
        }
    }
}

TEST(HuBasic, FreshDiskIsTakenWithoutBeingNamed)
{
    for (const GeometryCase& g : geometries) {
        SCOPED_TRACE(g.what);
        Opened o(HuBasicDisk(g.geometry).image());
        ASSERT_TRUE(o.fs);
        EXPECT_GE(o.fs->score(), d88fs::likelyScore);
        EXPECT_TRUE(listOf(*o.fs).empty());
        EXPECT_EQ(o.fs->space().freeUnits, g.clusters - g.reserved);
        EXPECT_TRUE(checked(*o.fs).empty());
        EXPECT_EQ(std::string(d88fs::detect(*o.disk).front()->name()), "hubasic");
    }
}

namespace {

// Disks of the neighbouring file systems of the same geometries, laid out just far enough to
// carry their own evidence.
d88build::Image cpmX1Disk()
{
    d88build::Image image = d88build::commonDisk(40, 2, 16, 1, 0x00);
    for (auto& [slot, track] : image.tracks)
        for (d88build::Sector& s : track)
            s.data.assign(256, 0xE5); // system tracks and free space as formatted
    Bytes& dir = image.tracks[4][0].data;
    const char entry[] = "\0HOGE    TXT\0\0\0\x01\x01";
    std::copy(entry, entry + 17, dir.begin());
    return image;
}

d88build::Image fbasicDisk()
{
    d88build::Image image = d88build::commonDisk(40, 2, 16, 1, 0x00);
    for (int slot = 0; slot < 2; ++slot)
        for (d88build::Sector& s : image.tracks[slot])
            s.data.assign(256, 0x00);
    image.tracks[0][2].data[0] = 'S';
    image.tracks[0][2].data[1] = image.tracks[0][2].data[2] = ' ';
    Bytes& fat = image.tracks[2][0].data;
    fat.assign(256, 0xFF);
    fat[0] = 0x00;
    for (int r = 2; r <= 16; ++r)
        image.tracks[2][size_t(r - 1)].data.assign(256, 0xFF);
    for (d88build::Sector& s : image.tracks[3])
        s.data.assign(256, 0xFF);
    return image;
}

d88build::Image n88Disk()
{
    d88build::Image image = d88build::commonDisk(40, 2, 16, 1, 0x00);
    for (auto& [slot, track] : image.tracks)
        for (d88build::Sector& s : track)
            s.data.assign(256, 0xFF);
    for (int r = 14; r <= 16; ++r) {
        Bytes& fat = image.tracks[37][size_t(r - 1)].data;
        fat[74] = fat[75] = 0xFE;
    }
    return image;
}

} // namespace

TEST(HuBasic, ScoresLowOnOtherDisks)
{
    struct Case {
        const char* what;
        d88build::Image image;
        bool opened;
    };
    const std::vector<Case> cases = {
        {"labelled 2D", d88build::commonDisk(40, 2, 16, 1, 0x00), true},
        {"labelled 2DD", d88build::commonDisk(80, 2, 16, 1, 0x10), true},
        {"labelled 2HD of 26 sectors, FM track 0", d88build::commonDisk(77, 2, 26, 1, 0x20, true),
         true},
        {"CP/M X1 2D", cpmX1Disk(), true},
        {"F-BASIC 2D", fbasicDisk(), true},
        {"N88-BASIC 2D", n88Disk(), true},
        {"2HD of 1024-byte sectors", d88build::commonDisk(77, 2, 8, 3, 0x20), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened o(c.image);
        ASSERT_EQ(bool(o.fs), c.opened);
        if (o.fs) {
            EXPECT_LT(o.fs->score(), 30) << o.fs->evidence();
        }
    }
}

TEST(HuBasic, ScoresLowOnTheRealDisksOfOtherSystems)
{
    const std::string folder = REALDISKS_DIR;
    if (!std::filesystem::is_directory(folder))
        GTEST_SKIP() << "no real disks at " << folder;
    for (const char* name :
         {"CPM_Format_2D_turboCPM_X1turbo.d88", "2019_FM77AVDEMO_CaptainYS_V2.D77",
          "neetan_blank_2DD.d88", "FPUTEST.D77"}) {
        SCOPED_TRACE(name);
        Opened o(folder + "/" + name);
        if (o.fs) {
            EXPECT_LT(o.fs->score(), 30) << o.fs->evidence();
        }
    }
}

namespace {

// A 2D disk of three files, each of two clusters: A in 2, 3; B in 4, 5; C in 6, 7.
HuBasicDisk threeFiles()
{
    HuBasicDisk disk;
    disk.add(file("A", "", 0x01, pattern(5000, 1)));
    disk.add(file("B", "", 0x01, pattern(5000, 2)));
    disk.add(file("C", "", 0x01, pattern(5000, 3)));
    return disk;
}

} // namespace

TEST(HuBasic, ReportsBrokenChains)
{
    struct Case {
        const char* what;
        void (*damage)(HuBasicDisk&);
        std::string file;
        std::vector<std::string> chain; // chainOf's findings
        size_t sectors;                 // in the chain given
        std::vector<std::string> fat;   // check's other findings
    };
    const std::vector<Case> cases = {
        {"loop",
         [](HuBasicDisk& d) { d.setFat(5, 4); },
         "B",
         {"B: chain loops back to cluster 4"},
         32,
         {}},
        {"past the disk",
         [](HuBasicDisk& d) { d.setFat(3, 0x7F, 0x01); },
         "A",
         {"A: chain leads to cluster 255, past the disk's 80"},
         32,
         {}},
        {"into a free cluster",
         [](HuBasicDisk& d) { d.setFat(3, 40); },
         "A",
         {"A: chain runs into free cluster 40"},
         32,
         {}},
        {"into a system cluster",
         [](HuBasicDisk& d) { d.setFat(2, 1); },
         "A",
         {"A: chain runs into system cluster 1"},
         16,
         {"FAT: cluster 3 is in use but no file's chain reaches it (1 cluster)"}},
        {"cross-linked",
         [](HuBasicDisk& d) { d.setFat(6, 3); },
         "C",
         {"C: chain runs into cluster 3 of A"},
         16,
         {"FAT: cluster 7 is in use but no file's chain reaches it (1 cluster)"}},
        {"no FAT value",
         [](HuBasicDisk& d) { d.setFat(4, 0x93); },
         "B",
         {"B: cluster 4 holds 0x93, which is no FAT value"},
         16,
         {"FAT: cluster 4 holds 0x93, which is no FAT value",
          "FAT: cluster 5 is in use but no file's chain reaches it (1 cluster)"}},
        {"first cluster past the disk",
         [](HuBasicDisk& d) { d.setEntryByte(1, 0x1F, 0x01); },
         "B",
         {"B: first cluster 132 is past the disk's 80"},
         0,
         {"FAT: cluster 4 is in use but no file's chain reaches it (2 clusters)"}},
        {"first cluster of the system",
         [](HuBasicDisk& d) { d.setEntryByte(0, 0x1E, 0x00); },
         "A",
         {"A: first cluster 0 is a system cluster"},
         0,
         {"FAT: cluster 2 is in use but no file's chain reaches it (2 clusters)"}},
        {"system chain broken",
         [](HuBasicDisk& d) { d.setFat(0, 0x00); },
         "A",
         {},
         20,
         {"FAT: system clusters are not chained as the system's (0x00 0x8F)"}},
        {"past the disk unmarked",
         [](HuBasicDisk& d) { d.setFat(100, 0x00); },
         "A",
         {},
         20,
         {"FAT: cluster 100, past the disk's 80, holds 0x00, not 0x8F"}},
        {"lost loop",
         [](HuBasicDisk& d) { d.setFat(50, 51), d.setFat(51, 50); },
         "A",
         {},
         20,
         {"FAT: cluster 50 is in use but no file's chain reaches it (2 clusters)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HuBasicDisk built = threeFiles();
        c.damage(built);
        Opened o(built.image());
        ASSERT_TRUE(o.fs);
        const std::vector<Entry> entries = listOf(*o.fs);
        const Entry* e = named(entries, c.file);
        ASSERT_TRUE(e);
        std::vector<Finding> findings;
        const d88fs::Chain chain = o.fs->chainOf(*e, findings);
        EXPECT_EQ(problemsOf(findings), c.chain);
        EXPECT_EQ(chain.sectors.size(), c.sectors);
        std::vector<std::string> all = c.chain;
        all.insert(all.end(), c.fat.begin(), c.fat.end());
        std::vector<std::string> got = checked(*o.fs);
        std::sort(all.begin(), all.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, all);
    }
}

TEST(HuBasic, ChainShorterThanTheSizeIsCutShort)
{
    HuBasicDisk built = threeFiles();
    built.setFat(2, 0x8F); // A ends after its first cluster
    Opened o(built.image());
    const d88fs::FileData data = d88fs::readFile(*o.disk, *o.fs, listOf(*o.fs)[0]);
    EXPECT_EQ(data.bytes.size(), 4096u);
    EXPECT_EQ(problemsOf(data.findings),
              std::vector<std::string>{
                  "A: its chain holds 4096 of its 5000 bytes: the file is cut short"});
}

TEST(HuBasic, MissingSectorsAreNamed)
{
    HuBasicDisk built = threeFiles();
    built.missing = {2 * 16 + 3, 16 + 2}; // A's fourth sector, the directory's third
    Opened o(built.image());
    const std::vector<Entry> entries = listOf(*o.fs);
    ASSERT_EQ(entries.size(), 3u);
    const d88fs::FileData data = d88fs::readFile(*o.disk, *o.fs, entries[0]);
    Bytes want = pattern(5000, 1);
    std::fill(want.begin() + 768, want.begin() + 1024, 0x00);
    EXPECT_TRUE(data.bytes == want);
    EXPECT_EQ(problemsOf(data.findings),
              std::vector<std::string>{
                  "A: sector C1 H0 R4 N1 not found: 256 bytes of zeros in its place"});
    EXPECT_EQ(checked(*o.fs), std::vector<std::string>{"directory: sector C0 H1 R3 N1 not found"});

    HuBasicDisk noFat = threeFiles();
    noFat.missing = {14};
    Opened f(noFat.image());
    EXPECT_TRUE(holds(checked(*f.fs), "FAT: sector C0 H0 R15 N1 not found"));
    EXPECT_LT(f.fs->score(), d88fs::likelyScore);
}

TEST(HuBasic, DirectoryEndsAtItsEndMarkAndKeepsDeletedEntries)
{
    HuBasicDisk built = threeFiles();
    built.setEntryByte(1, 0x00, 0x00); // B deleted; Hu-BASIC frees its clusters too
    built.setFat(4, 0x00);
    built.setFat(5, 0x00);
    for (int i = 0; i < 32; ++i)
        built.setEntryByte(3, i, 0x00); // a slot never written
    built.setEntryByte(6, 0x00, 0x01);  // past the end mark of slot 4: not read
    built.setEntryByte(6, 0x01, 'Z');
    Opened o(built.image());
    const std::vector<Entry> entries = listOf(*o.fs);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "A");
    EXPECT_FALSE(entries[0].deleted);
    EXPECT_EQ(entries[1].name, "B");
    EXPECT_TRUE(entries[1].deleted);
    EXPECT_EQ(entries[1].index, 1);
    EXPECT_EQ(entries[2].name, "C");
    EXPECT_EQ(entries[2].index, 2);
    std::vector<Finding> findings;
    EXPECT_TRUE(o.fs->chainOf(entries[1], findings).sectors.empty());
    EXPECT_TRUE(findings.empty());
    EXPECT_TRUE(checked(*o.fs).empty());
    EXPECT_EQ(o.fs->space().freeUnits, 78 - 4);
}

TEST(HuBasic, NamesMatchInAnyCaseWithoutTheirPadding)
{
    HuBasicDisk built;
    built.add(file("StopTheClock", "Bas", 0x02, {1}));
    built.add(file("README", "", 0x04, {'a', 0x1A}));
    built.add(file("a.b", "c", 0x01, {2}));
    Opened o(built.image());
    const std::vector<Entry> entries = listOf(*o.fs);
    ASSERT_EQ(entries.size(), 3u);
    struct Case {
        const char* asked;
        size_t entry;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"StopTheClock.Bas", 0, true},
        {"STOPTHECLOCK.BAS", 0, true},
        {"stoptheclock.bas", 0, true},
        {"StopTheClock .Bas ", 0, true},
        {"StopTheClock", 0, false},
        {"StopTheClock.Ba", 0, false},
        {"StopTheClock.Basx", 0, false},
        {"readme", 1, true},
        {"README.", 1, true},
        {"README.X", 1, false},
        {"A.B.C", 2, true},
        {"a.b", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(o.fs->matches(entries[c.entry], c.asked), c.matches);
    }
}

TEST(HuBasic, ListsSubdirectories)
{
    HuBasicDisk built;
    built.add(file("top", "bin", 0x01, pattern(10, 1)));
    const int sub = built.addDirectory("Sub");
    built.add(file("inner", "bin", 0x01, pattern(5000, 2)), sub);
    const int deeper = built.addDirectory("deeper", sub);
    built.add(file("deep", "txt", 0x04, {'x', '\r', 0x1A}), deeper);
    Opened o(built.image());
    const std::vector<Entry> root = listOf(*o.fs);
    ASSERT_EQ(root.size(), 2u);
    EXPECT_TRUE(root[1].directory);
    EXPECT_EQ(root[1].type, "dir");
    EXPECT_EQ(root[1].first, sub);
    const std::vector<Entry> inside = listOf(*o.fs, "SUB");
    ASSERT_EQ(inside.size(), 2u);
    EXPECT_EQ(inside[0].name, "inner.bin");
    EXPECT_TRUE(d88fs::readFile(*o.disk, *o.fs, inside[0]).bytes == pattern(5000, 2));
    EXPECT_TRUE(inside[1].directory);
    const std::vector<Entry> deepest = listOf(*o.fs, "/Sub/deeper/");
    ASSERT_EQ(deepest.size(), 1u);
    EXPECT_TRUE(d88fs::readFile(*o.disk, *o.fs, deepest[0]).bytes == (Bytes{'x', '\r', 0x1A}));

    std::vector<Entry> none;
    std::string problem;
    EXPECT_FALSE(o.fs->list("nothing", none, problem));
    EXPECT_EQ(problem, "no such directory: nothing");
    EXPECT_FALSE(o.fs->list("top.bin", none, problem));
    EXPECT_EQ(problem, "not a directory: top.bin");
    EXPECT_TRUE(d88fs::checkAll(*o.disk, *o.fs).empty());
}

TEST(HuBasic, DirectoryThatHoldsItselfEnds)
{
    HuBasicDisk built;
    const int sub = built.addDirectory("loop");
    built.add(file("x", "", 0x01, {7}), sub);
    // An entry of the subdirectory naming the subdirectory itself.
    Bytes& dir = built.sector(sub * 16);
    dir[32] = 0x80;
    std::fill(dir.begin() + 33, dir.begin() + 49, uint8_t(' '));
    dir[33] = 'l', dir[34] = 'o', dir[35] = 'o', dir[36] = 'p';
    std::fill(dir.begin() + 50, dir.begin() + 62, uint8_t(0));
    dir[62] = uint8_t(sub);
    dir[63] = 0;
    // Many of them, so that a walk that followed each would never end.
    for (int slot = 2; slot < 128; ++slot)
        std::copy(dir.begin() + 32, dir.begin() + 64,
                  built.sector(sub * 16 + slot / 8).begin() + (slot % 8) * 32);
    Opened o(built.image());
    const std::vector<Entry> inside = listOf(*o.fs, "loop");
    ASSERT_EQ(inside.size(), 128u);
    EXPECT_FALSE(inside[1].directory);
    std::vector<Entry> none;
    std::string problem;
    EXPECT_FALSE(o.fs->list("loop/loop", none, problem));
    EXPECT_EQ(problem, "not a directory: loop/loop");
    const std::vector<std::string> all = problemsOf(d88fs::checkAll(*o.disk, *o.fs));
    // One for each of the 127 entries naming it.
    EXPECT_EQ(all, std::vector<std::string>(127, "loop: chain runs into cluster 2 of loop"));
}

TEST(HuBasic, DirectoryEntryOverDataIsNoDirectory)
{
    HuBasicDisk built;
    built.add(file("data", "", 0x01, Bytes(300, 0x01))); // entries of mode 0x01 and no name
    built.setEntryByte(0, 0x00, 0x80);
    Opened o(built.image());
    const std::vector<Entry> root = listOf(*o.fs);
    ASSERT_EQ(root.size(), 1u);
    EXPECT_FALSE(root[0].directory);
    EXPECT_EQ(root[0].type, "dir");
    EXPECT_TRUE(holds(checked(*o.fs), "data: its cluster 2 holds no directory"));
}

namespace {

std::string realDisk(const char* name)
{
    const std::string path = std::string(REALDISKS_DIR) + "/" + name;
    return std::filesystem::exists(path) ? path : "";
}

} // namespace

TEST(HuBasic, ReadsTheSosTestDisk)
{
    const std::string path = realDisk("SOS_TEST.d88");
    if (path.empty())
        GTEST_SKIP() << "no real disks at " << REALDISKS_DIR;
    Opened o(path);
    ASSERT_TRUE(o.fs);
    EXPECT_EQ(o.fs->score(), 100) << o.fs->evidence();
    EXPECT_EQ(std::string(d88fs::detect(*o.disk).front()->name()), "hubasic");
    struct Want {
        const char* name;
        int64_t size, load, exec;
        const char* date;
    };
    const std::vector<Want> want = {
        {"testPause.bin", 54, 0x3000, 0x3000, "2023-03-10 19:00"},
        {"testWopen.bin", 1037, 0x3000, 0x3000, "2023-03-10 19:00"},
        {"testRopen.bin", 154, 0x3000, 0x3000, "2023-03-10 19:00"},
        {"testCTC.bin", 251, 0x8000, 0x8000, "2023-03-10 19:00"},
        {"test8255.bin", 75, 0x3000, 0x3000, "2023-03-10 19:00"},
        {"testPad.bin", 71, 0x3000, 0x3000, "2023-03-10 19:00"},
        {"testASCII.bin", 295, 0x3000, 0x3000, "2023-03-10 19:00"},
        {"testBatErr.bin", 30, 0x3000, 0x3000, "2023-03-10 19:00"},
        {"testGetL.bin", 49, 0x3000, 0x3000, "2023-03-10 19:00"},
        {"testFLGet.bin", 34, 0x3000, 0x3000, "2023-03-10 19:01"},
        {"testGRAM.bin", 228, 0x3000, 0x3000, "2023-03-10 19:01"},
        {"testMZ700.bin", 228, 0x3000, 0x3000, "2023-03-09 04:08"},
    };
    const std::vector<Entry> entries = listOf(*o.fs);
    ASSERT_EQ(entries.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        const Entry& e = entries[i];
        EXPECT_EQ(e.name, want[i].name);
        EXPECT_EQ(e.type, "binary");
        EXPECT_EQ(e.attributes, "");
        EXPECT_EQ(e.size, want[i].size);
        EXPECT_FALSE(e.sizeInSectors);
        EXPECT_EQ(e.load, want[i].load);
        EXPECT_EQ(e.exec, want[i].exec);
        EXPECT_EQ(e.date, want[i].date);
        EXPECT_EQ(e.first, int64_t(i) + 2);
        const d88fs::FileData data = d88fs::readFile(*o.disk, *o.fs, e);
        EXPECT_EQ(int64_t(data.bytes.size()), want[i].size);
        EXPECT_TRUE(data.findings.empty());
    }
    // S-OS programs start with a call into the monitor.
    const Bytes first = d88fs::readFile(*o.disk, *o.fs, entries[0]).bytes;
    EXPECT_EQ(first[0], 0xCD);
    EXPECT_EQ(o.fs->space().freeUnits, 78 - 12);
    EXPECT_TRUE(d88fs::checkAll(*o.disk, *o.fs).empty());
}

TEST(HuBasic, ReadsTheHuBasicFormatDisk)
{
    const std::string path = realDisk("HuBASIC_Format_2D.d88");
    if (path.empty())
        GTEST_SKIP() << "no real disks at " << REALDISKS_DIR;
    Opened o(path);
    ASSERT_TRUE(o.fs);
    EXPECT_EQ(o.fs->score(), 100) << o.fs->evidence();
    const std::vector<Entry> entries = listOf(*o.fs);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "StopTheClock.Bas");
    EXPECT_EQ(entries[0].type, "basic");
    EXPECT_EQ(entries[0].size, 1346);
    EXPECT_EQ(entries[0].first, 2);
    EXPECT_EQ(entries[0].date, "2022-02-02 21:33");
    EXPECT_EQ(entries[1].name, "StopTheClock.Asc");
    EXPECT_EQ(entries[1].type, "ascii");
    EXPECT_EQ(entries[1].size, 6);
    EXPECT_TRUE(entries[1].sizeInSectors);
    EXPECT_EQ(entries[1].first, 3);
    EXPECT_EQ(entries[1].date, "2022-02-02 21:42");
    const Bytes bas = d88fs::readFile(*o.disk, *o.fs, entries[0]).bytes;
    EXPECT_EQ(bas.size(), 1346u);
    const d88fs::FileData asc = d88fs::readFile(*o.disk, *o.fs, entries[1]);
    ASSERT_GE(asc.bytes.size(), 2u);
    EXPECT_TRUE(asc.findings.empty());
    EXPECT_EQ(asc.bytes[asc.bytes.size() - 2], '\r');
    EXPECT_EQ(asc.bytes.back(), 0x1A);
    EXPECT_EQ(std::count(asc.bytes.begin(), asc.bytes.end(), 0x1A), 1);
    const std::string text(asc.bytes.begin(), asc.bytes.end());
    EXPECT_NE(text.find("480 GOTO200\r"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(o.fs->space().freeUnits, 76);
    EXPECT_EQ(o.fs->space().freeBytes, 76 * 4096);
    EXPECT_TRUE(d88fs::checkAll(*o.disk, *o.fs).empty());
}
