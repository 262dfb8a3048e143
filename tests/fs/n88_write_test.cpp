// Tests of writing the n88 file system: formats of each geometry, files put, removed and renamed,
// each result compared byte for byte with the disk the builder lays out on its own for the same
// files, so that every byte a write must not change is seen unchanged.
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

// A disk held in memory and written there, as d88fs writes one.
struct Writable {
    testsupport::TempDir dir;
    Bytes bytes;
    d88::D88File file;
    std::unique_ptr<d88fs::Disk> disk;
    std::unique_ptr<d88fs::FileSystem> fs;

    void reopen() { fs = d88fs::openN88(*disk); }
};

std::unique_ptr<Writable> writable(const Bytes& image)
{
    auto w = std::make_unique<Writable>();
    w->bytes = image;
    const std::string path = w->dir / "disk.d88";
    if (!d88build::writeFile(path, image) || !w->file.open(path.c_str()))
        return nullptr;
    w->file.readFrom(w->bytes.data(), int64_t(w->bytes.size()));
    if (!w->file.selectImage(0))
        return nullptr;
    w->disk = std::make_unique<d88fs::Disk>(w->file, w->bytes.data(), int64_t(w->bytes.size()));
    w->reopen();
    return w;
}

struct Geometry {
    const char* what;
    N88Kind kind;
    d88fs::Shape shape;
    int firstTaken, secondTaken; // the clusters an empty disk gives first
    int freeWhenEmpty;
};

const Geometry geometries[] = {
    {"PC-8801 2D", N88Kind::pc88_2d, {"2d", 40, 2, 16, 1, -1}, 72, 73, 158},
    {"PC-9801 2DD", N88Kind::pc98_2dd, {"2dd16", 80, 2, 16, 1, -1}, 79, 81, 159},
    {"PC-9801 2HD", N88Kind::pc98_2hd, {"2hd26", 77, 2, 26, 1, 0}, 69, 71, 151},
};

// The builder's disk of `kind` holding `files`, every other sector 0xE5 as a format leaves it.
N88Disk expectedDisk(N88Kind kind, std::vector<N88File> files = {})
{
    N88Disk d;
    d.kind = kind;
    d.fill = 0xE5;
    d.files = std::move(files);
    return d;
}

Bytes blankOf(N88Kind kind)
{
    N88Disk d = expectedDisk(kind);
    d.unformatted = true;
    return d.image().bytes();
}

std::unique_ptr<Writable> formatted(const Geometry& g)
{
    auto w = writable(blankOf(g.kind));
    std::string problem;
    if (!w || !d88fs::formatN88(*w->disk, g.shape, "", problem)) {
        ADD_FAILURE() << problem;
        return nullptr;
    }
    w->reopen();
    return w;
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

std::string shown(const std::vector<d88fs::Finding>& findings)
{
    std::string out;
    for (const d88fs::Finding& f : findings)
        out += f.subject + ": " + f.problem + "\n";
    return out;
}

std::vector<d88fs::Entry> listed(const d88fs::FileSystem& fs)
{
    std::vector<d88fs::Entry> entries;
    std::string problem;
    EXPECT_TRUE(fs.list("", entries, problem)) << problem;
    return entries;
}

const d88fs::Entry* named(const std::vector<d88fs::Entry>& entries, const std::string& name)
{
    for (const d88fs::Entry& e : entries)
        if (!e.deleted && e.name == name)
            return &e;
    return nullptr;
}

bool put(Writable& w, const std::string& name, const Bytes& bytes, const std::string& type = "",
         std::vector<std::string>* notesOut = nullptr, std::string* problemOut = nullptr)
{
    d88fs::PutOptions options;
    options.type = type;
    options.time = 1700000000; // kept nowhere: the disks have no dates
    std::vector<std::string> notes;
    std::string problem;
    const bool ok = w.fs->put(*w.disk, "", name, bytes, options, notes, problem);
    if (notesOut)
        *notesOut = notes;
    if (problemOut)
        *problemOut = problem;
    w.reopen();
    return ok;
}

bool removeNamed(Writable& w, const std::string& name, std::string* problemOut = nullptr)
{
    const std::vector<d88fs::Entry> entries = listed(*w.fs);
    const d88fs::Entry* e = named(entries, name);
    std::string problem;
    const bool ok = e && w.fs->remove(*w.disk, *e, problem);
    if (problemOut)
        *problemOut = problem;
    w.reopen();
    return ok;
}

// The file system is clean and each of `files` reads back as its sectors.
void expectFiles(Writable& w, const std::vector<N88File>& files)
{
    ASSERT_TRUE(w.fs);
    EXPECT_GE(w.fs->score(), d88fs::likelyScore) << w.fs->evidence();
    EXPECT_EQ(shown(d88fs::checkAll(*w.disk, *w.fs)), "");
    const std::vector<d88fs::Entry> entries = listed(*w.fs);
    for (const N88File& f : files) {
        const std::string name = f.name + (f.ext.empty() ? "" : "." + f.ext);
        SCOPED_TRACE(name);
        const d88fs::Entry* e = named(entries, name);
        ASSERT_NE(e, nullptr);
        const d88fs::FileData data = d88fs::readFile(*w.disk, *w.fs, *e);
        EXPECT_EQ(shown(data.findings), "");
        EXPECT_EQ(data.bytes, padded(f.data));
    }
}

TEST(N88Write, FormatsEachGeometryAsTheMachineDoes)
{
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.what);
        auto w = formatted(g);
        ASSERT_TRUE(w && w->fs);
        // Only the system track changes: an empty directory, the ID sector, the FAT.
        EXPECT_EQ(w->bytes, expectedDisk(g.kind).image().bytes());
        EXPECT_GE(w->fs->score(), d88fs::likelyScore) << w->fs->evidence();
        EXPECT_EQ(w->fs->evidence(), "FAT copies agree, system track reserved, 0 files");
        EXPECT_TRUE(listed(*w->fs).empty());
        EXPECT_EQ(w->fs->space().freeUnits, g.freeWhenEmpty);
        EXPECT_EQ(shown(d88fs::checkAll(*w->disk, *w->fs)), "");
    }
}

TEST(N88Write, RefusesGeometriesItWasNotUsedOnAndLabels)
{
    struct Case {
        d88fs::Shape shape;
        const char* label;
        const char* problem;
    } cases[] = {
        {{"2hd26mfm", 77, 2, 26, 1, -1},
         "",
         "N88-BASIC disks are 2d (PC-8801), 2dd16 and 2hd26 (PC-9801), not 2hd26mfm"},
        {{"2hd", 77, 2, 8, 3, -1},
         "",
         "N88-BASIC disks are 2d (PC-8801), 2dd16 and 2hd26 (PC-9801), not 2hd"},
        {{"2dd8", 80, 2, 8, 2, -1},
         "",
         "N88-BASIC disks are 2d (PC-8801), 2dd16 and 2hd26 (PC-9801), not 2dd8"},
        {{"2d", 40, 2, 16, 1, -1}, "DISK", "N88-BASIC disks have no label"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.name);
        const Bytes blank = blankOf(N88Kind::pc88_2d);
        auto w = writable(blank);
        ASSERT_TRUE(w);
        std::string problem;
        EXPECT_FALSE(d88fs::formatN88(*w->disk, c.shape, c.label, problem));
        EXPECT_EQ(problem, c.problem);
        EXPECT_EQ(w->bytes, blank);
    }
}

// Reads C40 H0 R1-16 of a 2DD disk.
std::vector<Bytes> systemTrack(const d88fs::Disk& disk)
{
    std::vector<Bytes> sectors;
    for (int r = 1; r <= 16; ++r) {
        Bytes b(256);
        EXPECT_EQ(disk.read({40, 0, r, 1}, b.data()).state, d88fs::SectorState::found);
        sectors.push_back(b);
    }
    return sectors;
}

TEST(N88Write, Formats2DDAsTheRealBlank)
{
    const std::string folder = REALDISKS_DIR;
    const std::string path = folder + "/neetan_blank_2DD.d88";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "no real disks at " << folder;
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    ASSERT_FALSE(error);
    Bytes realBytes(size_t(size), 0);
    {
        d88::D88File f;
        ASSERT_TRUE(f.open(path.c_str()));
        ASSERT_EQ(f.readBytes(0, realBytes.data(), int32_t(size)), int32_t(size));
    }
    auto real = writable(realBytes);
    ASSERT_TRUE(real && real->fs);
    auto ours = formatted(geometries[1]);
    ASSERT_TRUE(ours);
    // Directory, ID sector and FAT alike; the data sectors differ (0x40 there, 0xE5 here).
    EXPECT_EQ(systemTrack(*ours->disk), systemTrack(*real->disk));

    // A file put on the real blank lands where the machine puts it and reads back.
    const Bytes text = {'1', '0', ' ', 'E', 'N', 'D', '\r', '\n', 0x1A};
    ASSERT_TRUE(put(*real, "END.BAS", text));
    expectFiles(*real, {{"END", "BAS", 0x00, text, {}, false}});
    EXPECT_EQ(named(listed(*real->fs), "END.BAS")->first, 79);
}

TEST(N88Write, PutsFilesOfEverySizeAndReadsThemBack)
{
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.what);
        const size_t cluster = size_t(d88build::n88Params(g.kind).clusterSectors) * 256;
        auto w = formatted(g);
        ASSERT_TRUE(w);
        // The last takes every cluster the others leave.
        const size_t rest = size_t(g.freeWhenEmpty - 1 - 1 - 2) * cluster;
        const std::vector<N88File> files = {
            {"EMPTY", "", 0x00, {}, {}, false},
            {"ONE", "", 0x00, {'A'}, {}, false},
            {"SPILL", "DAT", 0x80, pattern(cluster + 1, 1), {}, false},
            {"REST", "BIN", 0x01, pattern(rest, 2), {}, false},
        };
        const char* types[] = {"", "", "", "machine"};
        for (size_t i = 0; i < files.size(); ++i) {
            const N88File& f = files[i];
            SCOPED_TRACE(f.name);
            std::string problem;
            ASSERT_TRUE(put(*w, f.name + (f.ext.empty() ? "" : "." + f.ext), f.data, types[i],
                            nullptr, &problem))
                << problem;
            const std::vector<N88File> sofar(files.begin(), files.begin() + long(i) + 1);
            expectFiles(*w, sofar);
            // The builder's disk of the same files: the same clusters taken, the same entries,
            // and nothing else changed.
            EXPECT_EQ(w->bytes, expectedDisk(g.kind, sofar).image().bytes());
        }
        EXPECT_EQ(named(listed(*w->fs), "EMPTY")->first, g.firstTaken);
        EXPECT_EQ(w->fs->space().freeUnits, 0);

        const Bytes before = w->bytes;
        std::string problem;
        EXPECT_FALSE(put(*w, "MORE", {'x'}, "", nullptr, &problem));
        EXPECT_EQ(problem, "the disk is full: the file needs 1 cluster of " +
                               std::to_string(cluster) + " bytes, 0 are free");
        EXPECT_EQ(w->bytes, before);
    }
}

TEST(N88Write, RemovesAsTheMachineDeletesAndReusesTheSpace)
{
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.what);
        const size_t cluster = size_t(d88build::n88Params(g.kind).clusterSectors) * 256;
        auto w = formatted(g);
        ASSERT_TRUE(w);
        const Bytes a = pattern(cluster + 300, 3), b = pattern(100, 4),
                    c = pattern(cluster + 257, 5);
        ASSERT_TRUE(put(*w, "A.BAS", a));
        ASSERT_TRUE(put(*w, "B.BAS", b));
        ASSERT_TRUE(removeNamed(*w, "A.BAS"));
        expectFiles(*w, {{"B", "BAS", 0x80, b, {}, false}});
        EXPECT_EQ(w->fs->space().freeUnits, g.freeWhenEmpty - 1);

        // The first byte of the entry 0x00 and the chain free in every copy; the data stays.
        d88build::Image removed = expectedDisk(g.kind, {{"A", "BAS", 0x80, a, {}, false},
                                                        {"B", "BAS", 0x80, b, {}, false}})
                                      .image();
        d88build::setN88Entry(removed, g.kind, 0, 0, 0x00);
        const std::vector<d88fs::Entry> entries = listed(*w->fs);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_TRUE(entries[0].deleted);
        EXPECT_EQ(entries[0].first, g.firstTaken);
        d88build::setN88Fat(removed, g.kind, g.firstTaken, 0xFF);
        d88build::setN88Fat(removed, g.kind, g.secondTaken, 0xFF);
        EXPECT_EQ(w->bytes, removed.bytes());

        // A file of as many sectors takes the deleted entry and the same clusters again.
        ASSERT_TRUE(put(*w, "C.BAS", c));
        const std::vector<N88File> now = {{"C", "BAS", 0x80, c, {}, false},
                                          {"B", "BAS", 0x80, b, {}, false}};
        expectFiles(*w, now);
        EXPECT_EQ(w->bytes, expectedDisk(g.kind, now).image().bytes());
    }
}

TEST(N88Write, TakesNamesAsTheMachineHoldsThem)
{
    struct Case {
        const char* typed;
        const char* listed;  // nullptr: refused
        const char* refusal; // the problem where refused
    } cases[] = {
        {"HELLO.BAS", "HELLO.BAS", ""},
        {"hello", "hello", ""},
        {"BUNSETSU", "BUNSET.SU", ""},
        {"\xEF\xBD\xB6\xEF\xBE\x85.BAS", "\xEF\xBD\xB6\xEF\xBE\x85.BAS", ""},
        {"A B", "A B", ""},
        {"TOOLONG.BAS", nullptr,
         "is too long: N88-BASIC names are up to 6 letters and a 3-letter extension"},
        {"A.BASI", nullptr,
         "is too long: N88-BASIC names are up to 6 letters and a 3-letter extension"},
        {"ABCDEFGHIJ", nullptr,
         "is too long: N88-BASIC names are up to 6 letters and a 3-letter extension"},
        {"", nullptr, "is an empty name"},
        {".BAS", nullptr, "has no name before its extension"},
        {"A.B.C", nullptr, "holds more than one '.'"},
        {"A ", nullptr, "ends with a space, which N88-BASIC takes for padding"},
        {"A\"B", nullptr, "holds the byte 0x22, which N88-BASIC names cannot hold"},
        {"1:A", nullptr, "holds the byte 0x3A, which N88-BASIC names cannot hold"},
        {"%01A", nullptr, "holds the byte 0x01, which N88-BASIC names cannot hold"},
        {"\xE6\x97\xA5", nullptr,
         "the character '\xE6\x97\xA5' has no byte in the disk's "
         "character set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        auto w = formatted(geometries[0]);
        ASSERT_TRUE(w);
        const Bytes before = w->bytes;
        std::vector<std::string> notes;
        std::string problem;
        const bool ok = put(*w, c.typed, {'1', 0x1A}, "ascii", &notes, &problem);
        ASSERT_EQ(ok, c.listed != nullptr) << problem;
        if (!ok) {
            EXPECT_EQ(problem, c.refusal);
            EXPECT_EQ(w->bytes, before);
            continue;
        }
        const std::vector<d88fs::Entry> entries = listed(*w->fs);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, c.listed);
        EXPECT_TRUE(w->fs->matches(entries[0], c.typed));
        EXPECT_EQ(shown(d88fs::checkAll(*w->disk, *w->fs)), "");
        if (std::string(c.typed) == "BUNSETSU") {
            EXPECT_EQ(notes, std::vector<std::string>{"stored as BUNSET.SU, split 6 + 3 as "
                                                      "N88-BASIC splits a name without a '.'"});
        }
        // The same name again, as typed or as listed, exists.
        EXPECT_FALSE(put(*w, c.listed, {'2'}, "ascii", nullptr, &problem));
        EXPECT_EQ(problem, "exists");
    }
}

TEST(N88Write, TypesFilesFromTheirBytesOrAsTold)
{
    struct Case {
        const char* what;
        Bytes bytes;
        const char* type;
        uint8_t attributes;
        const char* listedType;
        std::vector<std::string> notes;
    } cases[] = {
        {"text ending as the machine ends it",
         {'1', '0', ' ', 'E', 'N', 'D', '\r', '\n', 0x1A},
         "",
         0x00,
         "ascii",
         {"ascii, from its bytes"}},
        {"text got from a disk, its sector whole",
         padded({'A', '\r', '\n', 0x1A}),
         "",
         0x00,
         "ascii",
         {"ascii, from its bytes"}},
        {"text with katakana and tabs",
         {'\t', 0xB1, 0xB2, '\n'},
         "",
         0x00,
         "ascii",
         {"ascii, from its bytes",
          "stored as given, without the 0x1A N88-BASIC ends its own files with"}},
        {"tokenised BASIC",
         {0xFF, 0x0A, 0x80, 0x0A, 0x00, 0x91, 0x00, 0x00, 0x00, 0x1A},
         "",
         0x80,
         "basic",
         {"basic, from its bytes (not text); a BSAVE file is --type machine"}},
        {"nothing",
         {},
         "",
         0x00,
         "ascii",
         {"ascii, from its bytes",
          "an empty file takes one sector, of zeros: N88-BASIC counts sectors"}},
        {"a machine file as told",
         {0x00, 0xC0, 0x10, 0xC0, 0xC9, 0x1A},
         "machine",
         0x01,
         "machine",
         {}},
        {"text told to be BASIC", {'A', 0x1A}, "basic", 0x80, "basic", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = formatted(geometries[2]);
        ASSERT_TRUE(w);
        std::vector<std::string> notes;
        std::string problem;
        ASSERT_TRUE(put(*w, "FILE", c.bytes, c.type, &notes, &problem)) << problem;
        EXPECT_EQ(notes, c.notes);
        const N88File f{"FILE", "", c.attributes, c.bytes, {}, false};
        expectFiles(*w, {f});
        EXPECT_EQ(listed(*w->fs)[0].type, c.listedType);
        EXPECT_EQ(w->bytes, expectedDisk(N88Kind::pc98_2hd, {f}).image().bytes());
    }
}

TEST(N88Write, RefusesWhatItCannotHold)
{
    auto w = formatted(geometries[0]);
    ASSERT_TRUE(w);
    const Bytes before = w->bytes;
    std::vector<std::string> notes;
    std::string problem;
    d88fs::PutOptions options;
    options.type = "binary";
    EXPECT_FALSE(w->fs->put(*w->disk, "", "A", {1}, options, notes, problem));
    EXPECT_EQ(problem, "is not of an N88-BASIC type: ascii, basic or machine, not 'binary'");
    options.type = "machine";
    options.load = 0xC000;
    EXPECT_FALSE(w->fs->put(*w->disk, "", "A", {1}, options, notes, problem));
    EXPECT_EQ(problem, "N88-BASIC keeps no addresses in its directory: a machine file's own "
                       "first bytes hold them");
    options.load = -1;
    EXPECT_FALSE(w->fs->put(*w->disk, "SUB", "A", {1}, options, notes, problem));
    EXPECT_EQ(problem, "N88-BASIC disks have no directories but the one");
    // A file one cluster larger than the disk's free space.
    EXPECT_FALSE(
        w->fs->put(*w->disk, "", "A", Bytes(size_t(159) * 2048, 1), options, notes, problem));
    EXPECT_EQ(problem, "the disk is full: the file needs 159 clusters of 2048 bytes, 158 are free");
    EXPECT_EQ(w->bytes, before);

    // Every entry in use (no clean disk has the clusters for as many files).
    d88build::Image full =
        expectedDisk(N88Kind::pc88_2d, {{"A", "", 0x00, {'a'}, {}, false}}).image();
    for (int i = 1; i < 12 * 16; ++i)
        d88build::setN88Entry(full, N88Kind::pc88_2d, i, 0, 'B');
    auto f = writable(full.bytes());
    ASSERT_TRUE(f && f->fs);
    EXPECT_FALSE(put(*f, "C", {'c'}, "", nullptr, &problem));
    EXPECT_EQ(problem, "the directory is full (192 entries)");
}

TEST(N88Write, RenamesTheNameFieldsAlone)
{
    const Geometry& g = geometries[1];
    auto w = formatted(g);
    ASSERT_TRUE(w);
    const Bytes a = pattern(700, 6), b = {'b', 0x1A};
    ASSERT_TRUE(put(*w, "OLD.BAS", a));
    ASSERT_TRUE(put(*w, "KEEP", b));
    std::vector<d88fs::Entry> entries = listed(*w->fs);
    std::string problem;
    ASSERT_TRUE(w->fs->rename(*w->disk, entries[0], "NEW.TXT", problem)) << problem;
    w->reopen();
    const std::vector<N88File> renamed = {{"NEW", "TXT", 0x80, a, {}, false},
                                          {"KEEP", "", 0x00, b, {}, false}};
    expectFiles(*w, renamed);
    EXPECT_EQ(w->bytes, expectedDisk(g.kind, renamed).image().bytes());

    const Bytes before = w->bytes;
    entries = listed(*w->fs);
    struct Case {
        const d88fs::Entry* entry;
        const char* name;
        const char* problem;
    } cases[] = {
        {&entries[0], "KEEP", "exists"},
        {&entries[0], "LONGNAME.TXT",
         "is too long: N88-BASIC names are up to 6 letters and a 3-letter extension"},
        {&entries[1], "K:", "holds the byte 0x3A, which N88-BASIC names cannot hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(w->fs->rename(*w->disk, *c.entry, c.name, problem));
        EXPECT_EQ(problem, c.problem);
    }
    // A name of its own is kept.
    EXPECT_TRUE(w->fs->rename(*w->disk, entries[1], "KEEP", problem)) << problem;
    EXPECT_EQ(w->bytes, before);

    // A deleted entry, or one the directory no longer holds as listed, is not renamed.
    d88fs::Entry stale = entries[0];
    stale.raw[1] ^= 1;
    EXPECT_FALSE(w->fs->rename(*w->disk, stale, "X", problem));
    EXPECT_EQ(problem, "is not in the directory as it was listed");
    ASSERT_TRUE(removeNamed(*w, "NEW.TXT"));
    EXPECT_FALSE(w->fs->rename(*w->disk, listed(*w->fs)[0], "X", problem));
    EXPECT_EQ(problem, "is deleted");
    EXPECT_FALSE(w->fs->remove(*w->disk, listed(*w->fs)[0], problem));
    EXPECT_EQ(problem, "is deleted");
}

// Each track's records stored in the order 1, 9, 2, 10, ... (half the track apart).
void interleave(d88build::Image& image)
{
    for (auto& [slot, sectors] : image.tracks) {
        std::vector<d88build::Sector> out;
        const size_t half = (sectors.size() + 1) / 2;
        for (size_t i = 0; i < half; ++i) {
            out.push_back(sectors[i]);
            if (i + half < sectors.size())
                out.push_back(sectors[i + half]);
        }
        sectors = out;
    }
}

TEST(N88Write, KeepsInterleavedTracksInterleaved)
{
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.what);
        N88Disk blank = expectedDisk(g.kind);
        blank.unformatted = true;
        d88build::Image image = blank.image();
        interleave(image);
        auto w = writable(image.bytes());
        ASSERT_TRUE(w);
        std::string problem;
        ASSERT_TRUE(d88fs::formatN88(*w->disk, g.shape, "", problem)) << problem;
        w->reopen();
        const size_t cluster = size_t(d88build::n88Params(g.kind).clusterSectors) * 256;
        const std::vector<N88File> files = {{"P", "", 0x80, pattern(2 * cluster + 5, 7), {}, false},
                                            {"Q", "", 0x80, pattern(cluster, 8), {}, false}};
        ASSERT_TRUE(put(*w, "P", files[0].data));
        ASSERT_TRUE(put(*w, "Q", files[1].data));
        ASSERT_TRUE(removeNamed(*w, "P"));
        ASSERT_TRUE(put(*w, "P", files[0].data));
        expectFiles(*w, files);
        // The records stay where they were; only their data is written.
        d88build::Image expected = expectedDisk(g.kind, files).image();
        interleave(expected);
        EXPECT_EQ(w->bytes, expected.bytes());
    }
}

TEST(N88Write, PassesOverClustersThatCannotBeWrittenWhole)
{
    const Geometry& g = geometries[0];
    d88build::Image image = expectedDisk(g.kind).image();
    // Cluster 72 (C18 H0 R1-8) has lost a sector; 73 has one read with an error.
    ASSERT_TRUE(d88build::removeSector(image, 18, 0, 3));
    d88build::findSector(image, 18, 0, 12)->status = 0xE0;
    auto w = writable(image.bytes());
    ASSERT_TRUE(w && w->fs);
    const Bytes data = pattern(10, 9);
    ASSERT_TRUE(put(*w, "X", data));
    expectFiles(*w, {{"X", "", 0x80, data, {}, false}});
    EXPECT_EQ(listed(*w->fs)[0].first, 76);
}

TEST(N88Write, EndsTheDirectoryAgainAfterTheEntryItAdds)
{
    // Past the unused entry that ends the directory, left-over bytes the reader never reaches.
    const N88File a{"A", "", 0x00, {'a', 0x1A}, {}, false},
        b{"B", "", 0x00, {'b', 0x1A}, {}, false};
    d88build::Image image = expectedDisk(N88Kind::pc88_2d, {a}).image();
    d88build::setN88Entry(image, N88Kind::pc88_2d, 2, 0, 'Z');
    auto w = writable(image.bytes());
    ASSERT_TRUE(w && w->fs);
    ASSERT_EQ(listed(*w->fs).size(), 1u);
    ASSERT_TRUE(put(*w, "B", b.data));
    EXPECT_EQ(listed(*w->fs).size(), 2u);
    expectFiles(*w, {a, b});
    EXPECT_EQ(w->bytes, expectedDisk(N88Kind::pc88_2d, {a, b}).image().bytes());
}

TEST(N88Write, RefusesASystemTrackItCannotReadWhole)
{
    const Geometry& g = geometries[0];
    d88build::Image image = expectedDisk(g.kind, {{"A", "", 0x00, {'a', 0x1A}, {}, false}}).image();
    ASSERT_TRUE(d88build::removeSector(image, 18, 1, 16)); // the third FAT copy
    auto w = writable(image.bytes());
    ASSERT_TRUE(w && w->fs);
    const Bytes before = w->bytes;
    const char* problem =
        "the system track's sector C18 H1 R16 N1 not found: the disk is not written";
    std::string got;
    EXPECT_FALSE(put(*w, "B", {'b'}, "", nullptr, &got));
    EXPECT_EQ(got, problem);
    EXPECT_FALSE(removeNamed(*w, "A", &got));
    EXPECT_EQ(got, problem);
    EXPECT_FALSE(w->fs->rename(*w->disk, listed(*w->fs)[0], "C", got));
    EXPECT_EQ(got, problem);
    EXPECT_EQ(w->bytes, before);
}

// Disks with files, a few system-track bytes or a sector knocked out: whatever each write does, a
// disk that checked clean and was written stays clean, and the file put reads back.
TEST(N88Write, KeepsCleanDisksCleanWhateverTheyHold)
{
    std::mt19937 random(8801);
    const uint8_t values[] = {0x00, 0x20, 0x41, 0x80, 0xC1, 0xC8, 0xFE, 0xFF};
    int cleanWrites = 0;
    for (const Geometry& g : geometries) {
        SCOPED_TRACE(g.what);
        const d88build::N88Params p = d88build::n88Params(g.kind);
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(round);
            d88build::Image image =
                expectedDisk(g.kind, {{"A", "BAS", 0x80, pattern(3000, 1), {}, false},
                                      {"B", "", 0x00, {'b', 0x1A}, {}, false},
                                      {"C", "", 0x01, pattern(300, 2), {}, true}})
                    .image();
            for (int i = 0; i < 1 + round % 3; ++i) {
                const int r = 1 + int(random() % unsigned(p.sectors));
                d88build::Sector* s = d88build::findSector(image, p.systemC, p.systemH, r);
                const size_t at = r > p.directorySectors ? random() % 176 : random() % 64;
                s->data[at] = round % 4 == 3 ? uint8_t(random()) : values[random() % 8];
            }
            if (round % 5 == 4)
                d88build::removeSector(image, p.systemC - 1, 0, 1 + int(random() % 4));
            for (int op = 0; op < 3; ++op) {
                auto w = writable(image.bytes());
                ASSERT_TRUE(w);
                if (!w->fs)
                    continue;
                const bool clean = d88fs::checkAll(*w->disk, *w->fs).empty();
                const std::vector<d88fs::Entry> entries = listed(*w->fs);
                const auto live = std::find_if(entries.begin(), entries.end(),
                                               [](const d88fs::Entry& e) { return !e.deleted; });
                std::string problem;
                bool ok = false;
                const Bytes data = pattern(size_t(p.clusterSectors) * 256 + 10, 3);
                if (op == 0) {
                    ok = put(*w, "NEW", data, "", nullptr, &problem);
                } else if (live != entries.end()) {
                    ok = op == 1 ? w->fs->remove(*w->disk, *live, problem)
                                 : w->fs->rename(*w->disk, *live, "RENAME", problem);
                    w->reopen();
                }
                EXPECT_TRUE(ok || !problem.empty());
                if (!clean || !ok)
                    continue;
                ++cleanWrites;
                ASSERT_TRUE(w->fs);
                EXPECT_EQ(shown(d88fs::checkAll(*w->disk, *w->fs)), "");
                if (op == 0)
                    expectFiles(*w, {{"NEW", "", 0x80, data, {}, false}});
            }
        }
    }
    // Most rounds leave the disk clean enough to be written.
    EXPECT_GT(cleanWrites, 100);
}

} // namespace
