// Writing CP/M 2.2 on the X1's and the PC-8801's 2D disks: formatted, filled, emptied and filled
// again as the BDOS does it, every other byte of the D88 file kept, and the result read back by us
// and by cpmtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "builder/cpm_disk.h"
#include "builder/image_builder.h"
#include "d88/d88file.h"
#include "fs/filesystem.h"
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

struct Machine {
    const char* kind;
    CpmMachine builder;
    int entries;    // directory slots
    int firstBlock; // the first block after the directory
    int dirSectors; // C2 H0 R1 on
    int freeBlocks; // on an empty disk
};
const Machine machines[] = {
    {"cpm-x1", CpmMachine::x1, 64, 1, 8, 151},
    {"cpm-pc88", CpmMachine::pc88, 128, 2, 16, 150},
};

const d88fs::Shape shape2d{"2d", 40, 2, 16, 1, -1};

Bytes pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    std::mt19937 random(seed);
    for (uint8_t& x : b)
        x = uint8_t(random());
    return b;
}

std::string allOf(const std::vector<Finding>& findings)
{
    std::string out;
    for (const Finding& f : findings)
        out += f.subject + ": " + f.problem + "\n";
    return out;
}

// A 2D disk of 40 x 2 x 16 x 256, every byte `fill`; with `interleaved`, the tracks from C2 on
// stored as the real X1 disk stores them.
Image blank(bool interleaved, uint8_t fill = 0xE5)
{
    static const int order[16] = {1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3, 16, 13, 10, 7, 4};
    Image image;
    for (int slot = 0; slot < 80; ++slot)
        for (int i = 0; i < 16; ++i)
            image.tracks[slot].push_back(d88build::filledSector(
                slot / 2, slot % 2, interleaved && slot >= 4 ? order[i] : i + 1, 1, 256, fill));
    return image;
}

// A D88 file held in memory and written there, opened again after each write as d88fs does.
class Held {
public:
    explicit Held(Bytes image) : bytes(std::move(image)), path(dir / "disk.d88") { reopen(); }
    explicit Held(const Image& image) : Held(image.bytes()) {}

    void reopen()
    {
        disk_.reset();
        file = std::make_unique<d88::D88File>();
        ASSERT_TRUE(d88build::writeFile(path, bytes));
        ASSERT_TRUE(file->open(path.c_str()));
        file->readFrom(bytes.data(), int64_t(bytes.size()));
        ASSERT_TRUE(file->selectImage(0));
        disk_ = std::make_unique<d88fs::Disk>(*file, bytes.data(), int64_t(bytes.size()));
    }
    d88fs::Disk& disk() { return *disk_; }
    std::unique_ptr<d88fs::FileSystem> as(const char* kind) const
    {
        return d88fs::kindNamed(kind)->open(*disk_);
    }
    // The file as it now stands, for the tools that read it from a path.
    void save() const { EXPECT_TRUE(d88build::writeFile(path, bytes)); }

    TempDir dir;
    Bytes bytes;
    std::string path;

private:
    std::unique_ptr<d88::D88File> file;
    std::unique_ptr<d88fs::Disk> disk_;
};

std::vector<Entry> listed(const d88fs::FileSystem& fs)
{
    std::vector<Entry> entries;
    std::string problem;
    EXPECT_TRUE(fs.list("", entries, problem)) << problem;
    return entries;
}

const Entry* find(const std::vector<Entry>& entries, const std::string& name)
{
    for (const Entry& e : entries)
        if (e.name == name && !e.deleted)
            return &e;
    return nullptr;
}

// Puts a file; the problem where it is refused, "" where written.
std::string put(Held& held, const char* kind, const std::string& name, const Bytes& bytes,
                std::vector<std::string>* notes = nullptr, d88fs::PutOptions options = {})
{
    auto fs = held.as(kind);
    if (!fs)
        return "not opened";
    std::vector<std::string> ignored;
    std::string problem;
    const bool ok =
        fs->put(held.disk(), "", name, bytes, options, notes ? *notes : ignored, problem);
    EXPECT_EQ(ok, problem.empty()) << problem;
    held.reopen();
    return ok ? "" : problem;
}

std::string removed(Held& held, const char* kind, const std::string& name)
{
    auto fs = held.as(kind);
    const std::vector<Entry> entries = listed(*fs);
    const Entry* e = find(entries, name);
    if (!e)
        return "no " + name;
    std::string problem;
    const bool ok = fs->remove(held.disk(), *e, problem);
    EXPECT_EQ(ok, problem.empty());
    held.reopen();
    return ok ? "" : problem;
}

std::string renamed(Held& held, const char* kind, const std::string& from, const std::string& to)
{
    auto fs = held.as(kind);
    const std::vector<Entry> entries = listed(*fs);
    const Entry* e = find(entries, from);
    if (!e)
        return "no " + from;
    std::string problem;
    const bool ok = fs->rename(held.disk(), *e, to, problem);
    EXPECT_EQ(ok, problem.empty());
    held.reopen();
    return ok ? "" : problem;
}

// Where a byte of a D88 file lies: in the data of sector (c, h, r) at `at`, or outside every
// record's data (c = -1). Read with the test's own offsets: the track table at 0x20, each record a
// 16-byte header (C, H, R, N, count at 4, data size at 14) and its data.
struct Place {
    int c = -1, h = 0, r = 0;
    size_t at = 0;
};

class D88Map {
public:
    explicit D88Map(const Bytes& b)
    {
        const auto le16 = [&](size_t at) { return size_t(b[at] | b[at + 1] << 8); };
        for (size_t slot = 0; slot < 164; ++slot) {
            const size_t table = 0x20 + slot * 4;
            size_t at = size_t(b[table]) | size_t(b[table + 1]) << 8 | size_t(b[table + 2]) << 16 |
                        size_t(b[table + 3]) << 24;
            if (at == 0)
                continue;
            const size_t count = le16(at + 4);
            for (size_t i = 0; i < count && at + 16 <= b.size(); ++i) {
                const size_t size = le16(at + 14);
                records[at + 16] = {b[at], b[at + 1], b[at + 2], size};
                at += 16 + size;
            }
        }
    }
    Place placeOf(size_t offset) const
    {
        auto it = records.upper_bound(offset);
        if (it == records.begin())
            return {};
        --it;
        if (offset >= it->first + it->second.size)
            return {};
        return {it->second.c, it->second.h, it->second.r, offset - it->first};
    }
    // The data of sector (c, h, r) in `b`, the bytes this map was made of.
    Bytes data(const Bytes& b, int c, int h, int r) const
    {
        for (const auto& [at, rec] : records)
            if (rec.c == c && rec.h == h && rec.r == r)
                return Bytes(b.begin() + long(at), b.begin() + long(at + rec.size));
        return {};
    }

private:
    struct Rec {
        int c, h, r;
        size_t size;
    };
    std::map<size_t, Rec> records; // data offset -> its record
};

// The first byte that changed between `before` and `after` where `mayChange` does not allow it,
// in words; "" for none.
std::string strayChange(const Bytes& before, const Bytes& after,
                        const std::function<bool(const Place&)>& mayChange)
{
    if (before.size() != after.size())
        return "the file's size changed";
    const D88Map map(before);
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i])
            continue;
        const Place p = map.placeOf(i);
        if (p.c < 0 || !mayChange(p))
            return "byte " + std::to_string(i) +
                   (p.c < 0 ? " outside the records' data"
                            : " of C" + std::to_string(p.c) + " H" + std::to_string(p.h) + " R" +
                                  std::to_string(p.r) + " +" + std::to_string(p.at));
    }
    return "";
}

// The logical sector of `p` from C2 H0 R1 on: block b holds sectors 8b to 8b + 7.
int logicalOf(const Place& p)
{
    return (p.c * 2 + p.h - 4) * 16 + (p.r - 1);
}

// Whether `p` lies in the directory or in blocks [from, to).
std::function<bool(const Place&)> inDirectoryOrBlocks(const Machine& m, int from, int to)
{
    return [=](const Place& p) {
        const int l = logicalOf(p);
        return (l >= 0 && l < m.dirSectors) || (l >= from * 8 && l < to * 8);
    };
}

// cpmtools on the raw image of `held`, by a diskdefs file of the machine's directory size.
class Cpmtools {
public:
    Cpmtools(const Held& held, const Machine& m)
    {
        held.save();
        const std::string defs = "diskdef d88test\n  seclen 256\n  tracks 80\n  sectrk 16\n"
                                 "  blocksize 2048\n  maxdir " +
                                 std::to_string(m.entries) +
                                 "\n  skew 0\n  boottrk 4\n  os 2.2\nend\n";
        EXPECT_TRUE(d88build::writeFile(dir / "diskdefs", Bytes(defs.begin(), defs.end())));
        const testsupport::Result raw =
            testsupport::run({d88raw, "-o", "disk.raw", held.path}, dir.path());
        EXPECT_EQ(raw.status, 0) << raw.err;
    }
    static std::string tool(const char* name)
    {
        return (std::filesystem::path(cpmcp).parent_path() / name).string();
    }
    testsupport::Result run(const std::string& name, std::vector<std::string> args) const
    {
        std::vector<std::string> argv = {tool(name.c_str()), "-f", "d88test"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, dir.path());
    }
    // `file` ("3:name.typ") as cpmcp gives it.
    std::string get(const std::string& file) const
    {
        const testsupport::Result got = run("cpmcp", {"disk.raw", file, "out"});
        EXPECT_EQ(got.status, 0) << file << ": " << got.err;
        return testsupport::readFile(dir / "out");
    }
    // What fsck.cpm says of the disk, "" where it finds it clean.
    std::string fsck() const
    {
        const testsupport::Result r = run("fsck.cpm", {"-n", "disk.raw"});
        return r.status == 0 ? "" : r.out + r.err;
    }
    // The names cpmls lists, "3:name.typ" for every user.
    std::vector<std::string> names() const
    {
        const testsupport::Result r = run("cpmls", {"disk.raw"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out;
        std::string user = "0";
        size_t at = 0;
        while (at < r.out.size()) {
            const size_t end = std::min(r.out.find('\n', at), r.out.size());
            const std::string line = r.out.substr(at, end - at);
            at = end + 1;
            if (line.empty())
                continue;
            if (line.back() == ':')
                user = line.substr(0, line.size() - 1);
            else
                out.push_back(user + ":" + line);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;
};

class Machines : public ::testing::TestWithParam<Machine> {};

// Format, then files of every size to the last block, each read back whole with nothing else
// changed.
TEST_P(Machines, FillsAFormattedDiskAndReadsEveryFileBack)
{
    const Machine& m = GetParam();
    for (bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved ? "interleaved tracks" : "tracks in R order");
        Held held(blank(interleaved));
        std::string problem;
        ASSERT_TRUE(d88fs::kindNamed(m.kind)->format(held.disk(), shape2d, "", problem)) << problem;
        held.reopen();
        const int f = m.firstBlock;
        struct Step {
            std::string name;
            Bytes bytes;
            int blocks;
        };
        // The last one takes what is left: 151 or 150 blocks less the 1 + 2 + 17 before it.
        std::vector<Step> steps = {
            {"EMPTY.TXT", {}, 0},
            {"ONE", {'x'}, 1},
            {"BLOCK.DAT", pattern(2049, 1), 2},
            {"TWO.COM", pattern(32769, 2), 17},
            {"FILL.BIN", pattern(size_t(m.freeBlocks - 20) * 2048, 3), m.freeBlocks - 20},
        };
        std::map<std::string, Bytes> onDisk;
        int next = f;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            const Bytes before = held.bytes;
            ASSERT_EQ(put(held, m.kind, step.name, step.bytes), "");
            EXPECT_EQ(
                strayChange(before, held.bytes, inDirectoryOrBlocks(m, next, next + step.blocks)),
                "");
            onDisk[step.name] = step.bytes;
            auto fs = held.as(m.kind);
            ASSERT_TRUE(fs);
            const std::vector<Entry> entries = listed(*fs);
            ASSERT_EQ(entries.size(), onDisk.size());
            const Entry* e = find(entries, step.name);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->first, step.blocks == 0 ? -1 : next);
            EXPECT_EQ(e->user, 0);
            EXPECT_EQ(e->attributes, "");
            for (const Entry& each : entries) {
                const d88fs::FileData data = d88fs::readFile(held.disk(), *fs, each);
                EXPECT_EQ(data.bytes, onDisk[each.name]) << each.name;
            }
            const std::vector<Finding> findings = d88fs::checkAll(held.disk(), *fs);
            EXPECT_TRUE(findings.empty()) << allOf(findings);
            next += step.blocks;
            EXPECT_EQ(fs->space().freeUnits, m.freeBlocks - (next - f));
        }
        // The two entries of TWO.COM: 256 records in the first, 1 in the second.
        {
            auto fs = held.as(m.kind);
            const std::vector<Entry> entries = listed(*fs);
            const Entry* two = find(entries, "TWO.COM");
            ASSERT_TRUE(two);
            ASSERT_EQ(two->raw.size(), 64u);
            EXPECT_EQ(Bytes(two->raw.begin() + 12, two->raw.begin() + 16), (Bytes{1, 0, 0, 128}));
            EXPECT_EQ(Bytes(two->raw.begin() + 44, two->raw.begin() + 48), (Bytes{2, 1, 0, 1}));
        }
        // ONE's record: its byte, then end-of-file marks; the sector's second record untouched.
        const D88Map map(held.bytes);
        const int l = f * 8; // C2 H0 R9 on the X1, C2 H1 R1 on the PC-8801
        Bytes record(256, 0xE5);
        record[0] = 'x';
        std::fill(record.begin() + 1, record.begin() + 128, uint8_t(0x1A));
        EXPECT_EQ(map.data(held.bytes, 2, l / 16, l % 16 + 1), record);

        // Full: not one more byte, but an empty file still fits, in a directory entry alone.
        EXPECT_EQ(put(held, m.kind, "MORE", {'y'}).rfind("the disk is full", 0), 0u);
        EXPECT_EQ(put(held, m.kind, "MORE", {}), "");
        onDisk["MORE"] = {};

        if (cpmcp.empty())
            continue;
        const Cpmtools tools(held, m);
        EXPECT_EQ(tools.fsck(), "");
        std::vector<std::string> names;
        for (const auto& [name, bytes] : onDisk) {
            std::string lower = "0:" + name;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            names.push_back(lower);
            EXPECT_EQ(tools.get(lower), testsupport::asString(bytes)) << name;
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(tools.names(), names);
    }
}

// ERA marks the status bytes alone; the next files take the slot and the blocks it left, the
// lowest free first.
TEST_P(Machines, ErasedSpaceIsTakenAgainLowestFirst)
{
    const Machine& m = GetParam();
    Held held(blank(true));
    const int f = m.firstBlock;
    ASSERT_EQ(put(held, m.kind, "A.TXT", pattern(5000, 1)), "");    // blocks f to f + 2
    ASSERT_EQ(put(held, m.kind, "B.TXT", pattern(2000, 2)), "");    // block f + 3
    ASSERT_EQ(put(held, m.kind, "BIG.DAT", pattern(40000, 3)), ""); // f + 4 to f + 23, 2 entries
    Bytes before = held.bytes;
    ASSERT_EQ(removed(held, m.kind, "BIG.DAT"), "");
    // Entries 2 and 3: the first bytes of C2 H0 R1 at 64 and 96.
    EXPECT_EQ(strayChange(before, held.bytes,
                          [](const Place& p) {
                              return p.c == 2 && p.h == 0 && p.r == 1 && (p.at == 64 || p.at == 96);
                          }),
              "");
    ASSERT_EQ(removed(held, m.kind, "A.TXT"), "");
    {
        auto fs = held.as(m.kind);
        const std::vector<Entry> entries = listed(*fs);
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_TRUE(entries[0].deleted);
        EXPECT_EQ(entries[0].name, "A.TXT");
        EXPECT_EQ(fs->space().freeUnits, m.freeBlocks - 1);
        EXPECT_TRUE(d88fs::checkAll(held.disk(), *fs).empty());
    }
    before = held.bytes;
    ASSERT_EQ(put(held, m.kind, "C.TXT", pattern(4096, 4)), "");
    EXPECT_EQ(strayChange(before, held.bytes, inDirectoryOrBlocks(m, f, f + 2)), "");
    ASSERT_EQ(put(held, m.kind, "D.TXT", pattern(6000, 5)), "");
    auto fs = held.as(m.kind);
    const std::vector<Entry> entries = listed(*fs);
    const Entry* c = find(entries, "C.TXT");
    const Entry* d = find(entries, "D.TXT");
    ASSERT_TRUE(c && d);
    // C in A's slot and blocks; D in the slot after B and from the block C left, past B.
    EXPECT_EQ(c->index, 0);
    EXPECT_EQ(Bytes(c->raw.begin() + 16, c->raw.begin() + 19),
              (Bytes{uint8_t(f), uint8_t(f + 1), 0}));
    EXPECT_EQ(d->index, 2);
    EXPECT_EQ(Bytes(d->raw.begin() + 16, d->raw.begin() + 20),
              (Bytes{uint8_t(f + 2), uint8_t(f + 4), uint8_t(f + 5), 0}));
    EXPECT_EQ(d88fs::readFile(held.disk(), *fs, *d).bytes, pattern(6000, 5));
    EXPECT_TRUE(d88fs::checkAll(held.disk(), *fs).empty());
    if (cpmcp.empty())
        return;
    const Cpmtools tools(held, m);
    EXPECT_EQ(tools.fsck(), "");
    EXPECT_EQ(tools.names(), (std::vector<std::string>{"0:b.txt", "0:c.txt", "0:d.txt"}));
    EXPECT_EQ(tools.get("0:d.txt"), testsupport::asString(pattern(6000, 5)));
}

TEST_P(Machines, AFullDirectoryRefuses)
{
    const Machine& m = GetParam();
    Held held(blank(false));
    for (int i = 0; i + 1 < m.entries; ++i)
        ASSERT_EQ(put(held, m.kind, "F" + std::to_string(i), {uint8_t(i)}), "") << i;
    // One slot left: no room for a file of two entries, room for one of one.
    EXPECT_EQ(put(held, m.kind, "TWO", pattern(40000, 1)),
              "the directory is full: the file needs 2 entries, 1 of the " +
                  std::to_string(m.entries) + " are free");
    EXPECT_EQ(put(held, m.kind, "LAST", {}), "");
    EXPECT_EQ(put(held, m.kind, "NONE", {}),
              "the directory is full: the file needs 1 entry, 0 of the " +
                  std::to_string(m.entries) + " are free");
    auto fs = held.as(m.kind);
    EXPECT_EQ(listed(*fs).size(), size_t(m.entries));
    EXPECT_TRUE(d88fs::checkAll(held.disk(), *fs).empty());
}

// FORMAT's disk: every byte 0xE5, whatever the blank held; an empty directory CP/M cannot tell
// from an unused disk, which its score says.
TEST_P(Machines, FormatWritesEverySectorE5)
{
    const Machine& m = GetParam();
    Held held(d88build::commonDisk(40, 2, 16, 1, 0x00)); // every sector labelled
    const Bytes before = held.bytes;
    std::string problem;
    ASSERT_TRUE(d88fs::kindNamed(m.kind)->format(held.disk(), shape2d, "", problem)) << problem;
    held.reopen();
    EXPECT_EQ(strayChange(before, held.bytes, [](const Place&) { return true; }), "");
    const D88Map map(held.bytes);
    for (int c = 0; c < 40; ++c)
        for (int h = 0; h < 2; ++h)
            for (int r = 1; r <= 16; ++r)
                ASSERT_EQ(map.data(held.bytes, c, h, r), Bytes(256, 0xE5)) << c << h << r;
    auto fs = held.as(m.kind);
    ASSERT_TRUE(fs);
    EXPECT_LT(fs->score(), d88fs::likelyScore);
    EXPECT_EQ(fs->evidence(), "no files: every directory entry unused");
    EXPECT_TRUE(listed(*fs).empty());
    EXPECT_EQ(fs->space().freeUnits, m.freeBlocks);
    EXPECT_TRUE(d88fs::checkAll(held.disk(), *fs).empty());
    if (!cpmcp.empty()) {
        const Cpmtools tools(held, m);
        EXPECT_EQ(tools.fsck(), "");
        EXPECT_TRUE(tools.names().empty());
    }

    struct Case {
        d88fs::Shape shape;
        const char* label;
        const char* problem;
    } cases[] = {
        {{"2dd8", 80, 2, 8, 2, -1}, "", "not 2dd8"},
        {{"2dd16", 80, 2, 16, 1, -1}, "", "not 2dd16"},
        {{"2hd", 77, 2, 8, 3, -1}, "", "not 2hd"},
        {{"2hd26", 77, 2, 26, 1, 0}, "", "not 2hd26"},
        {{"2d", 40, 2, 16, 1, 0}, "", "every track MFM: not 2d"},
        {shape2d, "DISK", "CP/M 2.2 has no volume label"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.name + " " + c.label);
        Held other(blank(false, 0x00));
        problem.clear();
        EXPECT_FALSE(d88fs::kindNamed(m.kind)->format(other.disk(), c.shape, c.label, problem));
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, Machines, ::testing::ValuesIn(machines),
                         [](const ::testing::TestParamInfo<Machine>& param) {
                             return std::string(param.param.builder == CpmMachine::x1 ? "X1"
                                                                                      : "PC88");
                         });

// What a CP/M directory cannot hold is refused whole, by put and rename alike.
TEST(CpmWrite, RefusesNamesItCannotHold)
{
    Held held(blank(false));
    ASSERT_EQ(put(held, "cpm-x1", "KEEP.TXT", {'k'}), "");
    struct Case {
        const char* name;
        const char* problem;
    } cases[] = {
        {"", "an empty name"},
        {".TXT", "an empty name"},
        {"3:", "an empty name"},
        {"NINECHARS.TXT", "the name NINECHARS is longer than CP/M's 8 characters"},
        {"NAME.TEXT", "the type TEXT is longer than CP/M's 3 characters"},
        {"A.B.C", "the character '.' is not allowed"},
        {"A<B", "the character '<' is not allowed"},
        {"A>B", "the character '>' is not allowed"},
        {"A,B", "the character ',' is not allowed"},
        {"A;B", "the character ';' is not allowed"},
        {"A=B", "the character '=' is not allowed"},
        {"A?B", "the character '?' is not allowed"},
        {"A*B", "the character '*' is not allowed"},
        {"A[B", "the character '[' is not allowed"},
        {"A]B", "the character ']' is not allowed"},
        {"A:B", "the character ':' is not allowed"},
        {"1:2:B", "the character ':' is not allowed"},
        {"A B", "a CP/M name holds no blanks"},
        {"A%09B", "the byte 0x09 is no character of a CP/M name"},
        {"A%7F", "the byte 0x7F is no character of a CP/M name"},
        {"\xEF\xBD\xB1", "CP/M names are 7-bit ASCII"}, // half-width katakana A
        {"A\xC3\xA9", "has no byte in the disk's character set"},
        {"16:NAME", "user 16 is past the 15 CP/M 2.2 knows"},
        {"KEEP.TXT", "KEEP.TXT exists"},
        {"keep.txt", "KEEP.TXT exists"},
        {"0:Keep.Txt", "KEEP.TXT exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes before = held.bytes;
        EXPECT_NE(put(held, "cpm-x1", c.name, {'x'}).find(c.problem), std::string::npos);
        // Renamed to itself, KEEP.TXT is no other file's name.
        if (std::string(c.problem).find("exists") == std::string::npos) {
            EXPECT_NE(renamed(held, "cpm-x1", "KEEP.TXT", c.name).find(c.problem),
                      std::string::npos);
        }
        EXPECT_EQ(held.bytes, before);
    }
    d88fs::PutOptions basic;
    basic.type = "basic";
    EXPECT_NE(put(held, "cpm-x1", "B.BAS", {'x'}, nullptr, basic).find("no file type basic"),
              std::string::npos);
    d88fs::PutOptions at;
    at.load = 0x100;
    EXPECT_NE(put(held, "cpm-x1", "B.COM", {'x'}, nullptr, at).find("no load or run address"),
              std::string::npos);
    auto fs = held.as("cpm-x1");
    std::vector<std::string> notes;
    std::string problem;
    EXPECT_FALSE(fs->put(held.disk(), "SUB", "A.TXT", {'a'}, {}, notes, problem));
    EXPECT_EQ(problem, "CP/M has no directories: SUB");
}

// Names as the CCP takes them: upper-cased, under the user before a colon; the same name under
// another user is another file.
TEST(CpmWrite, UserNumbersAndCaseAsTheCcpTakesThem)
{
    Held held(blank(false));
    std::vector<std::string> notes;
    ASSERT_EQ(put(held, "cpm-pc88", "hoge.txt", pattern(300, 1), &notes), "");
    EXPECT_EQ(notes, (std::vector<std::string>{"HOGE.TXT: upper-cased, as the CCP does",
                                               "its last record padded with 0x1A, S1 keeping "
                                               "its 44 bytes"}));
    notes.clear();
    d88fs::PutOptions dated;
    dated.type = "file";
    dated.time = 1700000000;
    ASSERT_EQ(put(held, "cpm-pc88", "3:HOGE.TXT", pattern(256, 2), &notes, dated), "");
    EXPECT_EQ(notes, (std::vector<std::string>{"no date: CP/M 2.2 keeps none"}));
    ASSERT_EQ(put(held, "cpm-pc88", "15:%2FSLASH", {'s'}), ""); // "/" is a CP/M character
    EXPECT_EQ(put(held, "cpm-pc88", "03:hoge.txt", {'x'}), "3:HOGE.TXT exists");
    auto fs = held.as("cpm-pc88");
    const std::vector<Entry> entries = listed(*fs);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "HOGE.TXT");
    EXPECT_EQ(entries[1].name, "3:HOGE.TXT");
    EXPECT_EQ(entries[1].raw[0], 3);
    EXPECT_EQ(entries[2].name, "15:%2FSLASH");
    EXPECT_EQ(entries[2].stored, "/SLASH");
    EXPECT_TRUE(fs->matches(entries[1], "3:hoge.txt"));
    EXPECT_EQ(d88fs::readFile(held.disk(), *fs, entries[1]).bytes, pattern(256, 2));
    EXPECT_TRUE(d88fs::checkAll(held.disk(), *fs).empty());
    if (cpmcp.empty())
        return;
    const Cpmtools tools(held, machines[1]);
    EXPECT_EQ(tools.fsck(), "");
    EXPECT_EQ(tools.names(), (std::vector<std::string>{"0:hoge.txt", "15:/slash", "3:hoge.txt"}));
    EXPECT_EQ(tools.get("0:hoge.txt"), testsupport::asString(pattern(300, 1)));
    EXPECT_EQ(tools.get("3:hoge.txt"), testsupport::asString(pattern(256, 2)));
}

// REN changes the name bytes of each of the file's entries, its attributes kept; the user number
// too where the new name gives one.
TEST(CpmWrite, RenameChangesOnlyTheNames)
{
    CpmDisk built(CpmMachine::x1);
    CpmFile f;
    f.name = "ONE.TXT";
    f.data = {'1'};
    built.add(f);
    f.name = "BIG.COM";
    f.data = pattern(40000, 1);
    f.readOnly = f.system = f.archive = true;
    const std::vector<int> big = built.add(f); // slots 1 and 2
    f = {};
    f.name = "SECRET.DOC";
    f.user = 3;
    f.data = pattern(300, 2);
    built.add(f);
    Held held(built.image(true));

    Bytes before = held.bytes;
    ASSERT_EQ(renamed(held, "cpm-x1", "BIG.COM", "new.bin"), "");
    // Bytes 1 to 11 of entries 1 and 2, in C2 H0 R1.
    EXPECT_EQ(strayChange(before, held.bytes,
                          [](const Place& p) {
                              return p.c == 2 && p.h == 0 && p.r == 1 &&
                                     ((p.at >= 33 && p.at < 44) || (p.at >= 65 && p.at < 76));
                          }),
              "");
    auto fs = held.as("cpm-x1");
    std::vector<Entry> entries = listed(*fs);
    const Entry* renamedBig = find(entries, "NEW.BIN");
    ASSERT_TRUE(renamedBig);
    EXPECT_EQ(renamedBig->attributes, "RSA");
    EXPECT_EQ(renamedBig->parts, big);
    EXPECT_EQ(d88fs::readFile(held.disk(), *fs, *renamedBig).bytes.size(), 40064u);

    struct Case {
        const char* from;
        const char* to;
        const char* problem; // "" where renamed
        const char* shown;
    } cases[] = {
        {"NEW.BIN", "ONE.TXT", "ONE.TXT exists", ""},
        {"NEW.BIN", "one.txt", "ONE.TXT exists", ""},
        {"NEW.BIN", "new.bin", "", "NEW.BIN"}, // itself, as typed before
        {"3:SECRET.DOC", "SECRET.TXT", "", "3:SECRET.TXT"},
        {"3:SECRET.TXT", "5:S.DOC", "", "5:S.DOC"},
        {"5:S.DOC", "0:ONE.TXT", "ONE.TXT exists", ""},
        {"5:S.DOC", "0:TWO.TXT", "", "TWO.TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        EXPECT_EQ(renamed(held, "cpm-x1", c.from, c.to), c.problem);
        if (*c.shown) {
            fs = held.as("cpm-x1");
            const std::vector<Entry> now = listed(*fs);
            EXPECT_TRUE(find(now, c.shown));
        }
    }
    fs = held.as("cpm-x1");
    entries = listed(*fs);
    EXPECT_EQ(d88fs::readFile(held.disk(), *fs, *find(entries, "TWO.TXT")).bytes.size(), 384u);
    EXPECT_TRUE(d88fs::checkAll(held.disk(), *fs).empty());
    ASSERT_EQ(removed(held, "cpm-x1", "ONE.TXT"), "");
    fs = held.as("cpm-x1");
    entries = listed(*fs);
    std::string problem;
    ASSERT_TRUE(entries[0].deleted);
    EXPECT_FALSE(fs->rename(held.disk(), entries[0], "X", problem));
    EXPECT_EQ(problem, "ONE.TXT is erased");
    EXPECT_FALSE(fs->remove(held.disk(), entries[0], problem));
    EXPECT_EQ(problem, "ONE.TXT is erased already");
    if (cpmcp.empty())
        return;
    const Cpmtools tools(held, machines[0]);
    EXPECT_EQ(tools.fsck(), "");
    EXPECT_EQ(tools.names(), (std::vector<std::string>{"0:new.bin", "0:two.txt"}));
}

// A free block whose sector the disk lacks or holds damaged is not written, nor anything else.
TEST(CpmWrite, RefusesASectorItCannotWrite)
{
    struct Case {
        const char* what;
        std::function<void(Image&)> spoil;
        const char* problem;
    } cases[] = {
        {"missing", [](Image& i) { d88build::removeSector(i, 2, 1, 3); },
         "sector C2 H1 R3 N1 is not found"},
        {"short", [](Image& i) { d88build::findSector(i, 2, 1, 3)->data.resize(100); },
         "sector C2 H1 R3 N1 holds fewer bytes than its size code"},
        {"damaged", [](Image& i) { d88build::findSector(i, 2, 1, 3)->status = 0xB0; },
         "sector C2 H1 R3 N1 is damaged: it is not written over"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = blank(false);
        c.spoil(image);
        Held held(image);
        const Bytes before = held.bytes;
        // Blocks 1 and 2 of the X1: C2 H0 R9-16, C2 H1 R1-8.
        EXPECT_EQ(put(held, "cpm-x1", "A.DAT", pattern(4096, 1)), c.problem);
        EXPECT_EQ(held.bytes, before);
    }
}

// The real X1 disk, changed in memory: its erased first file's block taken again, its tracks kept
// interleaved, and cpmtools reading it all.
TEST(CpmWrite, WritesTheRealX1Disk)
{
    const std::string path = realDisks + "/CPM_Format_2D_turboCPM_X1turbo.d88";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "no real disks";
    const std::string original = testsupport::readFile(path);
    Held held(Bytes(original.begin(), original.end()));
    ASSERT_EQ(removed(held, "cpm-x1", "HOGE.TXT"), "");
    Bytes before = held.bytes;
    ASSERT_EQ(put(held, "cpm-x1", "NEW.TXT", pattern(100, 1)), "");
    EXPECT_EQ(strayChange(before, held.bytes, inDirectoryOrBlocks(machines[0], 1, 2)), "");
    before = held.bytes;
    ASSERT_EQ(put(held, "cpm-x1", "MORE.DAT", pattern(20000, 2)), ""); // after WM.COM's 2-9
    EXPECT_EQ(strayChange(before, held.bytes, inDirectoryOrBlocks(machines[0], 10, 20)), "");
    auto fs = held.as("cpm-x1");
    ASSERT_TRUE(fs);
    EXPECT_GE(fs->score(), d88fs::likelyScore) << fs->evidence();
    const std::vector<Entry> entries = listed(*fs);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "NEW.TXT");
    EXPECT_EQ(entries[0].first, 1);
    EXPECT_EQ(entries[2].first, 10);
    EXPECT_TRUE(d88fs::checkAll(held.disk(), *fs).empty());
    if (cpmcp.empty())
        return;
    const Cpmtools tools(held, machines[0]);
    EXPECT_EQ(tools.fsck(), "");
    EXPECT_EQ(tools.names(), (std::vector<std::string>{"0:more.dat", "0:new.txt", "0:wm.com"}));
    EXPECT_EQ(tools.get("0:new.txt"), testsupport::asString(pattern(100, 1)));
    EXPECT_EQ(tools.get("0:more.dat"), testsupport::asString(pattern(20000, 2)));
    EXPECT_EQ(tools.get("0:wm.com"),
              testsupport::asString(d88fs::readFile(held.disk(), *fs, entries[1]).bytes));
}

// Our empty disk against the real one: its system tracks, its directory's unused entries and the
// blocks no file has are the same bytes.
TEST(CpmWrite, FormatMatchesTheRealX1DiskWhereItHoldsNoFile)
{
    const std::string path = realDisks + "/CPM_Format_2D_turboCPM_X1turbo.d88";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "no real disks";
    const std::string text = testsupport::readFile(path);
    const Bytes real(text.begin(), text.end());
    Held held(blank(false, 0x00));
    std::string problem;
    ASSERT_TRUE(d88fs::kindNamed("cpm-x1")->format(held.disk(), shape2d, "", problem)) << problem;
    const D88Map ours(held.bytes), theirs(real);
    int compared = 0;
    for (int c = 0; c < 40; ++c)
        for (int h = 0; h < 2; ++h)
            for (int r = 1; r <= 16; ++r) {
                const int l = logicalOf({c, h, r, 0});
                if (l >= 8 && l < 10 * 8) // HOGE.TXT in block 1, WM.COM in 2 to 9
                    continue;
                Bytes mine = ours.data(held.bytes, c, h, r);
                Bytes real_ = theirs.data(real, c, h, r);
                if (l == 0) // entries 0 and 1 are the files'
                    std::fill(real_.begin(), real_.begin() + 64, uint8_t(0xE5));
                EXPECT_EQ(mine, real_) << "C" << c << " H" << h << " R" << r;
                ++compared;
            }
    EXPECT_EQ(compared, 1280 - 72);
}

// Random puts and erasures on disks of random files: the disk stays clean, and every file reads
// back what was put.
TEST(CpmWrite, StaysCleanThroughRandomWrites)
{
    std::mt19937 random(88);
    for (const Machine& m : machines) {
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(std::string(m.kind) + " round " + std::to_string(round));
            CpmDisk built(m.builder);
            std::map<std::string, Bytes> files;
            for (int i = 0; i < 8; ++i) {
                CpmFile f;
                f.name = "OLD" + std::to_string(i) + ".DAT";
                f.data = pattern(random() % 30000, unsigned(random()));
                const std::vector<int> slots = built.add(f);
                if (random() % 2)
                    built.erase(slots);
                else
                    files[f.name] = Bytes(f.data.begin(), f.data.end());
            }
            Held held(built.image(round % 2 == 1));
            for (auto& [name, bytes] : files)
                bytes.resize((bytes.size() + 127) / 128 * 128,
                             0x1A); // the builder's are whole records
            for (int op = 0; op < 30; ++op) {
                const std::string name = "F" + std::to_string(random() % 12);
                if (random() % 3 == 0 && !files.empty()) {
                    auto it = files.begin();
                    std::advance(it, long(random() % files.size()));
                    ASSERT_EQ(removed(held, m.kind, it->first), "");
                    files.erase(it);
                } else {
                    const Bytes bytes = pattern(random() % 50000, unsigned(random()));
                    const std::string problem = put(held, m.kind, name, bytes);
                    if (problem.empty())
                        files[name] = bytes;
                    else
                        EXPECT_TRUE(files.count(name) || problem.rfind("the disk is full", 0) == 0)
                            << problem;
                }
                auto fs = held.as(m.kind);
                ASSERT_TRUE(fs);
                const std::vector<Finding> findings = d88fs::checkAll(held.disk(), *fs);
                ASSERT_TRUE(findings.empty()) << allOf(findings);
                size_t live = 0;
                for (const Entry& e : listed(*fs)) {
                    if (e.deleted)
                        continue;
                    ++live;
                    ASSERT_TRUE(files.count(e.name)) << e.name;
                    EXPECT_EQ(d88fs::readFile(held.disk(), *fs, e).bytes, files[e.name]) << e.name;
                }
                EXPECT_EQ(live, files.size());
            }
        }
    }
}

// On directories of random bytes, put and rm end, stay in bounds, and leave a clean disk clean.
TEST(CpmWrite, SurvivesRandomDirectories)
{
    std::mt19937 random(2025);
    for (const Machine& m : machines) {
        for (int round = 0; round < 30; ++round) {
            CpmDisk built(m.builder);
            for (int slot = 0; slot < built.entries(); ++slot) {
                uint8_t* e = built.entry(slot);
                if (random() % 3 == 0)
                    continue; // unused
                for (int i = 0; i < 32; ++i)
                    e[i] = uint8_t(random());
                e[0] = uint8_t(random() % 2 ? 0xE5 : random() % 4);
                for (int i = 1; i < 12; ++i)
                    e[i] = uint8_t('A' + random() % 3);
                e[12] = uint8_t(random() % 4);
                e[13] = uint8_t(random() % 130);
                e[14] = 0;
                e[15] = uint8_t(random() % 130);
                for (int i = 16; i < 32; ++i)
                    e[i] = uint8_t(random() % 8 == 0 ? random() % 160 : 0);
            }
            Held held(built.image());
            auto fs = held.as(m.kind);
            ASSERT_TRUE(fs);
            const bool clean = d88fs::checkAll(held.disk(), *fs).empty();
            std::vector<std::string> notes;
            std::string problem;
            bool wrote = fs->put(held.disk(), "", "NEW.DAT", pattern(random() % 9000, 1), {}, notes,
                                 problem);
            held.reopen();
            fs = held.as(m.kind);
            if (clean && wrote) {
                EXPECT_TRUE(d88fs::checkAll(held.disk(), *fs).empty());
            }
            const std::vector<Entry> entries = listed(*fs);
            if (entries.empty())
                continue;
            const bool stillClean = d88fs::checkAll(held.disk(), *fs).empty();
            wrote = fs->remove(held.disk(), entries[random() % entries.size()], problem);
            held.reopen();
            fs = held.as(m.kind);
            if (stillClean && wrote) {
                EXPECT_TRUE(d88fs::checkAll(held.disk(), *fs).empty());
            }
        }
    }
}

} // namespace
