// Tests of the fat12 file system: the builder's FAT12 disks of every format read back entry by
// entry and byte by byte, mtools' mcopy reading the same disks' raw images where installed, the
// damage each finding names, and the real PC-98 disk FPUTEST.D77.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "builder/fat12_disk.h"
#include "d88/d88file.h"
#include "fs/filesystem.h"
#include "fs/systems.h"
#include "tests/support/run.h"

namespace {

using d88build::Bytes;
using d88build::FatDisk;
using d88build::FatFormat;
using d88build::FatTime;
using d88build::Image;
using d88fs::Entry;
using d88fs::Finding;
using testsupport::TempDir;

// A built image opened as the commands open a disk.
struct Opened {
    TempDir dir;
    std::string path;
    d88::D88File file;
    std::unique_ptr<d88fs::Disk> disk;
    std::unique_ptr<d88fs::FileSystem> fs;
};

std::unique_ptr<Opened> openImage(const Image& image)
{
    auto o = std::make_unique<Opened>();
    o->path = o->dir / "disk.d88";
    EXPECT_TRUE(d88build::writeFile(o->path, image.bytes()));
    EXPECT_TRUE(o->file.open(o->path.c_str()));
    EXPECT_TRUE(o->file.selectImage(0));
    o->disk = std::make_unique<d88fs::Disk>(o->file);
    o->fs = d88fs::openFat12(*o->disk);
    return o;
}

std::vector<Entry> listed(const d88fs::FileSystem& fs, const std::string& path)
{
    std::vector<Entry> entries;
    std::string problem;
    EXPECT_TRUE(fs.list(path, entries, problem)) << path << ": " << problem;
    return entries;
}

const Entry* named(const std::vector<Entry>& entries, const std::string& name)
{
    for (const Entry& e : entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

// Bytes no two files share at the same offset.
Bytes pattern(size_t size, int seed)
{
    Bytes out(size);
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = uint8_t(x >> 16);
    }
    return out;
}

std::vector<Finding> checked(const d88fs::FileSystem& fs)
{
    std::vector<Finding> findings;
    fs.check(findings);
    return findings;
}

std::string shown(const std::vector<Finding>& findings)
{
    std::string out;
    for (const Finding& f : findings)
        out += f.subject + ": " + f.problem + "\n";
    return out;
}

// The raw image of the disk, as d88raw writes it: what mtools reads.
std::string rawImageOf(const Opened& o)
{
    const std::string raw = o.dir / "disk.img";
    const testsupport::Result r =
        testsupport::run({D88RAW_PATH, "-q", "-o", raw, o.path}, o.dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return raw;
}

// `file` of the raw image as mcopy gives it.
std::string mcopied(const Opened& o, const std::string& raw, const std::string& file)
{
    const testsupport::Result r =
        testsupport::run({MCOPY_PATH, "-n", "-i", raw, "::" + file, "-"}, o.dir.path());
    EXPECT_EQ(r.status, 0) << file << ": " << r.err;
    return r.out;
}

bool haveMtools()
{
    return std::string(MCOPY_PATH) != "";
}

// A file of the sample disk: where it is and what it holds.
struct SampleFile {
    std::string dir, name;
    Bytes data;
};

// The sample disk of a format, with what it holds.
struct Sample {
    std::unique_ptr<FatDisk> disk;
    std::vector<SampleFile> files;
    int gap = 0, keep = 0, frag = 0; // first clusters
};

const FatTime early{1985, 1, 2, 3, 4, 6};
const FatTime late{2107, 12, 31, 23, 59, 58};

// A label, files of no bytes, one byte, one sector, one cluster and several, one in two pieces
// (it took the cluster a deleted file left, then the first after the file behind it), one
// read-only, one hidden and system, a deleted one, and two directories one in the other.
Sample sampleDisk(const FatFormat& format, bool bpb)
{
    Sample s;
    s.disk = std::make_unique<FatDisk>(format, bpb);
    FatDisk& d = *s.disk;
    const size_t cluster = size_t(d.clusterBytes());
    d.addLabel("SAMPLE 1");
    auto add = [&](const std::string& dir, const std::string& name, Bytes data,
                   uint8_t attributes = 0x20, const FatTime& time = {}) {
        const int first = d.addFile(dir, name, data, attributes, time);
        s.files.push_back({dir, name, std::move(data)});
        return first;
    };
    add("", "EMPTY.TXT", {}, 0x20, early);
    add("", "ONE.BIN", pattern(1, 1));
    add("", "SECTOR.DAT", pattern(size_t(d.sectorBytes()), 2));
    add("", "CLUSTER.DAT", pattern(cluster, 3));
    add("", "MANY.DAT", pattern(3 * cluster + 100, 4), 0x20, late);
    s.gap = d.addFile("", "GAP.TMP", pattern(cluster, 5));
    s.keep = add("", "KEEP.DAT", pattern(cluster + 1, 6));
    d.remove("", "GAP.TMP");
    s.frag = add("", "FRAG.DAT", pattern(3 * cluster, 7));
    add("", "README", pattern(300, 8), 0x21);
    add("", "IO.SYS", pattern(cluster / 2, 9), 0x27);
    d.addDirectory("", "SUB", early);
    add("SUB", "INNER.TXT", pattern(500, 10), 0x00);
    d.addDirectory("SUB", "DEEP");
    add("SUB/DEEP", "LAST.C", pattern(2 * cluster, 11));
    d.addFile("", "GONE.TMP", pattern(700, 12));
    d.remove("", "GONE.TMP");
    return s;
}

struct FormatCase {
    const char* what;
    FatFormat format;
    bool bpb;
    const char* geometry;
    bool mtoolsReads;        // mtools lays out a 0xFA disk without a BPB otherwise than MSX-DOS 1
    bool secondSide = false; // a single-sided volume on a disk whose head 1 holds sectors too
};

// Formats of a BPB of its own: the 256-byte sectors of a 2D disk, and a 2DD disk's root of
// 224 entries; their D88 headers say 2D, as FPUTEST.D77's does.
FatFormat ownBpb2d()
{
    FatFormat f;
    f.cylinders = 40, f.heads = 2, f.sectors = 16, f.n = 1;
    f.sectorsPerCluster = 4, f.rootEntries = 64, f.sectorsPerFat = 2;
    f.media = 0xFD;
    return f;
}

FatFormat ownBpb2dd()
{
    FatFormat f = d88build::fat2dd720();
    f.rootEntries = 224;
    f.d88Media = 0x00;
    return f;
}

const std::vector<FormatCase>& formatCases()
{
    static const std::vector<FormatCase> cases = {
        {"PC-98 2HD", d88build::pc98Fat2hd(), true, "MS-DOS FAT12, PC-98 2HD (77 x 2 x 8 x 1024)",
         true},
        {"2DD 720 KB", d88build::fat2dd720(), true, "MS-DOS FAT12, 2DD 720 KB (80 x 2 x 9 x 512)",
         true},
        {"2HD 1.44 MB", d88build::fat2hd1440(), true,
         "MS-DOS FAT12, 2HD 1.44 MB (80 x 2 x 18 x 512)", true},
        {"MSX-DOS 1 0xF8, no BPB", d88build::msxFat(0xF8), false, "(80 x 1 x 9 x 512)", true},
        {"MSX-DOS 1 0xF8, no BPB, second side formatted", d88build::msxFat(0xF8), false,
         "(80 x 1 x 9 x 512)", true, true},
        {"MSX-DOS 1 0xF8 with a BPB, second side formatted", d88build::msxFat(0xF8), true,
         "(80 x 1 x 9 x 512)", true, true},
        {"MSX-DOS 1 0xF9, no BPB", d88build::msxFat(0xF9), false, "(80 x 2 x 9 x 512)", true},
        {"MSX-DOS 1 0xFA, no BPB", d88build::msxFat(0xFA), false, "(80 x 1 x 8 x 512)", false},
        {"MSX-DOS 1 0xFB, no BPB", d88build::msxFat(0xFB), false, "(80 x 2 x 8 x 512)", true},
        {"MSX-DOS 0xFB with a BPB", d88build::msxFat(0xFB), true, "(80 x 2 x 8 x 512)", true},
        {"a BPB of its own, 2D", ownBpb2d(), true, "FAT12 by its BPB (40 x 2 x 16 x 256)", true},
        {"a BPB of its own, 2DD", ownBpb2dd(), true, "FAT12 by its BPB (80 x 2 x 9 x 512)", true},
    };
    return cases;
}

// The disk of `disk`, with head 1 of every cylinder formatted too where the volume has one side.
Image imageOf(const FatDisk& disk, bool secondSide)
{
    Image image = disk.image();
    if (secondSide)
        for (int c = 0; c < disk.format().cylinders; ++c)
            for (int r = 1; r <= disk.format().sectors; ++r)
                image.tracks[c * 2 + 1].push_back(
                    d88build::labelledSector(c * 2 + 1, r, disk.format().n));
    return image;
}

struct Expected {
    std::string name, type, attributes;
    int64_t size;
    std::string date;
    bool deleted, hidden;
    int index;
};

void expectEntries(const std::vector<Entry>& entries, const std::vector<Expected>& expected)
{
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        const Entry& e = entries[i];
        EXPECT_EQ(e.name, expected[i].name);
        EXPECT_EQ(e.type, expected[i].type);
        EXPECT_EQ(e.attributes, expected[i].attributes);
        EXPECT_EQ(e.size, expected[i].size);
        EXPECT_FALSE(e.sizeInSectors);
        EXPECT_EQ(e.date, expected[i].date);
        EXPECT_EQ(e.deleted, expected[i].deleted);
        EXPECT_EQ(e.hidden, expected[i].hidden);
        EXPECT_EQ(e.index, expected[i].index);
        EXPECT_EQ(e.label, e.type == "label");
        EXPECT_EQ(e.directory, e.type == "dir");
        EXPECT_EQ(e.raw.size(), 32u);
        EXPECT_EQ(e.load, -1);
        EXPECT_EQ(e.exec, -1);
    }
}

TEST(Fat12, ListsAndReadsEveryFormat)
{
    for (const FormatCase& c : formatCases()) {
        SCOPED_TRACE(c.what);
        Sample s = sampleDisk(c.format, c.bpb);
        auto o = openImage(imageOf(*s.disk, c.secondSide));
        ASSERT_NE(o->fs, nullptr);
        const d88fs::FileSystem& fs = *o->fs;
        EXPECT_STREQ(fs.name(), "fat12");
        EXPECT_NE(fs.description().find(c.geometry), std::string::npos) << fs.description();
        if (c.bpb)
            EXPECT_GE(fs.score(), 90) << fs.evidence();
        else
            EXPECT_TRUE(fs.score() >= d88fs::likelyScore && fs.score() < 90) << fs.evidence();
        EXPECT_EQ(fs.charset(), d88fs::Charset::shiftJis);

        const std::string cluster = std::to_string(s.disk->clusterBytes());
        const int64_t cb = s.disk->clusterBytes();
        const std::string plain = "1994-07-21 13:45:30";
        const std::vector<Entry> root = listed(fs, "");
        expectEntries(
            root,
            {
                {"SAMPLE 1", "label", "", 0, plain, false, false, 0},
                {"EMPTY.TXT", "file", "A", 0, "1985-01-02 03:04:06", false, false, 1},
                {"ONE.BIN", "file", "A", 1, plain, false, false, 2},
                {"SECTOR.DAT", "file", "A", s.disk->sectorBytes(), plain, false, false, 3},
                {"CLUSTER.DAT", "file", "A", cb, plain, false, false, 4},
                {"MANY.DAT", "file", "A", 3 * cb + 100, "2107-12-31 23:59:58", false, false, 5},
                {"FRAG.DAT", "file", "A", 3 * cb, plain, false, false, 6},
                {"KEEP.DAT", "file", "A", cb + 1, plain, false, false, 7},
                {"README", "file", "RA", 300, plain, false, false, 8},
                {"IO.SYS", "file", "RHSA", cb / 2, plain, false, true, 9},
                {"SUB", "dir", "", 0, "1985-01-02 03:04:06", false, false, 10},
                {"?ONE.TMP", "file", "A", 700, plain, true, false, 11},
            });
        if (root.size() == 12) {
            EXPECT_EQ(root[0].first, -1);
            EXPECT_EQ(root[1].first, -1); // an empty file has no cluster
            EXPECT_EQ(root[6].first, s.gap);
            EXPECT_EQ(root[7].first, s.keep);
            EXPECT_EQ(root[6].stored, "FRAG.DAT");
            EXPECT_EQ(root[8].stored, "README");
        }
        expectEntries(listed(fs, "SUB"), {
                                             {"INNER.TXT", "file", "", 500, plain, false, false, 2},
                                             {"DEEP", "dir", "", 0, plain, false, false, 3},
                                         });
        expectEntries(listed(fs, "/SUB/DEEP/"),
                      {{"LAST.C", "file", "A", 2 * cb, plain, false, false, 2}});

        // The fragmented file's chain: its first cluster, then the one after KEEP.DAT's two.
        if (root.size() == 12) {
            std::vector<Finding> findings;
            const d88fs::Chain chain = fs.chainOf(root[6], findings);
            EXPECT_TRUE(findings.empty()) << shown(findings);
            EXPECT_EQ(chain.length, 3 * cb);
            const int spc = c.format.sectorsPerCluster;
            ASSERT_EQ(chain.sectors.size(), size_t(3 * spc));
            auto idOfCluster = [&](int k) {
                const int l = s.disk->sectorOfCluster(k);
                const int perCylinder = c.format.sectors * c.format.heads;
                return d88fs::SectorId{l / perCylinder, l / c.format.sectors % c.format.heads,
                                       l % c.format.sectors + 1, c.format.n};
            };
            EXPECT_EQ(chain.sectors[0], idOfCluster(s.gap));
            EXPECT_EQ(chain.sectors[size_t(spc)], idOfCluster(s.keep + 2));
        }

        for (const SampleFile& f : s.files) {
            SCOPED_TRACE(f.dir + "/" + f.name);
            std::vector<Entry> entries = listed(fs, f.dir);
            const Entry* e = named(entries, f.name);
            ASSERT_NE(e, nullptr);
            const d88fs::FileData data = d88fs::readFile(*o->disk, fs, *e);
            EXPECT_TRUE(data.findings.empty()) << shown(data.findings);
            EXPECT_TRUE(data.bytes == f.data);
        }
        EXPECT_EQ(shown(checked(fs)), "");
        EXPECT_EQ(shown(d88fs::checkAll(*o->disk, fs)), "");

        const d88fs::Space space = fs.space();
        EXPECT_EQ(space.unitBytes, cb);
        EXPECT_EQ(space.freeUnits, s.disk->freeClusters());
        EXPECT_EQ(space.freeBytes, space.freeUnits * cb);

        // d88raw takes the tracks' shape, both sides, which mtools cannot be told otherwise.
        if (haveMtools() && c.mtoolsReads && !c.secondSide) {
            const std::string raw = rawImageOf(*o);
            for (const SampleFile& f : s.files) {
                SCOPED_TRACE("mcopy " + f.dir + "/" + f.name);
                EXPECT_TRUE(mcopied(*o, raw, f.dir + "/" + f.name) ==
                            testsupport::asString(f.data));
            }
        }
    }
}

TEST(Fat12, EmptyDisksHaveTheFreeSpaceOfTheirFormat)
{
    const struct {
        const char* what;
        FatFormat format;
        int64_t free;
    } cases[] = {
        {"PC-98 2HD", d88build::pc98Fat2hd(), 1250304},
        {"2DD 720 KB", d88build::fat2dd720(), 730112},
        {"2HD 1.44 MB", d88build::fat2hd1440(), 1457664},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FatDisk disk(c.format);
        auto o = openImage(disk.image());
        ASSERT_NE(o->fs, nullptr);
        EXPECT_EQ(o->fs->space().freeBytes, c.free);
        EXPECT_TRUE(listed(*o->fs, "").empty());
        // A freshly formatted disk is still plainly FAT12.
        EXPECT_GE(o->fs->score(), 90) << o->fs->evidence();
    }
}

TEST(Fat12, InterleavedTracksReadTheSame)
{
    const struct {
        const char* what;
        FatFormat format;
        std::vector<int> order;
    } cases[] = {
        {"PC-98 2HD", d88build::pc98Fat2hd(), {1, 4, 7, 2, 5, 8, 3, 6}},
        {"2DD 720 KB", d88build::fat2dd720(), {1, 6, 2, 7, 3, 8, 4, 9, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sample s = sampleDisk(c.format, true);
        auto plain = openImage(s.disk->image());
        auto mixed = openImage(s.disk->image(c.order));
        ASSERT_NE(mixed->fs, nullptr);
        EXPECT_EQ(mixed->fs->score(), plain->fs->score());
        for (const SampleFile& f : s.files) {
            SCOPED_TRACE(f.name);
            std::vector<Entry> entries = listed(*mixed->fs, f.dir);
            const Entry* e = named(entries, f.name);
            ASSERT_NE(e, nullptr);
            const d88fs::FileData data = d88fs::readFile(*mixed->disk, *mixed->fs, *e);
            EXPECT_TRUE(data.findings.empty()) << shown(data.findings);
            EXPECT_TRUE(data.bytes == f.data);
        }
    }
}

// Disks of other file systems and of none: below the score a disk is taken at. Where the tracks
// have a FAT12 format's geometry the file system still opens, for `--fs fat12`.
TEST(Fat12, ScoresLowOnOtherDisks)
{
    auto filled = [](int cylinders, int heads, int sectors, int n, uint8_t fill) {
        Image image;
        for (int c = 0; c < cylinders; ++c)
            for (int h = 0; h < heads; ++h)
                for (int r = 1; r <= sectors; ++r)
                    image.tracks[c * 2 + h].push_back(
                        d88build::filledSector(c, h, r, n, size_t(128) << n, fill));
        return image;
    };
    // N88-BASIC's FAT8: the system track's clusters 0xFE, the rest free.
    auto n88 = [](Image image, int slot, int firstFat, int clusters) {
        for (d88build::Sector& s : image.tracks[slot])
            if (s.r >= firstFat) {
                std::fill(s.data.begin(), s.data.end(), uint8_t(0xFF));
                s.data[size_t(slot)] = 0xFE;
                std::fill(s.data.begin() + clusters, s.data.end(), uint8_t(0));
            }
        return image;
    };
    // 0xF0 names no format of 9 sectors a track.
    FatDisk wrongMedia(d88build::msxFat(0xF9), false);
    wrongMedia.setFat(0, 0xFF0);
    // 0xF8 names the single-sided format, whose FAT copies then do not agree.
    FatDisk otherMedia(d88build::msxFat(0xF9), false);
    otherMedia.setFat(0, 0xFF8);
    FatDisk fe(d88build::pc98Fat2hd());
    const struct {
        const char* what;
        Image image;
        bool opens;
    } cases[] = {
        {"labelled PC-98 2HD", d88build::commonDisk(77, 2, 8, 3, 0x20), true},
        {"labelled 2DD 720 KB", d88build::commonDisk(80, 2, 9, 2, 0x10), true},
        {"labelled 2HD 1.44 MB", d88build::commonDisk(80, 2, 18, 2, 0x20), true},
        {"labelled 1DD 9 sectors", d88build::commonDisk(80, 1, 9, 2, 0x10), true},
        {"labelled 2DD 8 sectors", d88build::commonDisk(80, 2, 8, 2, 0x10), true},
        {"0xFE everywhere, PC-98 2HD", filled(77, 2, 8, 3, 0xFE), true},
        {"0xFE everywhere, 2DD 8 sectors", filled(80, 2, 8, 2, 0xFE), true},
        {"0xE5 everywhere, 2DD 9 sectors", filled(80, 2, 9, 2, 0xE5), true},
        {"zeros everywhere, 2HD 1.44 MB", filled(80, 2, 18, 2, 0x00), true},
        {"MSX without a BPB, FAT of another media byte", wrongMedia.image(), true},
        {"MSX without a BPB, FAT of the other side count", otherMedia.image(), true},
        {"N88-BASIC 2DD", n88(d88build::commonDisk(80, 2, 16, 1, 0x10), 80, 14, 160), false},
        {"N88-BASIC 2HD", n88(d88build::commonDisk(77, 2, 26, 1, 0x20, true), 70, 24, 154), false},
        {"2D 40 x 2 x 16 x 256", d88build::commonDisk(40, 2, 16, 1, 0x00), false},
        {"no tracks", Image{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = openImage(c.image);
        EXPECT_EQ(o->fs != nullptr, c.opens);
        if (o->fs) {
            EXPECT_LT(o->fs->score(), d88fs::likelyScore) << o->fs->evidence();
            // Whatever it holds, a forced reading ends and stays within the disk.
            std::vector<Entry> entries;
            std::string problem;
            EXPECT_TRUE(o->fs->list("", entries, problem));
            d88fs::checkAll(*o->disk, *o->fs);
        }
    }
}

// The disk the damage is done to: A.DAT in clusters 2-4, B.DAT in 5-6, SUB in 7 holding C.DAT
// in 8.
std::unique_ptr<FatDisk> damageBase()
{
    auto d = std::make_unique<FatDisk>(d88build::pc98Fat2hd());
    d->addFile("", "A.DAT", pattern(3 * 1024 - 10, 20));
    d->addFile("", "B.DAT", pattern(2048, 21));
    d->addDirectory("", "SUB");
    d->addFile("SUB", "C.DAT", pattern(5, 22));
    return d;
}

void setFirst(FatDisk& d, const std::string& dir, const std::string& name, int cluster)
{
    uint8_t* e = d.entryBytes(dir, name);
    e[26] = uint8_t(cluster);
    e[27] = uint8_t(cluster >> 8);
}

TEST(Fat12, FindsWhatIsBroken)
{
    const std::string lost1 = "1 cluster is allocated but in no file's chain (lost)";
    const struct {
        const char* what;
        std::function<void(FatDisk&)> damage;
        std::vector<Finding> findings;
    } cases[] = {
        {"a loop",
         [](FatDisk& d) { d.setFat(4, 3); },
         {{"A.DAT", "chain loops back to cluster 3"}}},
        {"a link past the disk",
         [](FatDisk& d) { d.setFat(3, 2500); },
         {{"A.DAT", "cluster 3 leads to 2500, past the disk's last cluster 1222"}, {"FAT", lost1}}},
        {"a first cluster past the disk",
         [](FatDisk& d) { setFirst(d, "", "A.DAT", 4000); },
         {{"A.DAT", "first cluster 4000 is past the disk's last cluster 1222"},
          {"FAT", "3 clusters are allocated but in no file's chain (lost)"}}},
        {"a first cluster of 1",
         [](FatDisk& d) { setFirst(d, "", "A.DAT", 1); },
         {{"A.DAT", "first cluster 1 is no data cluster"},
          {"FAT", "3 clusters are allocated but in no file's chain (lost)"}}},
        {"a free cluster",
         [](FatDisk& d) { d.setFat(3, 0); },
         {{"A.DAT", "chain runs into free cluster 3"}, {"FAT", lost1}}},
        {"a bad cluster",
         [](FatDisk& d) { d.setFat(3, 0xFF7); },
         {{"A.DAT", "chain runs into bad cluster 3"}, {"FAT", lost1}}},
        {"a reserved cluster",
         [](FatDisk& d) { d.setFat(3, 0xFF3); },
         {{"A.DAT", "chain runs into reserved cluster 3 (0xFF3)"}, {"FAT", lost1}}},
        {"a cross-link",
         [](FatDisk& d) { d.setFat(6, 3); },
         {{"B.DAT", "chain runs into A.DAT's chain at cluster 3"}}},
        {"a shared first cluster",
         [](FatDisk& d) { d.addEntry("", d88build::fatEntry("D.DAT", 0x20, 2, 3062)); },
         {{"D.DAT", "shares its first cluster 2 with A.DAT"}}},
        {"a directory into a file's chain",
         [](FatDisk& d) { d.addEntry("SUB", d88build::fatEntry("BAD", 0x10, 3, 0)); },
         {{"BAD", "chain runs into A.DAT's chain at cluster 3"}}},
        {"a directory holding itself",
         [](FatDisk& d) { d.addEntry("SUB", d88build::fatEntry("LOOP", 0x10, 7, 0)); },
         {{"LOOP", "shares its first cluster 7 with SUB"}}},
        {"FAT copies that differ",
         [](FatDisk& d) { d.setFat(72, 0x123, 1); },
         {{"FAT", "FAT copies 1 and 2 differ at cluster 72 (0x000, 0x123)"}}},
        {"FAT copies that differ at many clusters",
         [](FatDisk& d) {
             for (int c = 100; c < 120; ++c)
                 d.setFat(c, 0xFFF, 1);
         },
         {{"FAT", "FAT copies 1 and 2 differ at cluster 100 (0x000, 0xFFF)"},
          {"FAT", "FAT copies 1 and 2 differ at cluster 101 (0x000, 0xFFF)"},
          {"FAT", "FAT copies 1 and 2 differ at cluster 102 (0x000, 0xFFF)"},
          {"FAT", "FAT copies 1 and 2 differ at cluster 103 (0x000, 0xFFF)"},
          {"FAT", "FAT copies 1 and 2 differ at cluster 104 (0x000, 0xFFF)"},
          {"FAT", "FAT copies 1 and 2 differ at cluster 105 (0x000, 0xFFF)"},
          {"FAT", "FAT copies 1 and 2 differ at cluster 106 (0x000, 0xFFF)"},
          {"FAT", "FAT copies 1 and 2 differ at cluster 107 (0x000, 0xFFF)"},
          {"FAT", "FAT copies 1 and 2 differ at 12 more clusters"}}},
        {"lost clusters",
         [](FatDisk& d) {
             d.setFat(100, 101);
             d.setFat(101, 0xFFF);
         },
         {{"FAT", "2 clusters are allocated but in no file's chain (lost)"}}},
        {"a chain longer than the size",
         [](FatDisk& d) {
             d.setFat(4, 100);
             d.setFat(100, 0xFFF);
         },
         {{"A.DAT", "chain holds 4 clusters, 1 more than its 3062 bytes need"}}},
        {"an empty file with a cluster",
         [](FatDisk& d) {
             d.setFat(50, 0xFFF);
             d.addEntry("", d88build::fatEntry("E.DAT", 0x20, 50, 0));
         },
         {{"E.DAT", "chain holds 1 cluster, 1 more than its 0 bytes need"}}},
        {"a chain shorter than the size", [](FatDisk& d) { d.setFat(3, 0xFFF); }, {{"FAT", lost1}}},
        {"a FAT without the media byte",
         [](FatDisk& d) { d.setFat(0, 0xFF8); },
         {{"FAT", "the FAT begins 0xF8, not the media byte 0xFE"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = damageBase();
        c.damage(*d);
        auto o = openImage(d->image());
        ASSERT_NE(o->fs, nullptr);
        const std::vector<Finding> findings = checked(*o->fs);
        EXPECT_EQ(shown(findings), shown(c.findings));
        // Reading every file of the broken disk ends, and adds only what reading finds.
        const std::vector<Finding> all = d88fs::checkAll(*o->disk, *o->fs);
        EXPECT_GE(all.size(), findings.size());
    }
}

TEST(Fat12, ScoresLowWithoutTheMediaByteOrWithFatCopiesApart)
{
    auto sound = damageBase();
    auto noMedia = damageBase();
    noMedia->setFat(0, 0xFF8);
    auto apart = damageBase();
    for (int c = 2; c < 9; ++c)
        apart->setFat(c, 0, 1);
    auto good = openImage(sound->image());
    auto bad = openImage(noMedia->image());
    auto differ = openImage(apart->image());
    EXPECT_GE(good->fs->score(), 90);
    EXPECT_LT(bad->fs->score(), d88fs::likelyScore) << bad->fs->evidence();
    EXPECT_LT(differ->fs->score(), good->fs->score());
    EXPECT_NE(differ->fs->evidence().find("FAT copies differ"), std::string::npos);
}

TEST(Fat12, ReadFileSaysWhatItCouldNotRead)
{
    // A chain shorter than the file's size.
    {
        auto d = damageBase();
        d->setFat(3, 0xFFF);
        auto o = openImage(d->image());
        const std::vector<Entry> root = listed(*o->fs, "");
        const Entry* a = named(root, "A.DAT");
        ASSERT_NE(a, nullptr);
        const d88fs::FileData data = d88fs::readFile(*o->disk, *o->fs, *a);
        EXPECT_EQ(shown(data.findings),
                  "A.DAT: its chain holds 2048 of its 3062 bytes: the file is cut short\n");
        const Bytes whole = pattern(3062, 20);
        EXPECT_TRUE(data.bytes == Bytes(whole.begin(), whole.begin() + 2048));
    }
    // A data sector the search does not find: A.DAT's second cluster is logical sector 12.
    {
        auto d = damageBase();
        Image image = d->image();
        auto& track = image.tracks[1];
        track.erase(std::remove_if(track.begin(), track.end(),
                                   [](const d88build::Sector& s) { return s.r == 5; }),
                    track.end());
        auto o = openImage(image);
        std::vector<Entry> root = listed(*o->fs, "");
        const Entry* a = named(root, "A.DAT");
        ASSERT_NE(a, nullptr);
        const d88fs::FileData data = d88fs::readFile(*o->disk, *o->fs, *a);
        EXPECT_EQ(shown(data.findings),
                  "A.DAT: sector C0 H1 R5 N3 not found: 1024 bytes of zeros in its place\n");
        Bytes expected = pattern(3062, 20);
        std::fill(expected.begin() + 1024, expected.begin() + 2048, uint8_t(0));
        EXPECT_TRUE(data.bytes == expected);
        EXPECT_EQ(shown(checked(*o->fs)), "");
        EXPECT_EQ(shown(d88fs::checkAll(*o->disk, *o->fs)), shown(data.findings));
    }
    // A FAT sector not found is the FAT's finding.
    {
        auto d = damageBase();
        Image image = d->image();
        image.tracks[0].erase(image.tracks[0].begin() + 1);
        auto o = openImage(image);
        ASSERT_NE(o->fs, nullptr);
        const std::string all = shown(checked(*o->fs));
        EXPECT_NE(all.find("FAT: sector C0 H0 R2 N3 not found\n"), std::string::npos) << all;
        EXPECT_LT(o->fs->score(), d88fs::likelyScore);
    }
    // A root sector read with an error status is the directory's finding; its bytes are used.
    {
        auto d = damageBase();
        Image image = d->image();
        image.tracks[0][5].status = 0xB0;
        auto o = openImage(image);
        EXPECT_EQ(shown(checked(*o->fs)),
                  "directory: sector C0 H0 R6 N3 was read with error status 0xB0\n");
        EXPECT_EQ(listed(*o->fs, "").size(), 3u);
    }
}

TEST(Fat12, NamesAndPaths)
{
    FatDisk d(d88build::pc98Fat2hd());
    d.addFile("", "\x83\x65\x83\x58\x83\x67.TXT", pattern(10, 30)); // テスト.TXT in Shift-JIS
    d.addFile("", "\xE5\x40.DOC", pattern(20, 31)); // first byte 0xE5, stored as 0x05
    // A long name's pieces (attribute 0x0F), one of them deleted, before its 8.3 entry.
    Bytes piece(32, 0xFF);
    piece[0] = 0x41;
    piece[11] = 0x0F;
    piece[26] = piece[27] = 0;
    d.addEntry("", piece);
    piece[0] = 0x01;
    d.addEntry("", piece);
    d.addFile("", "LONGNA~1.TXT", pattern(30, 32));
    d.addDirectory("", "SUB");
    d.addFile("SUB", "X.TXT", pattern(40, 33));
    d.sector(d.firstDataSector() - 6)[2 * 32] = 0xE5; // the root's first sector, slot 2
    auto o = openImage(d.image());
    const d88fs::FileSystem& fs = *o->fs;

    const std::vector<Entry> root = listed(fs, "");
    ASSERT_EQ(root.size(), 4u);
    EXPECT_EQ(root[0].name, "テスト.TXT");
    EXPECT_EQ(root[0].stored, "\x83\x65\x83\x58\x83\x67.TXT");
    EXPECT_EQ(root[1].name, "蕁.DOC");
    EXPECT_EQ(root[1].stored, "\x05\x40.DOC");
    EXPECT_FALSE(root[1].deleted);
    EXPECT_EQ(root[2].name, "LONGNA~1.TXT");
    EXPECT_EQ(root[2].index, 4);
    EXPECT_EQ(root[3].name, "SUB");
    EXPECT_TRUE(d88fs::readFile(*o->disk, fs, root[1]).bytes == pattern(20, 31));

    // "." and ".." are no files of the directory.
    const std::vector<Entry> sub = listed(fs, "sub");
    ASSERT_EQ(sub.size(), 1u);
    EXPECT_EQ(sub[0].name, "X.TXT");

    EXPECT_TRUE(fs.matches(root[2], "longna~1.txt"));
    EXPECT_TRUE(fs.matches(root[3], "SUB."));
    EXPECT_FALSE(fs.matches(root[2], "LONGNA~1"));
    EXPECT_TRUE(fs.matches(root[0], "テスト.txt"));

    std::vector<Entry> entries;
    std::string problem;
    EXPECT_FALSE(fs.list("SUB/X.TXT", entries, problem));
    EXPECT_EQ(problem, "SUB/X.TXT is not a directory");
    EXPECT_FALSE(fs.list("SUB/NONE", entries, problem));
    EXPECT_EQ(problem, "no directory SUB/NONE");
}

// FPUTEST.D77: a real PC-98 FAT12 disk whose D88 header says 2D, read by its BPB and tracks.
TEST(Fat12, ReadsTheRealDisk)
{
    const std::string folder = REALDISKS_DIR;
    if (!std::filesystem::is_directory(folder))
        GTEST_SKIP() << "no real disks at " << folder;
    auto o = std::make_unique<Opened>();
    o->path = folder + "/FPUTEST.D77";
    ASSERT_TRUE(o->file.open(o->path.c_str()));
    ASSERT_TRUE(o->file.selectImage(0));
    o->disk = std::make_unique<d88fs::Disk>(o->file);
    o->fs = d88fs::openFat12(*o->disk);
    ASSERT_NE(o->fs, nullptr);
    const d88fs::FileSystem& fs = *o->fs;
    EXPECT_GE(fs.score(), 90) << fs.evidence();
    EXPECT_EQ(fs.description(), "MS-DOS FAT12, PC-98 2HD (77 x 2 x 8 x 1024)");

    const std::vector<Entry> root = listed(fs, "");
    expectEntries(root,
                  {
                      {"AOMORI", "label", "A", 0, "2020-08-20 12:52:16", false, false, 0},
                      {"FPU_CALC.EXP", "file", "A", 23836, "2021-10-15 07:24:56", false, false, 1},
                      {"SUCCESS.EXE", "file", "A", 526, "2021-10-15 12:21:18", false, false, 2},
                      {"FAIL.EXE", "file", "A", 526, "2021-10-15 12:21:18", false, false, 3},
                      {"FPU_CALC.BAT", "file", "A", 242, "2024-03-21 23:38:22", false, false, 4},
                      {"TMENU.ITM", "file", "A", 169, "2024-04-18 16:49:34", false, false, 5},
                      {"FPU_CALC.BAK", "file", "A", 126, "2021-10-15 12:24:16", false, false, 6},
                      {"FPU2", "dir", "", 0, "2024-03-21 23:36:26", false, false, 7},
                      {"?0240001.TMP", "file", "A", 0, "2024-04-18 16:49:34", true, false, 8},
                  });
    expectEntries(listed(fs, "FPU2"),
                  {
                      {"387.ASM", "file", "A", 16186, "2024-03-21 22:08:34", false, false, 2},
                      {"MAIN.C", "file", "A", 3872, "2024-03-21 22:11:28", false, false, 3},
                      {"MAIN.EXP", "file", "A", 28544, "2024-03-21 22:11:00", false, false, 4},
                  });
    EXPECT_EQ(shown(d88fs::checkAll(*o->disk, fs)), "");
    EXPECT_EQ(fs.space().freeBytes, 1170432); // as mdir says

    const std::string raw = haveMtools() ? rawImageOf(*o) : "";
    for (const std::string dir : {"", "FPU2"})
        for (const Entry& e : listed(fs, dir)) {
            if (e.deleted || e.label || e.directory)
                continue;
            SCOPED_TRACE(e.name);
            const d88fs::FileData data = d88fs::readFile(*o->disk, fs, e);
            EXPECT_TRUE(data.findings.empty()) << shown(data.findings);
            EXPECT_EQ(int64_t(data.bytes.size()), e.size);
            if (!raw.empty()) {
                EXPECT_TRUE(mcopied(*o, raw, (dir.empty() ? "" : dir + "/") + e.name) ==
                            testsupport::asString(data.bytes));
            }
        }
}

} // namespace
