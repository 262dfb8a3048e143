// Tests of writing the hubasic file system: format, put, remove and rename.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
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

// A geometry as the tests lay it out, with where its tables lie.
struct Geometry {
    const char* format; // d88pack's name
    HuGeometry builder;
    int cylinders, sectors;
    uint8_t media;
    int clusters, reserved, fatFirst, fatSectors, directoryFirst;
};

const std::vector<Geometry> geometries = {
    {"2d", HuGeometry::twoD, 40, 16, 0x00, 80, 2, 14, 1, 16},
    {"2dd16", HuGeometry::twoDD, 80, 16, 0x10, 160, 2, 14, 2, 16},
    {"2hd26mfm", HuGeometry::twoHD, 77, 26, 0x20, 250, 3, 28, 2, 32},
};

d88fs::Shape shapeOf(const Geometry& g)
{
    d88fs::Shape shape;
    shape.name = g.format;
    shape.cylinders = g.cylinders;
    shape.heads = 2;
    shape.sectors = g.sectors;
    shape.n = 1;
    return shape;
}

// A disk as the formatter receives it: every sector of the geometry, 0xE5.
d88build::Image blankImage(const Geometry& g)
{
    d88build::Image image;
    image.mediaType = g.media;
    for (int slot = 0; slot < g.cylinders * 2; ++slot)
        for (int r = 1; r <= g.sectors; ++r)
            image.tracks[slot].push_back(
                d88build::filledSector(slot / 2, slot % 2, r, 1, 256, 0xE5));
    return image;
}

// A disk held in memory and written there, as the command writes one.
struct Writable {
    TempDir dir;
    Bytes bytes;
    d88::D88File file;
    std::unique_ptr<d88fs::Disk> disk;
    std::unique_ptr<d88fs::FileSystem> fs;
    int sectorsPerTrack = 16;

    explicit Writable(const Bytes& image) : bytes(image)
    {
        const std::string path = dir / "disk.d88";
        EXPECT_TRUE(d88build::writeFile(path, bytes));
        EXPECT_TRUE(file.open(path.c_str()));
        file.readFrom(bytes.data(), int64_t(bytes.size()));
        EXPECT_TRUE(file.selectImage(0));
        disk = std::make_unique<d88fs::Disk>(file, bytes.data(), int64_t(bytes.size()));
        reopen();
    }

    // The format's empty disk.
    explicit Writable(const Geometry& g) : Writable(blankImage(g).bytes())
    {
        std::string problem;
        EXPECT_TRUE(d88fs::kindNamed("hubasic")->format(*disk, shapeOf(g), "", problem)) << problem;
        reopen();
    }

    void reopen()
    {
        fs = d88fs::openHuBasic(*disk);
        ASSERT_TRUE(fs);
        sectorsPerTrack = disk->sectorsOf(0, 1, 1);
    }

    d88fs::SectorId idOf(int logical) const
    {
        const int slot = logical / sectorsPerTrack;
        return {slot / 2, slot % 2, logical % sectorsPerTrack + 1, 1};
    }

    Bytes sector(int logical) const
    {
        Bytes out(256);
        disk->read(idOf(logical), out.data());
        return out;
    }

    // Where in the file the data of logical sector `logical` lies; -1 where no record holds it.
    int64_t offsetOf(int logical) const
    {
        const d88fs::SectorId id = idOf(logical);
        for (const d88::Record& r : disk->track(id.c, id.h))
            if (r.r == id.r && r.n == 1)
                return r.dataOffset;
        return -1;
    }

    bool put(const std::string& name, const Bytes& data, const d88fs::PutOptions& options = {},
             std::vector<std::string>* notes = nullptr, const std::string& dirPath = "")
    {
        std::vector<std::string> scratch;
        std::string problem;
        const bool ok =
            fs->put(*disk, dirPath, name, data, options, notes ? *notes : scratch, problem);
        EXPECT_TRUE(ok) << name << ": " << problem;
        reopen();
        return ok;
    }

    // What a refused put says; the disk is to be as it was.
    std::string refusal(const std::string& name, const Bytes& data,
                        const d88fs::PutOptions& options = {}, const std::string& dirPath = "")
    {
        const Bytes before = bytes;
        std::vector<std::string> notes;
        std::string problem;
        EXPECT_FALSE(fs->put(*disk, dirPath, name, data, options, notes, problem)) << name;
        EXPECT_FALSE(problem.empty());
        EXPECT_TRUE(bytes == before) << name << ": the disk changed";
        return problem;
    }
};

std::vector<Entry> listOf(const d88fs::FileSystem& fs, const std::string& path = "")
{
    std::vector<Entry> entries;
    std::string problem;
    EXPECT_TRUE(fs.list(path, entries, problem)) << problem;
    return entries;
}

// The live entry of that name, copied: the list it came from may go.
std::optional<Entry> named(const std::vector<Entry>& entries, const std::string& name)
{
    for (const Entry& e : entries)
        if (!e.deleted && e.name == name)
            return e;
    return std::nullopt;
}

std::string problemsOf(const std::vector<Finding>& findings)
{
    std::string out;
    for (const Finding& f : findings)
        out += f.subject + ": " + f.problem + "\n";
    return out;
}

// Text lines ending in CR, `n` bytes in all with the end mark last.
Bytes text(size_t n)
{
    Bytes b;
    static const char line[] = "10 PRINT\"HELLO\"\r";
    while (b.size() + 1 < n)
        b.push_back(uint8_t(line[b.size() % (sizeof line - 1)]));
    if (n > 0)
        b.push_back(0x1A);
    return b;
}

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7 + i / 251);
    return b;
}

// The offsets of the bytes of the file that differ from `before` outside the data of the logical
// sectors `allowed`: nothing else is a write's to change.
std::vector<int64_t> changedOutside(const Writable& w, const Bytes& before,
                                    const std::set<int>& allowed)
{
    std::vector<bool> mayChange(w.bytes.size(), false);
    for (const int logical : allowed) {
        const int64_t at = w.offsetOf(logical);
        EXPECT_GE(at, 0) << logical;
        for (int64_t i = at; at >= 0 && i < at + 256; ++i)
            mayChange[size_t(i)] = true;
    }
    std::vector<int64_t> outside;
    EXPECT_EQ(before.size(), w.bytes.size());
    for (size_t i = 0; i < before.size() && i < w.bytes.size(); ++i)
        if (before[i] != w.bytes[i] && !mayChange[i])
            outside.push_back(int64_t(i));
    return outside;
}

// The FAT's and the directory's logical sectors, and those of the files named.
std::set<int> tablesAnd(const Writable& w, const Geometry& g,
                        const std::vector<std::string>& files = {})
{
    std::set<int> sectors;
    for (int s = 0; s < g.fatSectors; ++s)
        sectors.insert(g.fatFirst + s);
    for (int s = 0; s < 16; ++s)
        sectors.insert(g.directoryFirst + s);
    const std::vector<Entry> entries = listOf(*w.fs);
    for (const std::string& name : files) {
        const std::optional<Entry> e = named(entries, name);
        EXPECT_TRUE(e) << name;
        if (!e)
            continue;
        std::vector<Finding> findings;
        for (const d88fs::SectorId& id : w.fs->chainOf(*e, findings).sectors)
            sectors.insert((id.c * 2 + id.h) * g.sectors + id.r - 1);
    }
    return sectors;
}

// Seconds since 1970 of a date as entries give it, "YYYY-MM-DD HH:MM", in UTC.
int64_t timeOf(const std::string& date)
{
    std::tm parts{};
    EXPECT_EQ(std::sscanf(date.c_str(), "%d-%d-%d %d:%d", &parts.tm_year, &parts.tm_mon,
                          &parts.tm_mday, &parts.tm_hour, &parts.tm_min),
              5)
        << date;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return int64_t(timegm(&parts));
}

std::string realDisk(const char* name)
{
    const std::string path = std::string(REALDISKS_DIR) + "/" + name;
    return std::filesystem::exists(path) ? path : "";
}

Bytes fileBytes(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_TRUE(f) << path;
    Bytes b;
    if (!f)
        return b;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        b.push_back(uint8_t(c));
    std::fclose(f);
    return b;
}

class HuBasicWrite : public ::testing::TestWithParam<Geometry> {};

INSTANTIATE_TEST_SUITE_P(Geometries, HuBasicWrite, ::testing::ValuesIn(geometries),
                         [](const ::testing::TestParamInfo<Geometry>& param) {
                             return std::string(param.param.format);
                         });

} // namespace

// The format writes what the builder lays out as the empty disk, sector for sector, and it reads
// as an empty Hu-BASIC disk.
TEST_P(HuBasicWrite, FormatsTheEmptyDisk)
{
    const Geometry& g = GetParam();
    Writable w(g);
    EXPECT_EQ(w.fs->score(), 100) << w.fs->evidence();
    EXPECT_EQ(std::string(d88fs::detect(*w.disk).front()->name()), "hubasic");
    EXPECT_TRUE(d88fs::checkAll(*w.disk, *w.fs).empty())
        << problemsOf(d88fs::checkAll(*w.disk, *w.fs));
    EXPECT_TRUE(listOf(*w.fs).empty());
    EXPECT_EQ(w.fs->space().freeUnits, g.clusters - g.reserved);

    Writable built(HuBasicDisk(g.builder).image().bytes());
    for (int logical = 0; logical < g.cylinders * 2 * g.sectors; ++logical)
        ASSERT_EQ(w.sector(logical), built.sector(logical)) << "logical sector " << logical;
}

TEST(HuBasicFormat, RefusesOtherShapes)
{
    Writable w(geometries[0]);
    const Bytes before = w.bytes;
    for (const char* name : {"2dd8", "2dd9", "2hd", "2hd15", "2hd18", "2hd26"}) {
        SCOPED_TRACE(name);
        d88fs::Shape shape = shapeOf(geometries[0]);
        shape.name = name;
        if (std::string(name) == "2hd26") {
            shape = shapeOf(geometries[2]);
            shape.name = name;
            shape.fmTrack0N = 0; // cylinder 0 head 0 in FM
        }
        std::string problem;
        EXPECT_FALSE(d88fs::formatHuBasic(*w.disk, shape, "", problem));
        EXPECT_NE(problem.find(name), std::string::npos) << problem;
    }
    d88fs::Shape wrong = shapeOf(geometries[0]);
    wrong.cylinders = 80; // a 2D disk is 40 cylinders
    std::string problem;
    EXPECT_FALSE(d88fs::formatHuBasic(*w.disk, wrong, "", problem));
    EXPECT_TRUE(w.bytes == before);
    // Hu-BASIC keeps no volume label: the label names the image alone, and the disk is the same.
    EXPECT_TRUE(d88fs::formatHuBasic(*w.disk, shapeOf(geometries[0]), "LABEL", problem)) << problem;
    EXPECT_TRUE(w.bytes == before);
}

// HuBASIC_Format_2D holds two files put on an empty disk: putting them, with their types and
// times, onto the format's empty disk gives that disk again, every sector of it but the slack
// after the BASIC program's last byte (what the machine's memory held there).
TEST(HuBasicFormat, ReproducesTheHuBasicFormatDisk)
{
    const std::string path = realDisk("HuBASIC_Format_2D.d88");
    if (path.empty())
        GTEST_SKIP() << "no real disks at " << REALDISKS_DIR;
    const Geometry& g = geometries[0];
    Writable real(fileBytes(path));
    const std::vector<Entry> files = listOf(*real.fs);
    ASSERT_EQ(files.size(), 2u);

    Writable w(g);
    const Bytes empty = w.bytes;
    for (const Entry& e : files) {
        d88fs::PutOptions options;
        options.type = e.type;
        options.time = timeOf(e.date);
        w.put(e.name, d88fs::readFile(*real.disk, *real.fs, e).bytes, options);
    }
    EXPECT_TRUE(d88fs::checkAll(*w.disk, *w.fs).empty());
    const int basLast = 2 * 16 + 5;
    for (int logical = 0; logical < g.cylinders * 2 * g.sectors; ++logical) {
        SCOPED_TRACE(logical);
        const Bytes ours = w.sector(logical), theirs = real.sector(logical);
        if (logical == basLast)
            EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + 1346 - 5 * 256, theirs.begin()));
        else
            EXPECT_EQ(ours, theirs);
    }

    // The two removed, its FAT is the empty disk's, and its directory too but for the two
    // entries, now marked deleted.
    std::string problem;
    for (const Entry& e : files) {
        ASSERT_TRUE(real.fs->remove(*real.disk, *named(listOf(*real.fs), e.name), problem))
            << problem;
        real.reopen();
    }
    Writable blank(empty);
    EXPECT_EQ(real.sector(g.fatFirst), blank.sector(g.fatFirst));
    for (int s = 0; s < 16; ++s) {
        Bytes expected = blank.sector(g.directoryFirst + s);
        if (s == 0)
            for (size_t i = 0; i < files.size(); ++i) {
                std::copy(files[i].raw.begin(), files[i].raw.end(),
                          expected.begin() + long(i * 32));
                expected[i * 32] = 0x00;
            }
        EXPECT_EQ(real.sector(g.directoryFirst + s), expected) << "directory sector " << s;
    }
    EXPECT_TRUE(d88fs::checkAll(*real.disk, *real.fs).empty());
}

// SOS_TEST's twelve programs, put in order with their addresses and times, give its FAT and
// directory byte for byte, and its files' sectors. (Its writer cleared each cluster whole; a put
// writes the file's sectors only, and the rest of the cluster keeps the format's 0xE5.)
TEST(HuBasicFormat, ReproducesTheSosTestTables)
{
    const std::string path = realDisk("SOS_TEST.d88");
    if (path.empty())
        GTEST_SKIP() << "no real disks at " << REALDISKS_DIR;
    const Geometry& g = geometries[0];
    Writable real(fileBytes(path));
    const std::vector<Entry> files = listOf(*real.fs);
    ASSERT_EQ(files.size(), 12u);
    Writable w(g);
    for (const Entry& e : files) {
        d88fs::PutOptions options;
        options.type = e.type;
        options.load = e.load;
        options.exec = e.exec;
        options.time = timeOf(e.date);
        w.put(e.name, d88fs::readFile(*real.disk, *real.fs, e).bytes, options);
    }
    EXPECT_EQ(w.sector(g.fatFirst), real.sector(g.fatFirst));
    for (int s = 0; s < 16; ++s)
        EXPECT_EQ(w.sector(g.directoryFirst + s), real.sector(g.directoryFirst + s)) << s;
    for (const Entry& e : files)
        for (const int logical : tablesAnd(w, g, {e.name}))
            EXPECT_EQ(w.sector(logical), real.sector(logical)) << e.name << " " << logical;
}

// Files of every size up to the whole free space go in lowest cluster first, read back byte for
// byte, change nothing but their sectors and the tables, and leave the disk clean; the full disk
// refuses, and what a removal frees is taken again first.
TEST_P(HuBasicWrite, PutsFilesUpToTheWholeDisk)
{
    const Geometry& g = GetParam();
    Writable w(g);
    struct File {
        std::string name;
        Bytes data;
        std::string type;
        int first;
    };
    std::vector<File> files = {
        {"empty", {}, "binary", g.reserved},
        {"one.bin", {0x42}, "binary", g.reserved + 1},
        {"Cluster+1.dat", pattern(4097, 3), "binary", g.reserved + 2},
        {"PROG.BAS", pattern(300, 9), "basic", g.reserved + 4},
        {"readme.txt", text(700), "ascii", g.reserved + 5},
    };
    const int64_t left = int64_t(g.clusters - g.reserved - 6) * 4096;
    files.push_back({"all", text(size_t(left)), "ascii", g.reserved + 6});
    std::vector<std::string> names;
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        const Bytes before = w.bytes;
        d88fs::PutOptions options;
        options.type = f.type == "basic" ? "basic" : "";
        std::vector<std::string> notes;
        ASSERT_TRUE(w.put(f.name, f.data, options, &notes));
        if (f.type != "basic") {
            ASSERT_EQ(notes.size(), f.type == "binary" ? 2u : 1u);
            EXPECT_EQ(notes[0], f.type + ", from its bytes");
        }
        names.push_back(f.name);
        EXPECT_EQ(changedOutside(w, before, tablesAnd(w, g, {f.name})), std::vector<int64_t>{});
        const std::vector<Finding> findings = d88fs::checkAll(*w.disk, *w.fs);
        EXPECT_TRUE(findings.empty()) << problemsOf(findings);
        const std::vector<Entry> entries = listOf(*w.fs);
        for (const File& back : files) {
            const std::optional<Entry> e = named(entries, back.name);
            if (!e)
                continue;
            EXPECT_EQ(e->type, back.type);
            EXPECT_EQ(e->first, back.first);
            const d88fs::FileData data = d88fs::readFile(*w.disk, *w.fs, *e);
            EXPECT_TRUE(data.findings.empty()) << problemsOf(data.findings);
            EXPECT_TRUE(data.bytes == back.data) << back.name;
        }
    }
    EXPECT_EQ(w.fs->space().freeUnits, 0);
    EXPECT_NE(w.refusal("more", {1}).find("the disk is full"), std::string::npos);

    // The 4097 bytes' two clusters are freed and taken again by the next file of two.
    const Entry gone = *named(listOf(*w.fs), "Cluster+1.dat");
    const Bytes before = w.bytes;
    std::string problem;
    ASSERT_TRUE(w.fs->remove(*w.disk, gone, problem)) << problem;
    w.reopen();
    EXPECT_EQ(changedOutside(w, before, tablesAnd(w, g)), std::vector<int64_t>{});
    EXPECT_EQ(w.fs->space().freeUnits, 2);
    EXPECT_TRUE(d88fs::checkAll(*w.disk, *w.fs).empty());
    ASSERT_TRUE(w.put("again.bin", pattern(5000, 4)));
    const std::optional<Entry> again = named(listOf(*w.fs), "again.bin");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first, gone.first);
    EXPECT_EQ(again->index, gone.index);
    EXPECT_TRUE(d88fs::readFile(*w.disk, *w.fs, *again).bytes == pattern(5000, 4));
    EXPECT_TRUE(d88fs::checkAll(*w.disk, *w.fs).empty());
}

// The tables a series of puts leaves are the builder's for the same files, byte for byte: the
// chain of a file past cluster 127 takes its upper bits 128 bytes on, and the FAT's second
// sector on 2DD and 2HD.
TEST_P(HuBasicWrite, TablesMatchTheBuilders)
{
    const Geometry& g = GetParam();
    HuBasicDisk built(g.builder);
    Writable w(g);
    const size_t bigBytes = size_t(g.clusters - g.reserved - 4) * 4096 - 100;
    const std::vector<HuFile> files = [&] {
        std::vector<HuFile> list(4);
        list[0].name = "A", list[0].ext = "bin", list[0].mode = 0x01, list[0].data = pattern(10, 1);
        list[1].name = "Basic", list[1].mode = 0x02, list[1].data = pattern(5000, 2);
        list[2].name = "nothing", list[2].ext = "x", list[2].mode = 0x01;
        list[3].name = "BIG TEXT", list[3].ext = "TXT", list[3].mode = 0x04;
        list[3].data = text(bigBytes);
        return list;
    }();
    for (const HuFile& f : files) {
        built.add(f);
        d88fs::PutOptions options;
        options.type = f.mode == 0x01 ? "binary" : f.mode == 0x02 ? "basic" : "ascii";
        w.put(f.ext.empty() ? f.name : f.name + "." + f.ext, f.data, options);
    }
    Writable theirs(built.image().bytes());
    for (int s = 0; s < g.fatSectors; ++s)
        EXPECT_EQ(w.sector(g.fatFirst + s), theirs.sector(g.fatFirst + s)) << "FAT sector " << s;
    for (int s = 0; s < 16; ++s)
        EXPECT_EQ(w.sector(g.directoryFirst + s), theirs.sector(g.directoryFirst + s))
            << "directory sector " << s;
    EXPECT_TRUE(d88fs::checkAll(*w.disk, *w.fs).empty());
}

// The directory holds 128 entries: the 129th file is refused, on a disk with room for it.
TEST(HuBasicWriteLimits, FullDirectoryRefuses)
{
    const Geometry& g = geometries[2];
    Writable w(g);
    for (int i = 0; i < 128; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "F%03d", i);
        ASSERT_TRUE(w.put(name, {uint8_t(i)}));
    }
    EXPECT_NE(w.refusal("F128", {1}).find("directory is full"), std::string::npos);
    EXPECT_GT(w.fs->space().freeUnits, 0);
    EXPECT_EQ(listOf(*w.fs).size(), 128u);
    EXPECT_TRUE(d88fs::checkAll(*w.disk, *w.fs).empty());
}

TEST(HuBasicWriteLimits, RefusesWhatTheEntryCannotHold)
{
    Writable w(geometries[0]);
    w.put("Test.bin", {1, 2, 3});
    struct Case {
        const char* name;
        Bytes data;
        const char* type;
        int64_t load, exec;
        const char* problem;
    };
    const std::vector<Case> cases = {
        {"FOURTEENCHARSX", {1}, "", -1, -1, "longer than Hu-BASIC's 13"},
        {"THIRTEENCHARS.LONG", {1}, "", -1, -1, "extension is longer"},
        {"", {1}, "", -1, -1, "a name is needed"},
        {".bas", {1}, "", -1, -1, "a name is needed"},
        {"caf\xC3\xA9", {1}, "", -1, -1, "the character"},
        {"bell%07", {1}, "", -1, -1, "cannot be in a Hu-BASIC name"},
        {" lead", {1}, "", -1, -1, "space"},
        {"trail .bin", {1}, "", -1, -1, "space"},
        {"TEST.BIN", {1}, "", -1, -1, "exists"},
        {"test.bin", {1}, "", -1, -1, "exists"},
        {"new", {1}, "text", -1, -1, "no hubasic type text"},
        {"big", Bytes(65536, 0), "binary", -1, -1, "at most 65535"},
        {"big", Bytes(65536, 0), "", -1, -1, "at most 65535"},
        {"after", {'A', 0x1A, 'B'}, "ascii", -1, -1, "1 bytes follow it"},
        {"high", {1}, "", 0x10000, -1, "0 to 0xFFFF"},
        {"low", {1}, "", -1, -2, "0 to 0xFFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d88fs::PutOptions options;
        options.type = c.type;
        options.load = c.load;
        options.exec = c.exec;
        const std::string problem = w.refusal(c.name, c.data, options);
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    EXPECT_NE(w.refusal("x", {1}, {}, "NODIR").find("no such directory"), std::string::npos);
    EXPECT_NE(w.refusal("x", {1}, {}, "Test.bin").find("not a directory"), std::string::npos);
}

// What a put takes by default, and what it tells.
TEST(HuBasicWriteFields, TypeAddressesAndDateFromOptions)
{
    struct Case {
        const char* what;
        Bytes data;
        const char* type;
        int64_t load, exec, time;
        uint8_t mode;
        uint16_t size, storedLoad, storedExec;
        std::vector<uint8_t> date;
        Bytes readBack;
        std::vector<std::string> notes;
    };
    const Bytes program = {0xCD, 0x03, 0x00};
    const std::vector<Case> cases = {
        {"binary by default",
         program,
         "",
         -1,
         -1,
         -1,
         0x01,
         3,
         0,
         0,
         {0, 0, 0, 0, 0},
         program,
         {"binary, from its bytes", "load and exec addresses 0x0000, none given"}},
        {"text ending in its mark",
         {'A', '\r', 0x1A},
         "",
         -1,
         -1,
         -1,
         0x04,
         0,
         0,
         0,
         {0, 0, 0, 0, 0},
         {'A', '\r', 0x1A},
         {"ascii, from its bytes"}},
        {"ascii gains its mark",
         {'A', '\r'},
         "ascii",
         -1,
         -1,
         -1,
         0x04,
         0,
         0,
         0,
         {0, 0, 0, 0, 0},
         {'A', '\r', 0x1A},
         {"ascii: its end mark 0x1A added"}},
        {"an empty ascii file is its mark",
         {},
         "ascii",
         -1,
         -1,
         -1,
         0x04,
         0,
         0,
         0,
         {0, 0, 0, 0, 0},
         {0x1A},
         {"ascii: its end mark 0x1A added"}},
        {"a mark with a NUL before it is binary",
         {0, 0x1A},
         "",
         -1,
         -1,
         -1,
         0x01,
         2,
         0,
         0,
         {0, 0, 0, 0, 0},
         {0, 0x1A},
         {"binary, from its bytes", "load and exec addresses 0x0000, none given"}},
        {"exec from load",
         program,
         "binary",
         0x3000,
         -1,
         -1,
         0x01,
         3,
         0x3000,
         0x3000,
         {0, 0, 0, 0, 0},
         program,
         {"exec address 0x3000, its load address"}},
        {"both given",
         program,
         "binary",
         0x3000,
         0x3003,
         -1,
         0x01,
         3,
         0x3000,
         0x3003,
         {0, 0, 0, 0, 0},
         program,
         {}},
        // 2024-05-06 07:08:09 UTC, a Monday.
        {"basic, dated",
         program,
         "basic",
         -1,
         -1,
         1714979289,
         0x02,
         3,
         0,
         0,
         {0x24, 0x51, 0x06, 0x07, 0x08},
         program,
         {}},
        // 1999-12-31 23:59 UTC, a Friday: December is 0xC in the nibble.
        {"December",
         program,
         "basic",
         -1,
         -1,
         946684740,
         0x02,
         3,
         0,
         0,
         {0x99, 0xC5, 0x31, 0x23, 0x59},
         program,
         {}},
        {"before 1980",
         program,
         "basic",
         -1,
         -1,
         315532799,
         0x02,
         3,
         0,
         0,
         {0, 0, 0, 0, 0},
         program,
         {"no date: the two-digit year holds 1980 to 2079 only"}},
        {"from 2080",
         program,
         "basic",
         -1,
         -1,
         3471292800,
         0x02,
         3,
         0,
         0,
         {0, 0, 0, 0, 0},
         program,
         {"no date: the two-digit year holds 1980 to 2079 only"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Writable w(geometries[0]);
        d88fs::PutOptions options;
        options.type = c.type;
        options.load = c.load;
        options.exec = c.exec;
        options.time = c.time;
        std::vector<std::string> notes;
        ASSERT_TRUE(w.put("F.x", c.data, options, &notes));
        EXPECT_EQ(notes, c.notes);
        const Bytes directory = w.sector(16);
        const Bytes e(directory.begin(), directory.begin() + 32);
        EXPECT_EQ(e[0], c.mode);
        EXPECT_EQ(e[0x11], 0x20);
        EXPECT_EQ(e[0x12] | e[0x13] << 8, c.size);
        EXPECT_EQ(e[0x14] | e[0x15] << 8, c.storedLoad);
        EXPECT_EQ(e[0x16] | e[0x17] << 8, c.storedExec);
        EXPECT_EQ(Bytes(e.begin() + 0x18, e.begin() + 0x1D), c.date);
        EXPECT_EQ(e[0x1D], 0);
        EXPECT_EQ(directory[32], 0xFF); // the end mark follows
        const std::optional<Entry> entry = named(listOf(*w.fs), "F.x");
        ASSERT_TRUE(entry);
        EXPECT_TRUE(d88fs::readFile(*w.disk, *w.fs, *entry).bytes == c.readBack);
        EXPECT_TRUE(d88fs::checkAll(*w.disk, *w.fs).empty());
    }
}

TEST(HuBasicWriteFields, DateReadsBackAsPut)
{
    Writable w(geometries[0]);
    d88fs::PutOptions options;
    options.time = 1714979289;
    w.put("dated", {1}, options);
    EXPECT_EQ(named(listOf(*w.fs), "dated")->date, "2024-05-06 07:08");
}

// A rename changes the name fields of its entry and nothing else; it refuses what put refuses.
TEST(HuBasicRename, ChangesTheNameAlone)
{
    const Geometry& g = geometries[0];
    Writable w(g);
    d88fs::PutOptions options;
    options.load = 0x3000;
    options.time = 1714979289;
    w.put("first.bin", pattern(5000, 1), options);
    w.put("Other", {1});
    const Bytes before = w.bytes;
    const Entry first = *named(listOf(*w.fs), "first.bin");
    std::string problem;
    for (const char* refused : {"OTHER", "other.", "much.too.long.name", "x.four"}) {
        EXPECT_FALSE(w.fs->rename(*w.disk, first, refused, problem)) << refused;
        EXPECT_FALSE(problem.empty());
    }
    EXPECT_TRUE(w.bytes == before);
    ASSERT_TRUE(w.fs->rename(*w.disk, first, "FIRST.BIN", problem)) << problem; // its own name
    w.reopen();
    ASSERT_TRUE(w.fs->rename(*w.disk, *named(listOf(*w.fs), "FIRST.BIN"), "Renamed.dat", problem))
        << problem;
    w.reopen();
    EXPECT_EQ(changedOutside(w, before, {g.directoryFirst}), std::vector<int64_t>{});
    const std::optional<Entry> renamed = named(listOf(*w.fs), "Renamed.dat");
    ASSERT_TRUE(renamed);
    Bytes expected = first.raw;
    std::memcpy(expected.data() + 1, "Renamed      dat", 16);
    EXPECT_EQ(renamed->raw, expected);
    EXPECT_TRUE(d88fs::readFile(*w.disk, *w.fs, *renamed).bytes == pattern(5000, 1));
    EXPECT_TRUE(d88fs::checkAll(*w.disk, *w.fs).empty());
}

// Files go into a subdirectory's own entries; the directory is removed only when empty.
TEST(HuBasicRemove, SubdirectoriesOnlyWhenEmpty)
{
    HuBasicDisk built;
    const int sub = built.addDirectory("SUB");
    Writable w(built.image().bytes());
    ASSERT_TRUE(w.put("inner.bin", pattern(300, 5), {}, nullptr, "SUB"));
    const std::vector<Entry> inside = listOf(*w.fs, "SUB");
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].first, sub + 1);
    EXPECT_EQ(w.sector(sub * 16)[0], 0x01); // the entry is in the directory's cluster
    EXPECT_TRUE(d88fs::readFile(*w.disk, *w.fs, inside[0]).bytes == pattern(300, 5));
    EXPECT_TRUE(d88fs::checkAll(*w.disk, *w.fs).empty());
    EXPECT_NE(w.refusal("INNER.BIN", {1}, {}, "SUB").find("exists"), std::string::npos);

    std::string problem;
    const Entry dir = *named(listOf(*w.fs), "SUB");
    EXPECT_FALSE(w.fs->remove(*w.disk, dir, problem));
    EXPECT_NE(problem.find("not empty"), std::string::npos) << problem;
    ASSERT_TRUE(w.fs->remove(*w.disk, inside[0], problem)) << problem;
    w.reopen();
    // Its first entry deleted, the cluster is still the directory's.
    EXPECT_TRUE(named(listOf(*w.fs), "SUB")->directory);
    EXPECT_TRUE(d88fs::checkAll(*w.disk, *w.fs).empty())
        << problemsOf(d88fs::checkAll(*w.disk, *w.fs));
    ASSERT_TRUE(w.fs->remove(*w.disk, *named(listOf(*w.fs), "SUB"), problem)) << problem;
    w.reopen();
    EXPECT_EQ(w.fs->space().freeUnits, 78);
    EXPECT_TRUE(d88fs::checkAll(*w.disk, *w.fs).empty());
    // A removed entry is marked 0x00 and is removed no more.
    EXPECT_EQ(w.sector(16)[0], 0x00);
    EXPECT_FALSE(w.fs->remove(*w.disk, dir, problem));
}

// A put onto an interleaved disk writes each sector by its ID: the records' order and headers
// stay as they were, and the file reads back.
TEST(HuBasicWriteDisk, InterleavedTracksStayInterleaved)
{
    HuBasicDisk built;
    built.interleaved = true;
    HuFile old;
    old.name = "old";
    old.data = pattern(5000, 7);
    built.add(old);
    Writable w(built.image().bytes());
    const Bytes before = w.bytes;
    ASSERT_TRUE(w.put("new.bin", pattern(9000, 8)));
    EXPECT_EQ(changedOutside(w, before, tablesAnd(w, geometries[0], {"new.bin"})),
              std::vector<int64_t>{});
    const std::vector<Entry> entries = listOf(*w.fs);
    EXPECT_TRUE(d88fs::readFile(*w.disk, *w.fs, *named(entries, "new.bin")).bytes ==
                pattern(9000, 8));
    EXPECT_TRUE(d88fs::readFile(*w.disk, *w.fs, *named(entries, "old")).bytes == pattern(5000, 7));
    EXPECT_TRUE(d88fs::checkAll(*w.disk, *w.fs).empty());
}

// A sector of the clusters a file would take that the disk lacks: refused before anything is
// written.
TEST(HuBasicWriteDisk, MissingSectorRefusesBeforeWriting)
{
    HuBasicDisk built;
    built.missing.insert(3 * 16 + 1);
    Writable w(built.image().bytes());
    EXPECT_TRUE(d88fs::checkAll(*w.disk, *w.fs).empty());
    EXPECT_NE(w.refusal("a", pattern(5000, 1)).find("C1 H1 R2 N1 not found"), std::string::npos);
    ASSERT_TRUE(w.put("fits", pattern(4096, 1))); // cluster 2 alone
    EXPECT_TRUE(d88fs::checkAll(*w.disk, *w.fs).empty());
}
