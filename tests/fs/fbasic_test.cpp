// Tests of the F-BASIC file system: the builder's disks listed and read back, detection against
// the neighbouring 2D systems, every kind of damage check names, and the real FM-77AV demo disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>

#include "builder/fbasic_disk.h"
#include "d88/d88file.h"
#include "fs/filesystem.h"
#include "fs/systems.h"
#include "tests/support/run.h"

namespace {

using d88build::Bytes;
using d88build::FBasicDisk;
using d88build::FBasicFile;

// A disk image written out and opened as the tools open it.
struct Opened {
    testsupport::TempDir dir;
    d88::D88File file;
    std::unique_ptr<d88fs::Disk> disk;
    std::unique_ptr<d88fs::FileSystem> fs;

    explicit Opened(const std::string& path) { open(path); }
    explicit Opened(const d88build::Image& image)
    {
        const std::string path = dir / "disk.d77";
        EXPECT_TRUE(d88build::writeFile(path, image.bytes()));
        open(path);
    }

    std::vector<d88fs::Entry> list() const
    {
        std::vector<d88fs::Entry> entries;
        std::string problem;
        EXPECT_TRUE(fs->list("", entries, problem)) << problem;
        return entries;
    }
    std::vector<d88fs::Finding> check() const
    {
        std::vector<d88fs::Finding> findings;
        fs->check(findings);
        return findings;
    }

private:
    void open(const std::string& path)
    {
        EXPECT_TRUE(file.open(path.c_str()));
        EXPECT_TRUE(file.selectImage(0));
        disk = std::make_unique<d88fs::Disk>(file);
        fs = d88fs::openFBasic(*disk);
    }
};

Bytes pattern(size_t n, uint32_t seed)
{
    Bytes out(n);
    uint32_t x = seed;
    for (uint8_t& b : out) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return out;
}

// As F-BASIC keeps a file: in whole sectors, the last padded with zeros.
Bytes sectorsOf(const Bytes& data)
{
    Bytes out = data;
    out.resize((data.size() + 255) / 256 * 256, 0x00);
    return out;
}

std::string findingsText(const std::vector<d88fs::Finding>& findings)
{
    std::string text;
    for (const d88fs::Finding& f : findings)
        text += f.subject + ": " + f.problem + "\n";
    return text;
}

bool has(const std::vector<d88fs::Finding>& findings, const std::string& subject,
         const std::string& problem)
{
    return std::any_of(findings.begin(), findings.end(), [&](const d88fs::Finding& f) {
        return f.subject == subject && f.problem == problem;
    });
}

const Bytes machineBody = pattern(1177, 7);

// Files of every shape: empty, one byte, several clusters, a chain out of order, a machine
// language file, a deleted one whose slot stays in the directory.
FBasicDisk sampleDisk()
{
    FBasicDisk d;
    d.files.push_back({"EMPTY", 1, 0x00, 0xFF, {}, {}, false});
    d.files.push_back({"ONE", 0, 0xFF, 0x00, Bytes{'A'}, {}, false});
    d.files.push_back({"SEVERAL", 0, 0x00, 0x00, pattern(20 * 256 - 3, 1), {}, false});
    d.files.push_back({"FRAG", 1, 0xFF, 0x00, pattern(17 * 256, 2), {30, 7, 55}, false});
    d.files.push_back({"GONE", 0, 0xFF, 0x00, pattern(300, 3), {}, true});
    d.files.push_back({"PROGRAM8",
                       2,
                       0x00,
                       0x00,
                       d88build::fbasicMachineFile(0x6000, 0x6010, machineBody),
                       {},
                       false});
    return d;
}

TEST(FBasic, ListsTheBuildersFilesWithTheirFields)
{
    const FBasicDisk d = sampleDisk();
    Opened o(d88build::fbasicDisk(d));
    ASSERT_TRUE(o.fs);
    const std::vector<d88fs::Entry> entries = o.list();
    struct Want {
        const char* name;
        const char* type;
        const char* attributes;
        int64_t sectors;
        int64_t first;
        bool deleted;
        int64_t load, exec;
    };
    // Clusters by lowest free first around FRAG's hand-placed 30, 7, 55: EMPTY 0, ONE 1, SEVERAL
    // 2-4, GONE 5 (left free), PROGRAM8 5.
    const Want want[] = {
        {"EMPTY", "data", "R", 0, 0, false, -1, -1},
        {"ONE", "basic", "A", 1, 1, false, -1, -1},
        {"SEVERAL", "basic", "", 20, 2, false, -1, -1},
        {"FRAG", "data", "A", 17, 30, false, -1, -1},
        {"%00ONE", "basic", "A", 0, 5, true, -1, -1},
        {"PROGRAM8", "machine", "", 5, 5, false, 0x6000, 0x6010},
    };
    ASSERT_EQ(entries.size(), std::size(want));
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        const d88fs::Entry& e = entries[i];
        EXPECT_EQ(e.name, want[i].name);
        EXPECT_EQ(e.type, want[i].type);
        EXPECT_EQ(e.attributes, want[i].attributes);
        EXPECT_TRUE(e.sizeInSectors);
        EXPECT_EQ(e.size, want[i].sectors);
        EXPECT_EQ(e.first, want[i].first);
        EXPECT_EQ(e.deleted, want[i].deleted);
        EXPECT_EQ(e.load, want[i].load);
        EXPECT_EQ(e.exec, want[i].exec);
        EXPECT_EQ(e.index, int(i));
        EXPECT_EQ(e.raw.size(), 32u);
        EXPECT_TRUE(e.date.empty());
    }
    EXPECT_EQ(entries[0].stored, "EMPTY");
    EXPECT_EQ(entries[4].stored, std::string("\0ONE", 4));
}

TEST(FBasic, ReadsEveryFileBackSectorForSector)
{
    const FBasicDisk d = sampleDisk();
    Opened o(d88build::fbasicDisk(d));
    ASSERT_TRUE(o.fs);
    const std::vector<d88fs::Entry> entries = o.list();
    ASSERT_EQ(entries.size(), d.files.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(d.files[i].name);
        const d88fs::FileData got = d88fs::readFile(*o.disk, *o.fs, entries[i]);
        EXPECT_TRUE(got.findings.empty()) << findingsText(got.findings);
        EXPECT_EQ(got.bytes, d.files[i].deleted ? Bytes{} : sectorsOf(d.files[i].data));
    }
    EXPECT_TRUE(d88fs::checkAll(*o.disk, *o.fs).empty())
        << findingsText(d88fs::checkAll(*o.disk, *o.fs));
    // EMPTY 1, ONE 1, SEVERAL 3, FRAG 3, PROGRAM8 1.
    const d88fs::Space space = o.fs->space();
    EXPECT_EQ(space.unitBytes, 2048);
    EXPECT_EQ(space.freeUnits, 152 - 9);
    EXPECT_EQ(space.freeBytes, (152 - 9) * 2048);
}

TEST(FBasic, FragmentedChainIsFollowedInFatOrder)
{
    Opened o(d88build::fbasicDisk(sampleDisk()));
    ASSERT_TRUE(o.fs);
    std::vector<d88fs::Finding> findings;
    const d88fs::Chain chain = o.fs->chainOf(o.list()[3], findings);
    ASSERT_EQ(chain.sectors.size(), 17u);
    EXPECT_TRUE(findings.empty());
    EXPECT_EQ(chain.length, -1);
    EXPECT_FALSE(chain.toEndMark);
    // Cluster 30: C9 H1 R1; cluster 7: C3 H1 R9; cluster 55: C15 H1 R9, one sector.
    EXPECT_EQ(d88fs::describe(chain.sectors[0]), "C9 H1 R1 N1");
    EXPECT_EQ(d88fs::describe(chain.sectors[7]), "C9 H1 R8 N1");
    EXPECT_EQ(d88fs::describe(chain.sectors[8]), "C3 H1 R9 N1");
    EXPECT_EQ(d88fs::describe(chain.sectors[15]), "C3 H1 R16 N1");
    EXPECT_EQ(d88fs::describe(chain.sectors[16]), "C15 H1 R9 N1");
}

TEST(FBasic, InterleavedDiskReadsTheSame)
{
    FBasicDisk d = sampleDisk();
    Opened plain(d88build::fbasicDisk(d));
    d.interleaved = true;
    const d88build::Image image = d88build::fbasicDisk(d);
    ASSERT_NE(image.tracks.at(20)[1].r, 2); // stored out of order indeed
    Opened mixed(image);
    ASSERT_TRUE(plain.fs && mixed.fs);
    const std::vector<d88fs::Entry> a = plain.list(), b = mixed.list();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].name, b[i].name);
        EXPECT_EQ(d88fs::readFile(*plain.disk, *plain.fs, a[i]).bytes,
                  d88fs::readFile(*mixed.disk, *mixed.fs, b[i]).bytes);
    }
    EXPECT_EQ(mixed.fs->score(), plain.fs->score());
}

TEST(FBasic, MachineAddressesOnlyWhereHeaderAndEndRecordHold)
{
    struct Case {
        const char* what;
        Bytes data;
        int64_t load, exec;
    };
    Bytes badFlag = d88build::fbasicMachineFile(0x1800, 0x1900, pattern(100, 4));
    badFlag[0] = 0x01;
    Bytes tooLong = d88build::fbasicMachineFile(0x1800, 0x1900, pattern(100, 4));
    tooLong[1] = 0x7F; // the length runs past the file's one sector
    Bytes noEndRecord = d88build::fbasicMachineFile(0x1800, 0x1900, pattern(100, 4));
    noEndRecord[5 + 100] = 0x00;
    const Case cases[] = {
        // 5 + 249 puts the end record across the first sector's end.
        {"end record across two sectors",
         d88build::fbasicMachineFile(0x2000, 0x2345, pattern(249, 5)), 0x2000, 0x2345},
        {"end record in the last sector",
         d88build::fbasicMachineFile(0x0100, 0xFFFF, pattern(600, 6)), 0x0100, 0xFFFF},
        {"no body", d88build::fbasicMachineFile(0xC000, 0xC000, {}), 0xC000, 0xC000},
        {"header flag not 0x00", badFlag, -1, -1},
        {"length past the file", tooLong, -1, -1},
        {"no end record after the bytes", noEndRecord, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FBasicDisk d;
        d.files.push_back({"M", 2, 0x00, 0x00, c.data, {}, false});
        // An ASCII file is no SAVEM image, whatever its bytes.
        d.files.push_back({"ASCII", 2, 0xFF, 0x00, c.data, {}, false});
        Opened o(d88build::fbasicDisk(d));
        ASSERT_TRUE(o.fs);
        const std::vector<d88fs::Entry> entries = o.list();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].load, c.load);
        EXPECT_EQ(entries[0].exec, c.exec);
        EXPECT_EQ(entries[1].load, -1);
        EXPECT_EQ(entries[1].exec, -1);
    }
}

TEST(FBasic, NamesMatchAsPaddedAndCaseKept)
{
    FBasicDisk d;
    d.files.push_back({"Ab C", 0, 0, 0, Bytes(10, 1), {}, false});
    Opened o(d88build::fbasicDisk(d));
    ASSERT_TRUE(o.fs);
    const d88fs::Entry e = o.list().at(0);
    EXPECT_EQ(e.name, "Ab C");
    EXPECT_TRUE(o.fs->matches(e, "Ab C"));
    EXPECT_TRUE(o.fs->matches(e, "Ab C    "));
    EXPECT_FALSE(o.fs->matches(e, "AB C"));
    EXPECT_FALSE(o.fs->matches(e, "Ab"));
    EXPECT_FALSE(o.fs->matches(e, ""));
    std::vector<d88fs::Entry> entries;
    std::string problem;
    EXPECT_FALSE(o.fs->list("SUB", entries, problem));
    EXPECT_FALSE(problem.empty());
}

TEST(FBasic, DirectoryEndsAtTheFirstNeverUsedEntry)
{
    FBasicDisk d;
    d.files.push_back({"FIRST", 0, 0, 0, Bytes(10, 1), {}, false});
    d.files.push_back({"SECOND", 0, 0, 0, Bytes(10, 2), {}, false});
    d.files.push_back({"LAST", 0, 0, 0, Bytes(10, 3), {}, false});
    d88build::Image image = d88build::fbasicDisk(d);
    d88build::findSector(image, 1, 0, 4)->data[32] = 0xFF; // SECOND never used
    Opened o(image);
    ASSERT_TRUE(o.fs);
    const std::vector<d88fs::Entry> entries = o.list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "FIRST");
    const std::vector<d88fs::Finding> findings = o.check();
    EXPECT_TRUE(has(findings, "directory",
                    "entry 2 (LAST) lies past the directory's end at unused entry 1 and is not "
                    "listed"))
        << findingsText(findings);
    // Their clusters are in use, and no listed chain reaches them.
    EXPECT_TRUE(has(findings, "FAT",
                    "lost chain of 1 cluster from cluster 1: no file's chain "
                    "reaches it"));
    EXPECT_TRUE(has(findings, "FAT",
                    "lost chain of 1 cluster from cluster 2: no file's chain "
                    "reaches it"));
}

// A disk of two files of three clusters each: A at 0-2, B at 3-5.
d88build::Image twoFiles()
{
    FBasicDisk d;
    d.files.push_back({"A", 0, 0, 0, pattern(24 * 256, 8), {}, false});
    d.files.push_back({"B", 1, 0, 0, pattern(20 * 256, 9), {}, false});
    return d88build::fbasicDisk(d);
}

TEST(FBasic, CheckNamesEachKindOfDamage)
{
    struct Case {
        const char* what;
        void (*damage)(d88build::Image&);
        const char* subject;
        const char* problem;
        size_t bSectors; // what of B's chain is still given
    };
    const Case cases[] = {
        {"loop", [](d88build::Image& i) { d88build::findSector(i, 1, 0, 1)->data[5 + 4] = 3; }, "B",
         "chain loops back to cluster 3", 16},
        {"past the disk",
         [](d88build::Image& i) { d88build::findSector(i, 1, 0, 1)->data[5 + 4] = 160; }, "B",
         "chain leads from cluster 4 to cluster 160, past the disk's 152", 16},
        {"first cluster past the disk",
         [](d88build::Image& i) { d88build::findSector(i, 1, 0, 4)->data[32 + 14] = 200; }, "B",
         "first cluster 200 is past the disk's 152", 0},
        {"into free",
         [](d88build::Image& i) { d88build::findSector(i, 1, 0, 1)->data[5 + 4] = 90; }, "B",
         "chain runs into free cluster 90", 16},
        {"into reserved",
         [](d88build::Image& i) {
             Bytes& fat = d88build::findSector(i, 1, 0, 1)->data;
             fat[5 + 4] = 90;
             fat[5 + 90] = 0xFE;
         },
         "B", "chain runs into reserved cluster 90", 16},
        {"cross-linked",
         [](d88build::Image& i) { d88build::findSector(i, 1, 0, 1)->data[5 + 4] = 1; }, "B",
         "chain runs into cluster 1 of A", 16},
        {"no FAT value",
         [](d88build::Image& i) { d88build::findSector(i, 1, 0, 1)->data[5 + 4] = 0xD0; }, "B",
         "chain runs into cluster 4, whose value 0xD0 is no FAT value", 8},
        {"invalid value in the FAT",
         [](d88build::Image& i) { d88build::findSector(i, 1, 0, 1)->data[5 + 4] = 0xD0; }, "FAT",
         "cluster 4 holds 0xD0, which is no FAT value", 8},
        {"value past the disk in the FAT",
         [](d88build::Image& i) { d88build::findSector(i, 1, 0, 1)->data[5 + 4] = 160; }, "FAT",
         "cluster 4 leads to cluster 160, past the disk's 152", 16},
        {"lost chain",
         [](d88build::Image& i) {
             Bytes& fat = d88build::findSector(i, 1, 0, 1)->data;
             fat[5 + 100] = 101;
             fat[5 + 101] = 0xC0;
         },
         "FAT", "lost chain of 2 clusters from cluster 100: no file's chain reaches it", 20},
        {"lost loop",
         [](d88build::Image& i) {
             Bytes& fat = d88build::findSector(i, 1, 0, 1)->data;
             fat[5 + 100] = 101;
             fat[5 + 101] = 100;
         },
         "FAT", "lost chain of 2 clusters from cluster 100: no file's chain reaches it", 20},
        {"FAT head", [](d88build::Image& i) { d88build::findSector(i, 1, 0, 1)->data[2] = 0x00; },
         "FAT", "bytes 1-4 are not all 0xFF", 20},
        {"FAT sector missing", [](d88build::Image& i) { d88build::removeSector(i, 1, 0, 1); },
         "FAT", "sector C1 H0 R1 N1 not found: every cluster taken as free", 0},
        {"FAT sector short",
         [](d88build::Image& i) { d88build::findSector(i, 1, 0, 1)->data.resize(8); }, "FAT",
         "sector C1 H0 R1 N1 holds 8 of its 256 bytes: the clusters past them taken as free", 0},
        {"directory sector short",
         [](d88build::Image& i) { d88build::findSector(i, 1, 1, 3)->data.resize(40); }, "directory",
         "sector C1 H1 R3 N1 holds 40 of its 256 bytes: the entries past them are not read", 20},
        {"directory sector missing", [](d88build::Image& i) { d88build::removeSector(i, 1, 1, 3); },
         "directory", "sector C1 H1 R3 N1 not found: its entries are not read", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d88build::Image image = twoFiles();
        c.damage(image);
        Opened o(image);
        ASSERT_TRUE(o.fs);
        const std::vector<d88fs::Finding> findings = o.check();
        EXPECT_TRUE(has(findings, c.subject, c.problem)) << findingsText(findings);
        const std::vector<d88fs::Entry> entries = o.list();
        ASSERT_EQ(entries.size(), 2u);
        std::vector<d88fs::Finding> chainFindings;
        EXPECT_EQ(o.fs->chainOf(entries[1], chainFindings).sectors.size(), c.bSectors);
        EXPECT_EQ(entries[1].size, int64_t(c.bSectors));
        // Reading stops where the chain does, with its findings.
        const d88fs::FileData got = d88fs::readFile(*o.disk, *o.fs, entries[1]);
        EXPECT_EQ(got.bytes.size(), c.bSectors * 256);
        if (std::string(c.subject) == "B") {
            EXPECT_TRUE(has(got.findings, "B", c.problem));
        }
    }
}

TEST(FBasic, CrossLinkedChainStaysWithTheFirstEntry)
{
    d88build::Image image = twoFiles();
    d88build::findSector(image, 1, 0, 1)->data[5 + 4] = 1;
    Opened o(image);
    ASSERT_TRUE(o.fs);
    const std::vector<d88fs::Entry> entries = o.list();
    std::vector<d88fs::Finding> findings;
    EXPECT_EQ(o.fs->chainOf(entries[0], findings).sectors.size(), 24u);
    EXPECT_TRUE(findings.empty()) << findingsText(findings);
    // B's own cluster 5 is now reached by nothing.
    EXPECT_TRUE(has(o.check(), "FAT",
                    "lost chain of 1 cluster from cluster 5: no file's chain reaches it"));
}

TEST(FBasic, MissingDataSectorReadsAsZerosNamingIt)
{
    d88build::Image image = twoFiles();
    // A's cluster 1 is C2 H0 R9-16; its fourth sector is R12.
    ASSERT_TRUE(d88build::removeSector(image, 2, 0, 12));
    Opened o(image);
    ASSERT_TRUE(o.fs);
    const d88fs::Entry a = o.list().at(0);
    const d88fs::FileData got = d88fs::readFile(*o.disk, *o.fs, a);
    Bytes want = pattern(24 * 256, 8);
    std::fill(want.begin() + 11 * 256, want.begin() + 12 * 256, 0x00);
    EXPECT_EQ(got.bytes, want);
    EXPECT_TRUE(
        has(got.findings, "A", "sector C2 H0 R12 N1 not found: 256 bytes of zeros in its place"))
        << findingsText(got.findings);
    // The tables are whole: check has nothing to say; the read of every file does.
    EXPECT_TRUE(o.check().empty());
    EXPECT_EQ(d88fs::checkAll(*o.disk, *o.fs).size(), 1u);
}

d88build::Image filledDisk(int cylinders, int sectors, uint8_t fill, uint8_t media)
{
    d88build::Image image;
    image.mediaType = media;
    for (int c = 0; c < cylinders; ++c)
        for (int h = 0; h < 2; ++h)
            for (int r = 1; r <= sectors; ++r)
                image.tracks[c * 2 + h].push_back(d88build::filledSector(c, h, r, 1, 256, fill));
    return image;
}

TEST(FBasic, ScoresItsOwnDisksAndNotOthers)
{
    FBasicDisk fresh;
    fresh.fatByte0 = 0xE5;
    d88build::Image noId = d88build::fbasicDisk(sampleDisk());
    d88build::findSector(noId, 0, 0, 3)->data[0] = 0xFF;
    // Another system's freshly formatted 2D disk: a FAT of free clusters and an empty directory
    // where F-BASIC has them, and no ID sector.
    const d88build::Image blankFF = filledDisk(40, 16, 0xFF, 0x00);
    struct Case {
        const char* what;
        d88build::Image image;
        bool high;
    };
    const Case cases[] = {
        {"files", d88build::fbasicDisk(sampleDisk()), true},
        {"freshly formatted", d88build::fbasicDisk(fresh), true},
        {"its files without the ID sector", noId, false},
        {"another system's blank 2D disk, all 0xFF", blankFF, false},
        {"a blank 2D disk of 0xE5", filledDisk(40, 16, 0xE5, 0x00), false},
        {"a blank 2D disk of zeros", filledDisk(40, 16, 0x00, 0x00), false},
        {"a labelled 2D disk", d88build::commonDisk(40, 2, 16, 1, 0x00), false},
        {"a labelled 2D disk, FM track 0", d88build::commonDisk(40, 2, 16, 1, 0x00, true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened o(c.image);
        ASSERT_TRUE(o.fs);
        EXPECT_EQ(o.fs->score() >= d88fs::likelyScore, c.high) << o.fs->evidence();
        EXPECT_FALSE(o.fs->evidence().empty());
        EXPECT_STREQ(o.fs->name(), "fbasic");
        EXPECT_EQ(o.fs->description(), "F-BASIC, FM-7 2D (40 x 2 x 16 x 256)");
    }
    Opened real(d88build::fbasicDisk(sampleDisk()));
    EXPECT_EQ(real.fs->score(), 100);
    EXPECT_EQ(real.fs->evidence(), "ID sector \"S  \", FAT valid, 5 files");
}

TEST(FBasic, OpensNothingOnOtherGeometries)
{
    struct Case {
        const char* what;
        d88build::Image image;
    };
    const Case cases[] = {
        {"2DD, 80 cylinders", d88build::commonDisk(80, 2, 16, 1, 0x10)},
        {"2HD, 77 cylinders of 1024-byte sectors", d88build::commonDisk(77, 2, 8, 3, 0x20)},
        {"2D of 512-byte sectors", d88build::commonDisk(40, 2, 9, 2, 0x00)},
        {"no tracks", d88build::Image{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened o(c.image);
        EXPECT_FALSE(o.fs);
    }
}

TEST(FBasic, RandomTablesAreWalkedWithinTheDisk)
{
    // FAT and directory bytes at random on an ID-signed disk: every walk ends, within the disk.
    std::mt19937 random(12345);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        d88build::Image image = d88build::fbasicDisk(sampleDisk());
        for (int r = 1; r <= 16; ++r) {
            Bytes& data = d88build::findSector(image, 1, 0, r)->data;
            for (uint8_t& b : data)
                b = uint8_t(random() % 4 == 0   ? 0xFF
                            : random() % 4 == 0 ? 0xC0 + random() % 8
                                                : random() % 160);
        }
        Opened o(image);
        ASSERT_TRUE(o.fs);
        EXPECT_LE(o.fs->score(), 100);
        EXPECT_GE(o.fs->score(), 0);
        for (const d88fs::Entry& e : o.list()) {
            std::vector<d88fs::Finding> findings;
            EXPECT_LE(o.fs->chainOf(e, findings).sectors.size(), 152u * 8);
            EXPECT_LE(d88fs::readFile(*o.disk, *o.fs, e).bytes.size(), 152u * 8 * 256);
        }
        d88fs::checkAll(*o.disk, *o.fs);
    }
}

// The real disks.

std::string realDisk(const char* name)
{
    return std::string(REALDISKS_DIR) + "/" + name;
}

TEST(FBasicReal, DemoDiskListsItsSevenFiles)
{
    const std::string path = realDisk("2019_FM77AVDEMO_CaptainYS_V2.D77");
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "no real disks here";
    Opened o(path);
    ASSERT_TRUE(o.fs);
    EXPECT_EQ(o.fs->score(), 100);
    EXPECT_EQ(o.fs->evidence(), "ID sector \"S  \", FAT valid, 7 files");
    struct Want {
        const char* name;
        const char* type;
        const char* attributes;
        int64_t sectors, first, load, exec, length;
    };
    const Want want[] = {
        {"DEMO2019", "basic", "A", 1, 0x00, -1, -1, -1},
        {"DM2019-0", "machine", "", 129, 0x01, 0x1800, 0x1800, 0x809A},
        {"DM2019-1", "machine", "", 71, 0x12, 0x1800, 0x1800, 0x46B3},
        {"DM2019-2", "machine", "", 65, 0x1B, 0x1800, 0x1800, 0x409A},
        {"DM2019-3", "machine", "", 7, 0x24, 0x1800, 0x1800, 0x06B3},
        {"DM2019M", "machine", "", 153, 0x25, 0x1800, 0x1800, 0x9887},
        {"DM2019L", "machine", "", 5, 0x39, 0x1000, 0x1000, 0x0431},
    };
    const std::vector<d88fs::Entry> entries = o.list();
    ASSERT_EQ(entries.size(), std::size(want));
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        const d88fs::Entry& e = entries[i];
        EXPECT_EQ(e.name, want[i].name);
        EXPECT_EQ(e.stored, want[i].name);
        EXPECT_EQ(e.type, want[i].type);
        EXPECT_EQ(e.attributes, want[i].attributes);
        EXPECT_TRUE(e.sizeInSectors);
        EXPECT_EQ(e.size, want[i].sectors);
        EXPECT_EQ(e.first, want[i].first);
        EXPECT_EQ(e.load, want[i].load);
        EXPECT_EQ(e.exec, want[i].exec);
        EXPECT_FALSE(e.deleted);
        EXPECT_EQ(e.index, int(i));

        const d88fs::FileData got = d88fs::readFile(*o.disk, *o.fs, e);
        EXPECT_TRUE(got.findings.empty()) << findingsText(got.findings);
        ASSERT_EQ(got.bytes.size(), size_t(want[i].sectors) * 256);
        if (want[i].length < 0) {
            // ASCII: CR LF first, 0x1A after the last line, zeros to the sector's end.
            EXPECT_EQ(got.bytes[0], 0x0D);
            EXPECT_EQ(got.bytes[1], 0x0A);
            const auto mark = std::find(got.bytes.begin(), got.bytes.end(), 0x1A);
            ASSERT_NE(mark, got.bytes.end());
            EXPECT_EQ(*(mark - 1), 0x0A);
            EXPECT_TRUE(std::all_of(mark + 1, got.bytes.end(), [](uint8_t b) { return b == 0; }));
            continue;
        }
        // SAVEM: header, the bytes, the end record and 0x1A, zeros to the sector's end, in the
        // last sector.
        const size_t length = size_t(want[i].length);
        EXPECT_EQ(got.bytes[0], 0x00);
        EXPECT_EQ(size_t(got.bytes[1]) << 8 | got.bytes[2], length);
        const size_t end = 5 + length;
        const Bytes trailer(got.bytes.begin() + long(end), got.bytes.begin() + long(end + 6));
        EXPECT_EQ(trailer, (Bytes{0xFF, 0x00, 0x00, uint8_t(want[i].exec >> 8),
                                  uint8_t(want[i].exec), 0x1A}));
        EXPECT_EQ((end + 6 + 255) / 256, size_t(want[i].sectors));
        EXPECT_TRUE(std::all_of(got.bytes.begin() + long(end + 6), got.bytes.end(),
                                [](uint8_t b) { return b == 0; }));
    }
    EXPECT_TRUE(d88fs::checkAll(*o.disk, *o.fs).empty())
        << findingsText(d88fs::checkAll(*o.disk, *o.fs));
    EXPECT_EQ(o.fs->space().freeUnits, 94);
    EXPECT_EQ(o.fs->space().freeBytes, 94 * 2048);
    EXPECT_TRUE(o.fs->matches(entries[5], "DM2019M"));
}

TEST(FBasicReal, OtherSystemsDisksScoreLow)
{
    const char* const names[] = {"HuBASIC_Format_2D.d88", "SOS_TEST.d88",
                                 "CPM_Format_2D_turboCPM_X1turbo.d88"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path = realDisk(name);
        if (!std::filesystem::exists(path))
            GTEST_SKIP() << "no real disks here";
        Opened o(path);
        ASSERT_TRUE(o.fs);
        EXPECT_LT(o.fs->score(), d88fs::likelyScore) << o.fs->evidence();
    }
    const char* const others[] = {"FPUTEST.D77", "neetan_blank_2DD.d88", "unformat_2d.d88"};
    for (const char* name : others) {
        SCOPED_TRACE(name);
        Opened o(realDisk(name));
        EXPECT_FALSE(o.fs);
    }
}

} // namespace
