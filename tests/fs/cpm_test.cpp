// CP/M 2.2 on the X1's and the PC-8801's 2D disks: the builder's disks listed and read back byte
// for byte, told apart by their directories, their damage found, the real X1 disk read as
// cpmtools reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "builder/cpm_disk.h"
#include "builder/image_builder.h"
#include "fs/filesystem.h"
#include "fs/systems.h"
#include "tests/support/run.h"

using d88build::Bytes;
using d88build::CpmDisk;
using d88build::CpmFile;
using d88build::CpmMachine;
using d88build::Image;
using d88fs::Entry;
using d88fs::Finding;
using testsupport::TempDir;

namespace {

const std::string realDisks = REALDISKS_DIR;
const std::string cpmcp = CPMCP_PATH;
const std::string d88raw = D88RAW_PATH;

// A disk image written to a file of its own and opened as the tools open it.
class Opened {
public:
    explicit Opened(const Image& image) : path(dir / "disk.d88")
    {
        EXPECT_TRUE(d88build::writeFile(path, image.bytes()));
        open();
    }
    explicit Opened(const std::string& existing) : path(existing) { open(); }

    const d88fs::Disk& disk() const { return *disk_; }
    std::unique_ptr<d88fs::FileSystem> as(const char* kind) const
    {
        return d88fs::kindNamed(kind)->open(*disk_);
    }

    TempDir dir;
    std::string path;

private:
    void open()
    {
        EXPECT_TRUE(file.open(path.c_str()));
        EXPECT_TRUE(file.selectImage(0));
        disk_ = std::make_unique<d88fs::Disk>(file);
    }
    d88::D88File file;
    std::unique_ptr<d88fs::Disk> disk_;
};

const char* kindOf(CpmMachine m)
{
    return m == CpmMachine::x1 ? "cpm-x1" : "cpm-pc88";
}

Bytes pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    std::mt19937 random(seed);
    for (uint8_t& x : b)
        x = uint8_t(random());
    return b;
}

// A file's bytes as CP/M gives them back: whole records, the last padded with 0x1A, unless the
// entry keeps its exact length.
Bytes asRead(const CpmFile& file)
{
    Bytes b = file.data;
    if (!file.exactSize)
        b.resize((b.size() + 127) / 128 * 128, 0x1A);
    return b;
}

const Entry* find(const std::vector<Entry>& entries, const std::string& name)
{
    for (const Entry& e : entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

std::vector<Entry> listed(const d88fs::FileSystem& fs)
{
    std::vector<Entry> entries;
    std::string problem;
    EXPECT_TRUE(fs.list("", entries, problem)) << problem;
    return entries;
}

bool hasFinding(const std::vector<Finding>& findings, const std::string& subject,
                const std::string& part)
{
    return std::any_of(findings.begin(), findings.end(), [&](const Finding& f) {
        return f.subject == subject && f.problem.find(part) != std::string::npos;
    });
}

std::string allOf(const std::vector<Finding>& findings)
{
    std::string out;
    for (const Finding& f : findings)
        out += f.subject + ": " + f.problem + "\n";
    return out;
}

// Reads `file` ("0:NAME.TYP") from the raw image of the D88 at `d88` with cpmtools, by a diskdefs
// file of the given directory size in a fresh directory.
std::string readByCpmtools(const std::string& d88, int maxdir, const std::string& file)
{
    TempDir dir;
    const std::string defs = "diskdef d88test\n  seclen 256\n  tracks 80\n  sectrk 16\n"
                             "  blocksize 2048\n  maxdir " +
                             std::to_string(maxdir) + "\n  skew 0\n  boottrk 4\n  os 2.2\nend\n";
    EXPECT_TRUE(d88build::writeFile(dir / "diskdefs", Bytes(defs.begin(), defs.end())));
    const testsupport::Result raw = testsupport::run({d88raw, "-o", "disk.raw", d88}, dir.path());
    EXPECT_EQ(raw.status, 0) << raw.err;
    const testsupport::Result got =
        testsupport::run({cpmcp, "-f", "d88test", "disk.raw", file, "out"}, dir.path());
    EXPECT_EQ(got.status, 0) << got.err;
    return testsupport::readFile(dir / "out");
}

// The files every builder disk of the main test holds: empty, one byte, one exact record, a
// length in S1, a fragmented run, two entries stored in reverse order, another user's file and
// one of every attribute.
struct Sample {
    CpmFile file;
    std::string shown;
    std::string attributes;
    int64_t size;
};

std::vector<Sample> samples(CpmMachine m)
{
    const int base = m == CpmMachine::x1 ? 1 : 2; // the first block after the directory
    std::vector<Sample> out;
    auto add = [&](CpmFile f, const std::string& shown, const std::string& attributes,
                   int64_t size) {
        out.push_back({std::move(f), shown, attributes, size});
    };
    CpmFile f;
    f.name = "EMPTY.TXT";
    add(f, "EMPTY.TXT", "", 0);
    f.name = "ONE";
    f.data = {'A'};
    add(f, "ONE", "", 128);
    f.name = "HOGE.TXT";
    f.data = pattern(128, 1);
    add(f, "HOGE.TXT", "", 128);
    f.name = "PART.BIN";
    f.data = pattern(5000, 2);
    f.exactSize = true;
    add(f, "PART.BIN", "", 5000);
    f = {};
    f.name = "FRAG.DAT";
    f.data = pattern(6000, 3);
    f.blocks = {base + 40, base + 12, base + 70};
    add(f, "FRAG.DAT", "", 6016);
    f = {};
    f.name = "BIG.COM";
    f.data = pattern(40000, 4);
    add(f, "BIG.COM", "", 40064);
    f = {};
    f.name = "SECRET.DOC";
    f.user = 3;
    f.data = pattern(300, 5);
    add(f, "3:SECRET.DOC", "", 384);
    f = {};
    f.name = "SYS.SYS";
    f.readOnly = f.system = f.archive = true;
    f.data = pattern(2049, 6);
    add(f, "SYS.SYS", "RSA", 2176);
    return out;
}

struct Built {
    std::vector<Sample> files;
    std::vector<std::vector<int>> slots;
    CpmDisk disk;
};

Built sampleDisk(CpmMachine m)
{
    Built b{samples(m), {}, CpmDisk(m)};
    for (const Sample& s : b.files)
        b.slots.push_back(b.disk.add(s.file));
    // BIG.COM's two entries: the second extent first in the directory.
    const std::vector<int>& big = b.slots[5];
    b.disk.swapEntries(big[0], big[1]);
    std::swap(b.slots[5][0], b.slots[5][1]);
    return b;
}

class CpmMachines : public ::testing::TestWithParam<CpmMachine> {};

TEST_P(CpmMachines, ListsAndReadsEveryFileAsWritten)
{
    for (bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved ? "interleaved tracks" : "tracks in R order");
        Built b = sampleDisk(GetParam());
        Opened o(b.disk.image(interleaved));
        auto fs = o.as(kindOf(GetParam()));
        ASSERT_TRUE(fs);
        const std::vector<Entry> entries = listed(*fs);
        ASSERT_EQ(entries.size(), b.files.size());
        for (size_t i = 0; i < b.files.size(); ++i) {
            const Sample& s = b.files[i];
            SCOPED_TRACE(s.shown);
            const Entry& e = entries[i];
            EXPECT_EQ(e.name, s.shown);
            EXPECT_EQ(e.stored, s.file.name);
            EXPECT_EQ(e.type, "file");
            EXPECT_EQ(e.attributes, s.attributes);
            EXPECT_EQ(e.hidden, s.attributes.find('S') != std::string::npos);
            EXPECT_EQ(e.size, s.size);
            EXPECT_FALSE(e.sizeInSectors);
            EXPECT_EQ(e.user, s.file.user);
            EXPECT_FALSE(e.deleted);
            EXPECT_EQ(e.index, *std::min_element(b.slots[i].begin(), b.slots[i].end()));
            // The entries in extent order, whatever their order in the directory.
            EXPECT_EQ(e.parts, b.slots[i]);
            EXPECT_EQ(e.raw.size(), b.slots[i].size() * 32);
            const int firstBlock = b.disk.entry(b.slots[i][0])[16];
            EXPECT_EQ(e.first, firstBlock == 0 ? -1 : firstBlock);
            const d88fs::FileData data = d88fs::readFile(o.disk(), *fs, e);
            EXPECT_EQ(data.bytes, asRead(s.file));
            EXPECT_TRUE(data.findings.empty()) << allOf(data.findings);
        }
        EXPECT_EQ(entries[4].first, b.files[4].file.blocks[0]);
        const std::vector<Finding> findings = d88fs::checkAll(o.disk(), *fs);
        EXPECT_TRUE(findings.empty()) << allOf(findings);
        // 1 + 1 + 3 + 3 + 20 + 1 + 2 blocks hold the files.
        const d88fs::Space space = fs->space();
        EXPECT_EQ(space.unitBytes, 2048);
        EXPECT_EQ(space.freeUnits, (GetParam() == CpmMachine::x1 ? 151 : 150) - 31);
        EXPECT_EQ(space.freeBytes, space.freeUnits * 2048);
    }
}

TEST_P(CpmMachines, CpmtoolsReadsTheSameBytes)
{
    if (cpmcp.empty())
        GTEST_SKIP() << "cpmtools not installed";
    Built b = sampleDisk(GetParam());
    Opened o(b.disk.image(true));
    auto fs = o.as(kindOf(GetParam()));
    ASSERT_TRUE(fs);
    const int maxdir = GetParam() == CpmMachine::x1 ? 64 : 128;
    for (const Entry& e : listed(*fs)) {
        SCOPED_TRACE(e.name);
        const std::string asked = e.user > 0 ? e.name : "0:" + e.name;
        EXPECT_EQ(readByCpmtools(o.path, maxdir, asked),
                  testsupport::asString(d88fs::readFile(o.disk(), *fs, e).bytes));
    }
}

TEST_P(CpmMachines, NamesMatchAsTheCcpTakesThem)
{
    Built b = sampleDisk(GetParam());
    Opened o(b.disk.image());
    auto fs = o.as(kindOf(GetParam()));
    ASSERT_TRUE(fs);
    const std::vector<Entry> entries = listed(*fs);
    const Entry& hoge = *find(entries, "HOGE.TXT");
    const Entry& secret = *find(entries, "3:SECRET.DOC");
    struct Case {
        const Entry& entry;
        const char* asked;
        bool matches;
    } cases[] = {
        {hoge, "HOGE.TXT", true},        {hoge, "hoge.txt", true},
        {hoge, "0:Hoge.Txt", true},      {hoge, "3:HOGE.TXT", false},
        {hoge, "HOGE", false},           {hoge, "HOGE.TXT ", false},
        {secret, "3:secret.doc", true},  {secret, "SECRET.DOC", false},
        {secret, "03:SECRET.DOC", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(fs->matches(c.entry, c.asked), c.matches);
    }
}

TEST_P(CpmMachines, ErasedFilesListAsDeletedAndReadWhileTheirBlocksAreFree)
{
    CpmDisk disk(GetParam());
    CpmFile gone;
    gone.name = "GONE.TXT";
    gone.data = pattern(3000, 7);
    const std::vector<int> slots = disk.add(gone);
    disk.erase(slots);
    CpmFile kept;
    kept.name = "KEPT.TXT";
    kept.data = pattern(100, 8);
    disk.add(kept);
    {
        Opened o(disk.image());
        auto fs = o.as(kindOf(GetParam()));
        const std::vector<Entry> entries = listed(*fs);
        ASSERT_EQ(entries.size(), 1u);
        // The new file took the erased one's slot and first block: nothing of it is left.
        EXPECT_EQ(entries[0].name, "KEPT.TXT");
        EXPECT_EQ(entries[0].first, GetParam() == CpmMachine::x1 ? 1 : 2);
    }
    CpmDisk second(GetParam());
    const std::vector<int> erased = second.add(gone);
    second.erase(erased);
    Opened o(second.image());
    auto fs = o.as(kindOf(GetParam()));
    std::vector<Entry> entries = listed(*fs);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].deleted);
    EXPECT_EQ(entries[0].name, "GONE.TXT");
    EXPECT_EQ(entries[0].user, -1);
    EXPECT_EQ(entries[0].size, 3072);
    EXPECT_EQ(d88fs::readFile(o.disk(), *fs, entries[0]).bytes, asRead(gone));
    EXPECT_EQ(fs->space().freeUnits, GetParam() == CpmMachine::x1 ? 151 : 150);
    EXPECT_TRUE(d88fs::checkAll(o.disk(), *fs).empty());

    // The erased entry moved aside, and a new file in its second block: what is left of it is
    // read up to there.
    std::copy(second.entry(erased[0]), second.entry(erased[0]) + 32, second.entry(9));
    std::fill(second.entry(erased[0]), second.entry(erased[0]) + 32, uint8_t(0xE5));
    const int secondBlock = second.entry(9)[17];
    CpmFile reuse;
    reuse.name = "NEW.TXT";
    reuse.data = {'n'};
    reuse.blocks = {secondBlock};
    second.add(reuse);
    Opened again(second.image());
    fs = again.as(kindOf(GetParam()));
    entries = listed(*fs);
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_TRUE(entries[1].deleted);
    const d88fs::FileData data = d88fs::readFile(again.disk(), *fs, entries[1]);
    EXPECT_EQ(data.bytes, Bytes(gone.data.begin(), gone.data.begin() + 2048));
    EXPECT_TRUE(hasFinding(data.findings, "GONE.TXT",
                           "block " + std::to_string(secondBlock) + " is now NEW.TXT's"))
        << allOf(data.findings);
    // An erased file is no damage of the disk.
    EXPECT_TRUE(d88fs::checkAll(again.disk(), *fs).empty());
}

INSTANTIATE_TEST_SUITE_P(Disks, CpmMachines, ::testing::Values(CpmMachine::x1, CpmMachine::pc88),
                         [](const ::testing::TestParamInfo<CpmMachine>& param) {
                             return std::string(param.param == CpmMachine::x1 ? "X1" : "PC88");
                         });

TEST(Cpm, TellsTheDisksApartByTheirDirectorySectors)
{
    auto withFiles = [](CpmMachine m, int count) {
        CpmDisk disk(m);
        for (int i = 0; i < count; ++i) {
            CpmFile f;
            f.name = "FILE" + std::to_string(i) + ".TXT";
            f.data = pattern(200, unsigned(i));
            disk.add(f);
        }
        return disk.image();
    };
    auto filled = [](uint8_t fill) {
        Image image;
        for (int slot = 0; slot < 80; ++slot)
            for (int r = 1; r <= 16; ++r)
                image.tracks[slot].push_back(
                    d88build::filledSector(slot / 2, slot % 2, r, 1, 256, fill));
        return image;
    };
    auto firstErased = [] {
        CpmDisk disk(CpmMachine::x1);
        CpmFile f;
        f.name = "FIRST.TXT";
        f.data = pattern(2048, 1);
        const std::vector<int> first = disk.add(f);
        f.name = "SECOND.TXT";
        disk.add(f);
        disk.erase(first);
        return disk.image();
    };
    // The X1 puts its first file in block 1; a PC-8801 disk keeps block 1 for entries 64-127
    // whether one file or seventy.
    struct Case {
        const char* what;
        Image image;
        int x1, pc88; // 1: at least likelyScore, 0: below it
    } cases[] = {
        {"X1, one file", withFiles(CpmMachine::x1, 1), 1, 0},
        {"X1, sixty files", withFiles(CpmMachine::x1, 60), 1, 0},
        {"X1, its file in block 1 erased", firstErased(), 1, 0},
        {"PC-8801, one file", withFiles(CpmMachine::pc88, 1), 0, 1},
        {"PC-8801, seventy files", withFiles(CpmMachine::pc88, 70), 0, 1},
        {"freshly formatted", CpmDisk(CpmMachine::x1).image(), 0, 0},
        {"labelled 2D", d88build::commonDisk(40, 2, 16, 1, 0x00), 0, 0},
        {"2D of zeros", filled(0x00), 0, 0},
        {"2D of 0xFF", filled(0xFF), 0, 0},
        {"2D of 0x40", filled(0x40), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened o(c.image);
        auto x1 = o.as("cpm-x1");
        auto pc88 = o.as("cpm-pc88");
        ASSERT_TRUE(x1);
        ASSERT_TRUE(pc88);
        EXPECT_EQ(x1->score() >= d88fs::likelyScore, c.x1 == 1) << x1->evidence();
        EXPECT_EQ(pc88->score() >= d88fs::likelyScore, c.pc88 == 1) << pc88->evidence();
        if (c.x1 + c.pc88 == 1) {
            EXPECT_STREQ(d88fs::detect(o.disk()).front()->name(), c.x1 ? "cpm-x1" : "cpm-pc88");
        }
    }
}

TEST(Cpm, DescribesItsDiskAndItsEvidence)
{
    CpmDisk disk(CpmMachine::x1);
    CpmFile f;
    f.name = "A.TXT";
    f.data = {'a'};
    disk.add(f);
    Opened o(disk.image());
    auto x1 = o.as("cpm-x1");
    auto pc88 = o.as("cpm-pc88");
    EXPECT_EQ(x1->description(), "CP/M 2.2, X1 2D (40 x 2 x 16 x 256)");
    EXPECT_EQ(pc88->description(), "CP/M 2.2, PC-8801 2D (40 x 2 x 16 x 256)");
    EXPECT_EQ(x1->evidence(), "1 file in 64 entries, a file in block 1");
    std::vector<Entry> entries;
    std::string problem;
    EXPECT_FALSE(x1->list("SUB", entries, problem));
    EXPECT_FALSE(problem.empty());
}

TEST(Cpm, LeavesOtherGeometriesAlone)
{
    struct Case {
        const char* what;
        Image image;
    } cases[] = {
        {"2DD, 80 cylinders", d88build::commonDisk(80, 2, 16, 1, 0x10)},
        {"2HD, 26 sectors", d88build::commonDisk(77, 2, 26, 1, 0x20)},
        {"1024-byte sectors", d88build::commonDisk(40, 2, 5, 3, 0x00)},
        {"no tracks", Image{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened o(c.image);
        EXPECT_FALSE(o.as("cpm-x1"));
        EXPECT_FALSE(o.as("cpm-pc88"));
    }
}

// The disk BASICs of the same geometry: their system areas and their data in C2 H0.
TEST(Cpm, ScoresLowOnTheDiskBasics)
{
    auto basicDisk = [](int systemSlot, int firstSystemR, uint8_t fill,
                        const std::function<void(Image&)>& more) {
        Image image = d88build::commonDisk(40, 2, 16, 1, 0x00);
        for (auto& [slot, sectors] : image.tracks)
            for (d88build::Sector& s : sectors)
                if (slot >= 4)
                    s.data.assign(256, fill);
        for (d88build::Sector& s : image.tracks[systemSlot])
            if (s.r >= firstSystemR)
                s.data.assign(256, 0xFF);
        more(image);
        return image;
    };
    const std::string text = "10 PRINT \"HELLO\"\r\n20 GOTO 10\r\n\x1A";
    auto basicIn = [&](int slot) {
        return [=](Image& image) {
            d88build::Sector& s = image.tracks[slot][0];
            std::copy(text.begin(), text.end(), s.data.begin());
        };
    };
    struct Case {
        const char* what;
        Image image;
    } cases[] = {
        // N88-BASIC: the system track C18 H1, a file at C18 H0, data sectors 0xFF.
        {"N88-BASIC 2D", basicDisk(37, 1, 0xFF, basicIn(36))},
        // Hu-BASIC: the FAT C0 H0 R15, the directory C0 H1; a file in cluster 4 (C2 H0).
        {"Hu-BASIC 2D", basicDisk(1, 1, 0x00, basicIn(4))},
        // F-BASIC: the FAT and directory on C1; its cluster 0 is C2 H0 R1.
        {"F-BASIC 2D", basicDisk(2, 1, 0xFF, basicIn(4))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened o(c.image);
        for (const char* kind : {"cpm-x1", "cpm-pc88"}) {
            auto fs = o.as(kind);
            ASSERT_TRUE(fs);
            EXPECT_LT(fs->score(), d88fs::likelyScore) << fs->evidence();
        }
    }
    for (const char* name :
         {"HuBASIC_Format_2D.d88", "SOS_TEST.d88", "2019_FM77AVDEMO_CaptainYS_V2.D77"}) {
        const std::string path = realDisks + "/" + name;
        if (!std::filesystem::exists(path))
            continue;
        SCOPED_TRACE(name);
        Opened o(path);
        for (const char* kind : {"cpm-x1", "cpm-pc88"}) {
            auto fs = o.as(kind);
            if (fs) {
                EXPECT_LT(fs->score(), d88fs::likelyScore) << fs->evidence();
            }
        }
    }
}

// Each kind of damage a CP/M directory can carry, on a disk of a few files.
TEST(Cpm, FindsDamage)
{
    struct Case {
        const char* what;
        CpmMachine machine;
        std::function<void(CpmDisk&)> spoilDisk;
        std::function<void(Image&)> spoilImage; // empty for none
        const char* subject;
        const char* finding;     // in the check
        const char* readFinding; // in reading the subject, "" for none
        size_t count = 1;        // the check's findings
    };
    const Case cases[] = {
        {"a block past the last",
         CpmMachine::x1,
         [](CpmDisk& d) { d.entry(1)[17] = 200; },
         {},
         "TWO.DAT",
         "block 200 is past the disk's last block 151",
         "cut short"},
        {"a block in the directory",
         CpmMachine::pc88,
         [](CpmDisk& d) { d.entry(1)[16] = 1; },
         {},
         "TWO.DAT",
         "block 1 lies in the directory",
         "cut short"},
        {"a block of two files",
         CpmMachine::x1,
         [](CpmDisk& d) { d.entry(1)[17] = d.entry(0)[16]; },
         {},
         "TWO.DAT",
         "block 1 is also ONE.TXT's",
         "cut short"},
        {"a block of two extents",
         CpmMachine::x1,
         [](CpmDisk& d) { d.entry(3)[16] = d.entry(2)[16]; },
         {},
         "BIG.COM",
         "comes twice in its chain",
         "cut short"},
        {"an extent missing",
         CpmMachine::x1,
         [](CpmDisk& d) { std::memset(d.entry(3), 0xE5, 32); },
         {},
         "BIG.COM",
         "no directory entry for its records 256 to 511",
         "cut short"},
        {"two entries of one extent",
         CpmMachine::x1,
         [](CpmDisk& d) { std::memcpy(d.entry(5), d.entry(2), 32); },
         {},
         "BIG.COM",
         "its entries 2 and 5 both hold records 0 to 255",
         ""},
        {"more records than blocks",
         CpmMachine::x1,
         [](CpmDisk& d) { d.entry(0)[15] = 0x80; },
         {},
         "ONE.TXT",
         "its entry 0 counts 128 records, but its blocks hold 16",
         "cut short"},
        {"a status byte of no user",
         CpmMachine::pc88,
         [](CpmDisk& d) { d.entry(0)[0] = 0x47; },
         {},
         "directory",
         "entry 0: status 0x47 is neither a user number nor 0xE5",
         ""},
        {"a directory sector missing", CpmMachine::x1, [](CpmDisk&) {},
         [](Image& image) { image.tracks[4].erase(image.tracks[4].begin()); }, "directory",
         "sector C2 H0 R1 N1 not found: entries 0 to 7 read as unused", ""},
        {"a user past 15",
         CpmMachine::x1,
         [](CpmDisk& d) { d.entry(0)[0] = 20; },
         {},
         "20:ONE.TXT",
         "its user number 20 is past the 15 CP/M 2.2 knows",
         ""},
        // The entry is read as far as an extent goes: 128 records, of which its block holds 16.
        {"a record count past 128",
         CpmMachine::x1,
         [](CpmDisk& d) { d.entry(0)[15] = 0x90; },
         {},
         "ONE.TXT",
         "its entry 0 counts 144 records in an extent of 128",
         "cut short",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpmDisk disk(c.machine);
        CpmFile one, two, big, other;
        one.name = "ONE.TXT";
        one.data = pattern(100, 1);
        two.name = "TWO.DAT";
        two.data = pattern(5000, 2);
        big.name = "BIG.COM";
        big.data = pattern(70000, 3); // three entries
        other.name = "ZZZ.TXT";
        other.data = pattern(10, 4);
        disk.add(one);
        disk.add(two);
        ASSERT_EQ(disk.add(big), (std::vector<int>{2, 3, 4}));
        disk.add(other);
        c.spoilDisk(disk);
        Image built = disk.image();
        if (c.spoilImage)
            c.spoilImage(built);
        Opened o(built);
        auto fs = o.as(kindOf(c.machine));
        ASSERT_TRUE(fs);
        std::vector<Finding> findings;
        fs->check(findings);
        EXPECT_TRUE(hasFinding(findings, c.subject, c.finding)) << allOf(findings);
        EXPECT_EQ(findings.size(), c.count) << allOf(findings);
        if (*c.readFinding) {
            const std::vector<Entry> entries = listed(*fs);
            const Entry* e = find(entries, c.subject);
            ASSERT_TRUE(e);
            const d88fs::FileData data = d88fs::readFile(o.disk(), *fs, *e);
            EXPECT_TRUE(hasFinding(data.findings, c.subject, c.readFinding))
                << allOf(data.findings);
            // What stops the chain is the check's finding too.
            std::vector<Finding> chainFindings;
            fs->chainOf(*e, chainFindings);
            EXPECT_FALSE(chainFindings.empty());
            for (const Finding& f : chainFindings)
                EXPECT_TRUE(hasFinding(findings, f.subject, f.problem)) << f.problem;
        }
    }
}

// CP/M 3's directory label and date stamps, on a disk CP/M 2.2 reads: the label is listed as
// one, the stamps are no file.
TEST(Cpm, ListsALabelAndPassesOverDateStamps)
{
    CpmDisk disk(CpmMachine::x1);
    CpmFile f;
    f.name = "A.TXT";
    f.data = {'a'};
    disk.add(f);
    uint8_t* label = disk.entry(1);
    std::fill(label, label + 32, uint8_t(0));
    label[0] = 0x20;
    std::memcpy(label + 1, "MYDISK  DAT", 11);
    uint8_t* stamps = disk.entry(3);
    std::fill(stamps, stamps + 32, uint8_t(0));
    stamps[0] = 0x21;
    Opened o(disk.image());
    auto fs = o.as("cpm-x1");
    const std::vector<Entry> entries = listed(*fs);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "MYDISK.DAT");
    EXPECT_TRUE(entries[1].label);
    EXPECT_EQ(entries[1].type, "label");
    EXPECT_EQ(entries[1].index, 1);
    EXPECT_TRUE(d88fs::checkAll(o.disk(), *fs).empty());
    EXPECT_GE(fs->score(), d88fs::likelyScore);
}

TEST(Cpm, AMissingDataSectorReadsAsZerosNamed)
{
    CpmDisk disk(CpmMachine::x1);
    CpmFile f;
    f.name = "DATA.BIN";
    f.data = pattern(4096, 9); // blocks 1 and 2: C2 H0 R9-16, C2 H1 R1-8
    disk.add(f);
    Image image = disk.image(true);
    auto& track = image.tracks[5]; // C2 H1
    track.erase(std::find_if(track.begin(), track.end(),
                             [](const d88build::Sector& s) { return s.r == 3; }));
    Opened o(image);
    auto fs = o.as("cpm-x1");
    const std::vector<Entry> entries = listed(*fs);
    ASSERT_EQ(entries.size(), 1u);
    const d88fs::FileData data = d88fs::readFile(o.disk(), *fs, entries[0]);
    Bytes expected = f.data;
    std::fill(expected.begin() + 2048 + 512, expected.begin() + 2048 + 768, uint8_t(0));
    EXPECT_EQ(data.bytes, expected);
    ASSERT_EQ(data.findings.size(), 1u);
    EXPECT_EQ(data.findings[0].problem,
              "sector C2 H1 R3 N1 not found: 256 bytes of zeros in its place");
    EXPECT_EQ(d88fs::checkAll(o.disk(), *fs).size(), 1u);
}

// Whatever the directory holds, every call ends, stays in bounds and keeps its promises.
TEST(Cpm, SurvivesDirectoriesOfRandomBytes)
{
    std::mt19937 random(2024);
    for (CpmMachine m : {CpmMachine::x1, CpmMachine::pc88}) {
        for (int round = 0; round < 40; ++round) {
            CpmDisk disk(m);
            for (int slot = 0; slot < disk.entries(); ++slot) {
                uint8_t* e = disk.entry(slot);
                for (int i = 0; i < 32; ++i)
                    e[i] = uint8_t(random());
                // Keep many of them close to real entries, where the walks go furthest.
                if (round % 2 == 0) {
                    e[0] = uint8_t(e[0] % 4);
                    for (int i = 1; i < 12; ++i)
                        e[i] = uint8_t('A' + e[i] % 3);
                    e[12] = uint8_t(e[12] % 4);
                    e[14] = 0;
                    e[15] = uint8_t(e[15] % 140);
                    for (int i = 16; i < 32; ++i)
                        e[i] = uint8_t(e[i] % 160);
                }
            }
            Opened o(disk.image());
            auto fs = o.as(kindOf(m));
            ASSERT_TRUE(fs);
            EXPECT_GE(fs->score(), 0);
            EXPECT_LE(fs->score(), 100);
            for (const Entry& e : listed(*fs)) {
                const d88fs::FileData data = d88fs::readFile(o.disk(), *fs, e);
                EXPECT_LE(int64_t(data.bytes.size()), std::max<int64_t>(e.size, 0));
                std::vector<Finding> ignored;
                const d88fs::Chain chain = fs->chainOf(e, ignored);
                EXPECT_LE(chain.sectors.size(), size_t(152 * 8));
            }
            (void)d88fs::checkAll(o.disk(), *fs);
            EXPECT_GE(fs->space().freeUnits, 0);
        }
    }
}

TEST(Cpm, ReadsTheRealX1Disk)
{
    const std::string path = realDisks + "/CPM_Format_2D_turboCPM_X1turbo.d88";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "no real disks";
    Opened o(path);
    auto fs = o.as("cpm-x1");
    ASSERT_TRUE(fs);
    EXPECT_GE(fs->score(), d88fs::likelyScore) << fs->evidence();
    EXPECT_LT(o.as("cpm-pc88")->score(), d88fs::likelyScore);
    EXPECT_STREQ(d88fs::detect(o.disk()).front()->name(), "cpm-x1");
    const std::vector<Entry> entries = listed(*fs);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "HOGE.TXT");
    EXPECT_EQ(entries[0].size, 128);
    EXPECT_EQ(entries[0].first, 1);
    EXPECT_EQ(entries[1].name, "WM.COM");
    EXPECT_EQ(entries[1].size, 15360);
    EXPECT_EQ(entries[1].first, 2);
    for (const Entry& e : entries) {
        EXPECT_EQ(e.user, 0);
        EXPECT_EQ(e.attributes, "");
        EXPECT_FALSE(e.deleted);
    }
    const d88fs::FileData wm = d88fs::readFile(o.disk(), *fs, entries[1]);
    ASSERT_EQ(wm.bytes.size(), 15360u);
    // A jump table, then the notice.
    EXPECT_EQ(testsupport::asString(Bytes(wm.bytes.begin() + 6, wm.bytes.begin() + 34)),
              "Copyright (C) 1982  MicroPro");
    EXPECT_TRUE(d88fs::checkAll(o.disk(), *fs).empty());
    EXPECT_EQ(fs->space().freeUnits, 142);
    if (cpmcp.empty())
        return;
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(readByCpmtools(path, 64, "0:" + e.name),
                  testsupport::asString(d88fs::readFile(o.disk(), *fs, e).bytes));
    }
}

} // namespace
