// Tests of writing F-BASIC disks: the format's empty disk, files of every size put and read back
// byte for byte, removed and renamed, space and directory slots taken again as F-BASIC takes them,
// every refusal, every byte outside a write kept, random disks, and the real demo disk's tables
// made again from its own files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <tuple>

#include "builder/fbasic_disk.h"
#include "d88/d88file.h"
#include "fs/filesystem.h"
#include "fs/systems.h"
#include "tests/support/run.h"

namespace {

using d88build::Bytes;

const d88fs::Shape twoD{"2d", 40, 2, 16, 1, -1};

// A blank 2D disk as the format is given one: every sector 0xE5, stored in R order or with a skew
// of 3.
d88build::Image blankImage(bool interleaved = false)
{
    d88build::Image image;
    image.mediaType = 0x00;
    for (int c = 0; c < 40; ++c)
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 16; ++i) {
                const int r = interleaved ? 1 + (3 * i) % 16 : 1 + i;
                image.tracks[c * 2 + h].push_back(d88build::filledSector(c, h, r, 1, 256, 0xE5));
            }
    return image;
}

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

// As F-BASIC keeps a file: whole sectors, the last padded with zeros.
Bytes sectorsOf(const Bytes& data)
{
    Bytes out = data;
    out.resize((data.size() + 255) / 256 * 256, 0x00);
    return out;
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

std::string findingsText(const std::vector<d88fs::Finding>& findings)
{
    std::string out;
    for (const d88fs::Finding& f : findings)
        out += f.subject + ": " + f.problem + "\n";
    return out;
}

// A disk file held in memory and written in place, as d88fs writes one; the file system is
// opened again after every write.
class Held {
public:
    explicit Held(const d88build::Image& image, bool formatIt = false)
    {
        const std::string path = dir / "disk.d77";
        bytes_ = image.bytes();
        EXPECT_TRUE(d88build::writeFile(path, bytes_));
        EXPECT_TRUE(file.open(path.c_str()));
        file.readFrom(bytes_.data(), int64_t(bytes_.size()));
        EXPECT_TRUE(file.selectImage(0));
        disk_ = std::make_unique<d88fs::Disk>(file, bytes_.data(), int64_t(bytes_.size()));
        reopen();
        if (formatIt)
            format();
    }

    d88fs::Disk& disk() { return *disk_; }
    const d88fs::FileSystem& fs() const { return *fs_; }
    bool opened() const { return fs_ != nullptr; }
    const Bytes& bytes() const { return bytes_; }
    void reopen() { fs_ = d88fs::openFBasic(*disk_); }

    void format()
    {
        std::string problem;
        EXPECT_TRUE(d88fs::formatFBasic(*disk_, twoD, "", problem)) << problem;
        reopen();
    }
    bool put(const std::string& name, const Bytes& data, const d88fs::PutOptions& options = {},
             std::string* problemOut = nullptr, std::vector<std::string>* notesOut = nullptr)
    {
        std::vector<std::string> notes;
        std::string problem;
        const bool ok = fs_->put(*disk_, "", name, data, options, notes, problem);
        reopen();
        if (problemOut)
            *problemOut = problem;
        if (notesOut)
            *notesOut = notes;
        return ok;
    }
    bool remove(const std::string& name, std::string* problemOut = nullptr)
    {
        std::string problem;
        const d88fs::Entry* e = find(name);
        const bool ok = e && fs_->remove(*disk_, *e, problem);
        reopen();
        if (problemOut)
            *problemOut = problem;
        return ok;
    }
    bool rename(const std::string& from, const std::string& to, std::string* problemOut = nullptr)
    {
        std::string problem;
        const d88fs::Entry* e = find(from);
        const bool ok = e && fs_->rename(*disk_, *e, to, problem);
        reopen();
        if (problemOut)
            *problemOut = problem;
        return ok;
    }

    const std::vector<d88fs::Entry>& list()
    {
        std::string problem;
        entries.clear();
        EXPECT_TRUE(fs_->list("", entries, problem)) << problem;
        return entries;
    }
    // The live entry of that name, nullptr for none.
    const d88fs::Entry* find(const std::string& name)
    {
        for (const d88fs::Entry& e : list())
            if (!e.deleted && fs_->matches(e, name))
                return &e;
        return nullptr;
    }
    Bytes read(const std::string& name)
    {
        const d88fs::Entry* e = find(name);
        EXPECT_TRUE(e) << name;
        if (!e)
            return {};
        const d88fs::FileData got = d88fs::readFile(*disk_, *fs_, *e);
        EXPECT_TRUE(got.findings.empty()) << findingsText(got.findings);
        return got.bytes;
    }
    std::vector<d88fs::Finding> checkAll() const { return d88fs::checkAll(*disk_, *fs_); }
    Bytes sector(int c, int h, int r) const
    {
        Bytes out(256);
        disk_->read({c, h, r, 1}, out.data());
        return out;
    }

private:
    testsupport::TempDir dir;
    d88::D88File file;
    Bytes bytes_;
    std::unique_ptr<d88fs::Disk> disk_;
    std::unique_ptr<d88fs::FileSystem> fs_;
    std::vector<d88fs::Entry> entries;
};

Held formatted(bool interleaved = false)
{
    return Held(blankImage(interleaved), true);
}

// Where each record's data lies in a D88 file, by the record's C, H and R, read from the file's
// bytes by offset: the track table, then 16-byte headers each giving its data's size.
using Key = std::tuple<int, int, int>;
struct Place {
    size_t offset, size;
};
std::map<Key, Place> dataPlaces(const Bytes& file)
{
    const auto le16 = [&file](size_t at) { return size_t(file[at]) | size_t(file[at + 1]) << 8; };
    const auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    std::map<Key, Place> places;
    for (size_t slot = 0; slot < 164; ++slot) {
        size_t at = le32(0x20 + 4 * slot);
        if (at == 0)
            continue;
        const size_t count = le16(at + 4);
        for (size_t i = 0; i < count; ++i) {
            places[{file[at], file[at + 1], file[at + 2]}] = {at + 16, le16(at + 14)};
            at += 16 + le16(at + 14);
        }
    }
    return places;
}

// The sectors whose data differs between two files of one layout; a byte that differs outside
// every record's data shows as (-1, -1, -1).
std::set<Key> changedSectors(const Bytes& before, const Bytes& after)
{
    std::set<Key> changed;
    if (before.size() != after.size()) {
        changed.insert({-1, -1, -1});
        return changed;
    }
    std::vector<bool> inData(before.size(), false);
    for (const auto& [key, place] : dataPlaces(before)) {
        for (size_t i = 0; i < place.size; ++i)
            inData[place.offset + i] = true;
        if (!std::equal(before.begin() + long(place.offset),
                        before.begin() + long(place.offset + place.size),
                        after.begin() + long(place.offset)))
            changed.insert(key);
    }
    for (size_t i = 0; i < before.size(); ++i)
        if (!inData[i] && before[i] != after[i])
            changed.insert({-1, -1, -1});
    return changed;
}

// The sectors of cluster `k`.
std::set<Key> clusterSectors(int k, int sectors = 8)
{
    std::set<Key> out;
    for (int i = 0; i < sectors; ++i)
        out.insert({2 + k / 4, (k / 2) % 2, 1 + 8 * (k % 2) + i});
    return out;
}

Key directorySectorOf(int index)
{
    const int s = index / 8;
    return s < 13 ? Key{1, 0, 4 + s} : Key{1, 1, s - 12};
}

const Key fatKey{1, 0, 1};

TEST(FBasicWrite, FormatLeavesAnEmptyDiskOfItsOwn)
{
    for (const bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved ? "interleaved" : "in order");
        Held held(blankImage(interleaved));
        const Bytes before = held.bytes();
        held.format();
        ASSERT_TRUE(held.opened());
        EXPECT_GE(held.fs().score(), d88fs::likelyScore) << held.fs().evidence();
        EXPECT_EQ(held.fs().evidence(), "ID sector \"S  \", FAT valid, 0 files");
        EXPECT_TRUE(held.checkAll().empty()) << findingsText(held.checkAll());
        EXPECT_TRUE(held.list().empty());
        EXPECT_EQ(held.fs().space().freeUnits, 152);
        EXPECT_EQ(held.fs().space().freeBytes, 152 * 2048);

        // The ID sector "S  " and zeros; the FAT 0xE5 and then 0xFF; every other sector 0xFF.
        Bytes id(256, 0x00);
        id[0] = 'S';
        id[1] = id[2] = ' ';
        Bytes fat(256, 0xFF);
        fat[0] = 0xE5;
        for (int c = 0; c < 40; ++c)
            for (int h = 0; h < 2; ++h)
                for (int r = 1; r <= 16; ++r) {
                    const Bytes want = c == 0 && h == 0 && r == 3   ? id
                                       : c == 1 && h == 0 && r == 1 ? fat
                                                                    : Bytes(256, 0xFF);
                    ASSERT_EQ(held.sector(c, h, r), want) << c << " " << h << " " << r;
                }
        // Only records' data changed: the headers, and so the tracks' order, are as they were.
        EXPECT_EQ(changedSectors(before, held.bytes()).count({-1, -1, -1}), 0u);
    }
}

TEST(FBasicWrite, FormatRefusesOtherShapesAndALabel)
{
    struct Case {
        d88fs::Shape shape;
        std::string label;
    };
    const Case cases[] = {
        {{"2dd8", 80, 2, 8, 2, -1}, ""},   {{"2dd9", 80, 2, 9, 2, -1}, ""},
        {{"2dd16", 80, 2, 16, 1, -1}, ""}, {{"2hd", 77, 2, 8, 3, -1}, ""},
        {{"2hd26", 77, 2, 26, 1, 0}, ""},  {{"2hd26mfm", 77, 2, 26, 1, -1}, ""},
        {{"2d-fm0", 40, 2, 16, 1, 0}, ""}, {twoD, "LABEL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.name + " " + c.label);
        Held held(blankImage());
        const Bytes before = held.bytes();
        std::string problem;
        EXPECT_FALSE(d88fs::formatFBasic(held.disk(), c.shape, c.label, problem));
        EXPECT_FALSE(problem.empty());
        EXPECT_EQ(held.bytes(), before);
    }
}

TEST(FBasicWrite, FilesOfEverySizeReadBackAndFillTheDisk)
{
    Held held = formatted();
    struct Case {
        const char* name;
        size_t size;
        int first;            // the lowest free cluster
        std::vector<int> fat; // the FAT values of its chain, in order
    };
    // 10 clusters for the first seven, then the 142 left, exactly.
    const Case cases[] = {
        {"EMPTY", 0, 0, {0xFD}},
        {"ONE", 1, 1, {0xC0}},
        {"SHORT", 255, 2, {0xC0}},
        {"SECTOR", 256, 3, {0xC0}},
        {"CLUSTER", 2048, 4, {0xC7}},
        {"CLUSTER+", 2049, 5, {6, 0xC0}},
        {"SEVERAL", 5000, 7, {8, 9, 0xC3}},
        {"REST", 142 * 2048, 10, {}},
    };
    std::vector<Bytes> contents;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        contents.push_back(pattern(c.size, uint32_t(c.size) + 1));
        std::string problem;
        ASSERT_TRUE(held.put(c.name, contents.back(), {}, &problem)) << problem;
        EXPECT_TRUE(held.checkAll().empty()) << findingsText(held.checkAll());
        const d88fs::Entry* e = held.find(c.name);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->first, c.first);
        EXPECT_EQ(e->size, int64_t((c.size + 255) / 256));
        const Bytes fat = held.sector(1, 0, 1);
        EXPECT_EQ(fat[0], 0x00); // 0xE5 until the first file is written
        for (size_t j = 0, k = size_t(c.first); j < c.fat.size(); k = fat[5 + k], ++j)
            EXPECT_EQ(fat[5 + k], c.fat[j]) << "cluster " << k;
        // Every file written so far reads back whole.
        for (size_t i = 0; i < contents.size(); ++i)
            EXPECT_EQ(held.read(cases[i].name), sectorsOf(contents[i])) << cases[i].name;
    }
    EXPECT_EQ(held.fs().space().freeUnits, 0);
    const Bytes fat = held.sector(1, 0, 1);
    EXPECT_EQ(fat[5 + 151], 0xC7);
    EXPECT_EQ(fat[5 + 150], 151);

    const Bytes before = held.bytes();
    std::string problem;
    EXPECT_FALSE(held.put("MORE", Bytes{1}, {}, &problem));
    EXPECT_EQ(problem, "the disk is full: the file takes 1 cluster of 2048 bytes and 0 are free");
    EXPECT_EQ(held.bytes(), before);
}

TEST(FBasicWrite, TooBigAFileIsRefusedBeforeAnythingIsWritten)
{
    Held held = formatted();
    ASSERT_TRUE(held.put("A", pattern(3000, 1)));
    const Bytes before = held.bytes();
    std::string problem;
    EXPECT_FALSE(held.put("B", pattern(150 * 2048 + 1, 2), {}, &problem));
    EXPECT_EQ(problem,
              "the disk is full: the file takes 151 clusters of 2048 bytes and 150 are free");
    EXPECT_EQ(held.bytes(), before);
    // One file per cluster fills the disk long before the directory's 232 entries.
    Held many = formatted();
    for (int i = 0; i < 152; ++i)
        ASSERT_TRUE(many.put("F" + std::to_string(i), Bytes{uint8_t(i)})) << i;
    EXPECT_FALSE(many.put("F152", Bytes{1}, {}, &problem));
    EXPECT_EQ(problem, "the disk is full: the file takes 1 cluster of 2048 bytes and 0 are free");
    EXPECT_TRUE(many.checkAll().empty());
    EXPECT_EQ(many.list().size(), 152u);
}

TEST(FBasicWrite, FullDirectoryIsRefused)
{
    // No disk F-BASIC writes fills its directory (152 clusters, 232 entries): made by hand, each
    // entry naming cluster 0.
    Held held = formatted();
    for (int s = 0; s < 29; ++s) {
        Bytes sector(256, 0x00);
        for (int e = 0; e < 8; ++e) {
            const std::string name = "F" + std::to_string(s * 8 + e) + "       ";
            std::copy(name.begin(), name.begin() + 8, sector.begin() + e * 32);
            sector[size_t(e * 32 + 11)] = 2;
        }
        const auto [c, h, r] = directorySectorOf(s * 8);
        std::string problem;
        ASSERT_TRUE(held.disk().write({c, h, r, 1}, sector.data(), problem)) << problem;
    }
    held.reopen();
    ASSERT_EQ(held.list().size(), 232u);
    const Bytes before = held.bytes();
    std::string problem;
    EXPECT_FALSE(held.put("NEW", Bytes{1}, {}, &problem));
    EXPECT_EQ(problem, "the directory is full: its 232 entries are in use");
    EXPECT_EQ(held.bytes(), before);
}

TEST(FBasicWrite, RemoveFreesTheChainAndPutTakesSpaceAndSlotAgain)
{
    Held held = formatted();
    ASSERT_TRUE(held.put("A", pattern(3 * 2048, 1))); // clusters 0-2, entry 0
    ASSERT_TRUE(held.put("B", pattern(2 * 2048, 2))); // 3-4, entry 1
    ASSERT_TRUE(held.put("C", pattern(100, 3)));      // 5, entry 2
    const Bytes entryB(held.find("B")->raw);
    const Bytes before = held.bytes();
    ASSERT_TRUE(held.remove("B"));
    EXPECT_TRUE(held.checkAll().empty()) << findingsText(held.checkAll());
    // The entry's first byte 0x00, the rest kept; its clusters free; nothing else changed.
    const std::vector<d88fs::Entry>& entries = held.list();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[1].deleted);
    Bytes deleted = entryB;
    deleted[0] = 0x00;
    EXPECT_EQ(entries[1].raw, deleted);
    Bytes fat = held.sector(1, 0, 1);
    EXPECT_EQ(fat[5 + 3], 0xFF);
    EXPECT_EQ(fat[5 + 4], 0xFF);
    EXPECT_EQ(fat[5 + 2], 0xC7);
    EXPECT_EQ(fat[5 + 5], 0xC0);
    EXPECT_EQ(changedSectors(before, held.bytes()), (std::set<Key>{fatKey, directorySectorOf(1)}));
    EXPECT_EQ(held.fs().space().freeUnits, 152 - 4);
    std::string problem;
    EXPECT_FALSE(held.remove("B", &problem));

    // Four clusters: the hole at 3-4 first, then 6 and 7; B's slot again.
    const Bytes d = pattern(4 * 2048 - 10, 4);
    ASSERT_TRUE(held.put("D", d));
    EXPECT_TRUE(held.checkAll().empty()) << findingsText(held.checkAll());
    const d88fs::Entry* e = held.find("D");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->index, 1);
    EXPECT_EQ(e->first, 3);
    fat = held.sector(1, 0, 1);
    EXPECT_EQ(fat[5 + 3], 4);
    EXPECT_EQ(fat[5 + 4], 6);
    EXPECT_EQ(fat[5 + 6], 7);
    EXPECT_EQ(fat[5 + 7], 0xC7);
    EXPECT_EQ(held.read("D"), sectorsOf(d));
    EXPECT_EQ(held.read("A"), sectorsOf(pattern(3 * 2048, 1)));
    EXPECT_EQ(held.read("C"), sectorsOf(pattern(100, 3)));
    // The next goes after the last entry.
    ASSERT_TRUE(held.put("E", Bytes{1}));
    EXPECT_EQ(held.find("E")->index, 3);
    EXPECT_EQ(held.find("E")->first, 8);
}

TEST(FBasicWrite, OnlyTheFileTheFatAndItsDirectorySectorChange)
{
    for (const bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved ? "interleaved" : "in order");
        Held held = formatted(interleaved);
        for (int i = 0; i < 9; ++i) // entries 0-8: the next is the first of the second sector
            ASSERT_TRUE(held.put("F" + std::to_string(i), pattern(300, uint32_t(i))));
        ASSERT_TRUE(held.remove("F1")); // a hole at cluster 1, slot 1

        Bytes before = held.bytes();
        const Bytes data = pattern(2 * 2048 + 512, 77); // clusters 1, 9 and two sectors of 10
        ASSERT_TRUE(held.put("NEW", data));
        std::set<Key> allowed = clusterSectors(1);
        for (const Key& k : clusterSectors(9))
            allowed.insert(k);
        for (const Key& k : clusterSectors(10, 2))
            allowed.insert(k);
        allowed.insert(fatKey);
        allowed.insert(directorySectorOf(1));
        EXPECT_EQ(changedSectors(before, held.bytes()), allowed);
        EXPECT_EQ(held.read("NEW"), sectorsOf(data));
        EXPECT_TRUE(held.checkAll().empty()) << findingsText(held.checkAll());

        before = held.bytes();
        ASSERT_TRUE(held.put("LAST", Bytes{}));
        EXPECT_EQ(held.find("LAST")->index, 9);
        // An empty file: its cluster is taken in the FAT, none of its sectors written.
        EXPECT_EQ(changedSectors(before, held.bytes()),
                  (std::set<Key>{fatKey, directorySectorOf(9)}));
        EXPECT_EQ(held.sector(1, 0, 1)[5 + 11], 0xFD);
        EXPECT_TRUE(held.read("LAST").empty());

        before = held.bytes();
        ASSERT_TRUE(held.rename("F8", "EIGHT"));
        EXPECT_EQ(changedSectors(before, held.bytes()), (std::set<Key>{directorySectorOf(8)}));
        EXPECT_EQ(held.read("EIGHT"), sectorsOf(pattern(300, 8)));
        EXPECT_EQ(held.find("F8"), nullptr);

        before = held.bytes();
        ASSERT_TRUE(held.remove("NEW"));
        EXPECT_EQ(changedSectors(before, held.bytes()),
                  (std::set<Key>{fatKey, directorySectorOf(1)}));
        EXPECT_TRUE(held.checkAll().empty()) << findingsText(held.checkAll());
        EXPECT_EQ(held.fs().space().freeUnits, 152 - 9);
    }
}

TEST(FBasicWrite, NamesItCannotHoldAreRefusedNeverCut)
{
    struct Case {
        const char* typed;
        const char* stored; // nullptr: refused
    };
    const Case cases[] = {
        {"A", "A"},
        {"ABCDEFGH", "ABCDEFGH"},
        {"ab c", "ab c"},
        {" LEAD", " LEAD"},
        {"\xEF\xBD\xB1\xEF\xBD\xB2", "\xB1\xB2"}, // half-width katakana
        {"%E0%2F.x", "\xE0/.x"},                  // a graphic byte, '/' and '.' as stored
        {"", nullptr},
        {"   ", nullptr},
        {"ABCDEFGHI", nullptr},
        {"ABC ", nullptr},
        {"A:B", nullptr},
        {"A\"B", nullptr},
        {"%01A", nullptr},
        {"%FFAB", nullptr},
        {"caf\xC3\xA9", nullptr}, // no byte for it
        {"A/B", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        for (const bool renaming : {false, true}) {
            Held held = formatted();
            ASSERT_TRUE(held.put("OLD", Bytes{1}));
            const Bytes before = held.bytes();
            std::string problem;
            const bool ok = renaming ? held.rename("OLD", c.typed, &problem)
                                     : held.put(c.typed, Bytes{2}, {}, &problem);
            EXPECT_EQ(ok, c.stored != nullptr) << problem;
            if (!c.stored) {
                EXPECT_FALSE(problem.empty());
                EXPECT_EQ(held.bytes(), before);
                continue;
            }
            const std::vector<d88fs::Entry>& entries = held.list();
            ASSERT_EQ(entries.size(), renaming ? 1u : 2u);
            EXPECT_EQ(entries.back().stored, c.stored);
            EXPECT_TRUE(held.checkAll().empty()) << findingsText(held.checkAll());
        }
    }
}

TEST(FBasicWrite, ANameThatExistsIsRefusedCaseKept)
{
    Held held = formatted();
    ASSERT_TRUE(held.put("PROG", Bytes{1}));
    ASSERT_TRUE(held.put("OTHER", Bytes{2}));
    std::string problem;
    EXPECT_FALSE(held.put("PROG", Bytes{3}, {}, &problem));
    EXPECT_EQ(problem, "\"PROG\" exists");
    EXPECT_FALSE(held.rename("OTHER", "PROG", &problem));
    EXPECT_EQ(problem, "\"PROG\" exists");
    // F-BASIC keeps and matches case as typed.
    EXPECT_TRUE(held.put("prog", Bytes{4}));
    // A name is its own to keep; a deleted entry's is anyone's.
    EXPECT_TRUE(held.rename("PROG", "PROG"));
    ASSERT_TRUE(held.remove("OTHER"));
    EXPECT_TRUE(held.put("OTHER", Bytes{5}));
    EXPECT_EQ(held.list().size(), 3u);
    EXPECT_TRUE(held.checkAll().empty()) << findingsText(held.checkAll());
}

TEST(FBasicWrite, TypeAndAsciiFlagFromOptionsOrTheBytes)
{
    const Bytes ascii = text("\r\n10 PRINT \"\xB1\"\r\n20 END\r\n\x1A");
    Bytes asciiPadded = ascii;
    asciiPadded.resize(256, 0x00); // as got from a disk
    Bytes tokenised = {0xFF, 0x00, 0x00, 0x0C, 0x11, 0x00, 0x0A, 0x81, 0x00, 0x00, 0x00, 0x1A};
    const Bytes savem = d88build::fbasicMachineFile(0x6000, 0x6010, pattern(300, 5));
    const Bytes binary = pattern(700, 6);
    Bytes notText = ascii;
    notText.push_back('x'); // something after the end mark
    struct Case {
        const char* what;
        Bytes bytes;
        std::string type;
        uint8_t typeByte, asciiByte;
        const char* note; // "" for none
    };
    const Case cases[] = {
        {"ascii text", ascii, "", 0, 0xFF, "basic, ascii, from its bytes"},
        {"ascii text padded", asciiPadded, "", 0, 0xFF, "basic, ascii, from its bytes"},
        {"tokenised basic", tokenised, "", 0, 0x00, "basic, binary (tokenised), from its bytes"},
        {"savem image", savem, "", 2, 0x00, "machine, from its bytes"},
        {"binary", binary, "", 2, 0x00, "machine, from its bytes"},
        {"text with bytes past its end", notText, "", 2, 0x00, "machine, from its bytes"},
        {"empty", {}, "", 2, 0x00, "machine, from its bytes"},
        {"data, ascii", ascii, "data", 1, 0xFF, "ascii, from its bytes"},
        {"data, binary", binary, "data", 1, 0x00, "binary, from its bytes"},
        {"basic, binary", tokenised, "basic", 0, 0x00, "binary, from its bytes"},
        {"basic, ascii", ascii, "basic", 0, 0xFF, "ascii, from its bytes"},
        {"machine, text", ascii, "machine", 2, 0x00, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Held held = formatted();
        d88fs::PutOptions options;
        options.type = c.type;
        options.time = 1700000000; // no dates on F-BASIC disks: nothing to write
        std::string problem;
        std::vector<std::string> notes;
        ASSERT_TRUE(held.put("FILE", c.bytes, options, &problem, &notes)) << problem;
        EXPECT_EQ(notes, c.note[0] ? std::vector<std::string>{c.note} : std::vector<std::string>{});
        const d88fs::Entry* e = held.find("FILE");
        ASSERT_TRUE(e);
        Bytes want(32, 0x00);
        std::fill(want.begin(), want.begin() + 8, ' ');
        std::copy_n("FILE", 4, want.begin());
        want[11] = c.typeByte;
        want[12] = c.asciiByte;
        want[13] = 0x00; // sequential
        want[14] = 0;
        EXPECT_EQ(e->raw, want);
        EXPECT_EQ(held.read("FILE"), sectorsOf(c.bytes));
        EXPECT_TRUE(e->date.empty());
        EXPECT_TRUE(held.checkAll().empty()) << findingsText(held.checkAll());
    }
}

TEST(FBasicWrite, AddressesMakeASavemImage)
{
    const Bytes body = pattern(1000, 9);
    struct Case {
        const char* what;
        int64_t load, exec;
        std::string type;
        int64_t wantExec; // -1: refused
        const char* note;
    };
    const Case cases[] = {
        {"load and exec", 0x6000, 0x6010, "", 0x6010,
         "machine, with SAVEM's header and end record: load 0x6000, exec 0x6010"},
        {"load alone", 0x1800, -1, "machine", 0x1800,
         "machine, with SAVEM's header and end record: load 0x1800, exec 0x1800 (its load "
         "address)"},
        {"exec alone", -1, 0x6000, "", -1, ""},
        {"addresses for basic", 0x6000, 0x6000, "basic", -1, ""},
        {"load past 16 bits", 0x10000, -1, "", -1, ""},
        {"exec past 16 bits", 0x1000, 0x10000, "", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Held held = formatted();
        d88fs::PutOptions options;
        options.load = c.load;
        options.exec = c.exec;
        options.type = c.type;
        std::string problem;
        std::vector<std::string> notes;
        const Bytes before = held.bytes();
        const bool ok = held.put("PROG", body, options, &problem, &notes);
        ASSERT_EQ(ok, c.wantExec >= 0) << problem;
        if (!ok) {
            EXPECT_FALSE(problem.empty());
            EXPECT_EQ(held.bytes(), before);
            continue;
        }
        EXPECT_EQ(notes, std::vector<std::string>{c.note});
        const d88fs::Entry* e = held.find("PROG");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->type, "machine");
        EXPECT_EQ(e->load, c.load);
        EXPECT_EQ(e->exec, c.wantExec);
        EXPECT_EQ(held.read("PROG"), sectorsOf(d88build::fbasicMachineFile(
                                         uint16_t(c.load), uint16_t(c.wantExec), body)));
    }
    Held held = formatted();
    d88fs::PutOptions options;
    options.load = 0x1000;
    std::string problem;
    EXPECT_FALSE(held.put("BIG", pattern(0x10000, 1), options, &problem));
    EXPECT_EQ(problem, "a machine file holds at most 65535 bytes, not 65536");
    options.load = -1;
    options.type = "ascii";
    EXPECT_FALSE(held.put("T", Bytes{1}, options, &problem));
    EXPECT_EQ(problem, "\"ascii\" is no F-BASIC file type (basic, data, machine)");
    EXPECT_TRUE(held.list().empty());
}

TEST(FBasicWrite, StaleOrDeletedEntriesAndSubdirectoriesAreRefused)
{
    Held held = formatted();
    ASSERT_TRUE(held.put("A", Bytes{1}));
    ASSERT_TRUE(held.put("B", Bytes{2}));
    d88fs::Entry a = *held.find("A");
    ASSERT_TRUE(held.remove("A"));
    const Bytes before = held.bytes();
    std::string problem;
    // The listing of A is stale now: A's slot holds the deleted mark.
    EXPECT_FALSE(held.fs().remove(held.disk(), a, problem));
    EXPECT_EQ(problem, "the directory no longer holds A as it was listed");
    EXPECT_FALSE(held.fs().rename(held.disk(), a, "Z", problem));
    const d88fs::Entry gone = held.list().at(0);
    ASSERT_TRUE(gone.deleted);
    EXPECT_FALSE(held.fs().remove(held.disk(), gone, problem));
    EXPECT_FALSE(held.fs().rename(held.disk(), gone, "Z", problem));
    std::vector<std::string> notes;
    EXPECT_FALSE(held.fs().put(held.disk(), "SUB", "C", Bytes{3}, {}, notes, problem));
    EXPECT_EQ(problem, "F-BASIC disks have no directories");
    EXPECT_EQ(held.bytes(), before);
}

TEST(FBasicWrite, DamagedTablesAreRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* what;
        int c, h, r;
        const char* problem;
    };
    const Case cases[] = {
        {"FAT missing", 1, 0, 1, "the FAT cannot be written: sector C1 H0 R1 N1 is not found"},
        {"directory sector missing", 1, 1, 9,
         "the directory cannot be written: sector C1 H1 R9 N1 is not found"},
        {"data sector missing", 2, 0, 3,
         "the file cannot be written: sector C2 H0 R3 N1 is not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d88build::Image image = d88build::fbasicDisk({});
        ASSERT_TRUE(d88build::removeSector(image, c.c, c.h, c.r));
        Held held(image);
        ASSERT_TRUE(held.opened());
        const Bytes before = held.bytes();
        std::string problem;
        EXPECT_FALSE(held.put("FILE", pattern(4 * 256, 1), {}, &problem));
        EXPECT_EQ(problem, c.problem);
        EXPECT_EQ(held.bytes(), before);
    }
}

// Random damage to a disk with files: put, rm and rename never read or write outside the disk,
// and a disk that checkAll finds clean stays clean after each that succeeds.
TEST(FBasicWrite, RandomDisksNeverBreakAndCleanOnesStayClean)
{
    std::mt19937 random(2024);
    int cleanRounds = 0, keptClean = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        d88build::FBasicDisk d;
        const int files = int(random() % 6);
        for (int i = 0; i < files; ++i)
            d.files.push_back({"F" + std::to_string(i),
                               uint8_t(random() % 3),
                               0x00,
                               0x00,
                               pattern(random() % 9000, uint32_t(random())),
                               {},
                               random() % 4 == 0});
        d88build::Image image = d88build::fbasicDisk(d);
        // A few bytes of the tables changed at random, or none.
        const int changes = int(random() % 4);
        for (int i = 0; i < changes; ++i) {
            d88build::Sector* s =
                d88build::findSector(image, 1, int(random() % 2), int(1 + random() % 16));
            // Free, last-cluster and next-cluster values most, as a chain's damage has them.
            const uint32_t kind = random() % 4;
            s->data[random() % 256] = uint8_t(kind == 0   ? 0xFF
                                              : kind == 1 ? 0xC0 + random() % 8
                                              : kind == 2 ? random() % 160
                                                          : random() % 256);
        }
        Held held(image);
        ASSERT_TRUE(held.opened());
        const bool clean = held.checkAll().empty();
        cleanRounds += clean;
        const auto still = [&](bool ok, const char* what) {
            if (clean && ok) {
                ++keptClean;
                EXPECT_TRUE(held.checkAll().empty()) << what << "\n"
                                                     << findingsText(held.checkAll());
            }
        };
        std::string problem;
        still(held.put("NEW", pattern(random() % 20000, uint32_t(random())), {}, &problem), "put");
        const std::vector<d88fs::Entry> entries = held.list();
        for (const d88fs::Entry& e : entries) {
            if (random() % 2 == 0)
                still(held.fs().remove(held.disk(), e, problem), "rm");
            else
                still(held.fs().rename(held.disk(), e, "R" + std::to_string(e.index), problem),
                      "rename");
            held.reopen();
        }
        still(held.put("AFTER", pattern(random() % 5000, uint32_t(random())), {}, &problem), "put");
    }
    EXPECT_GT(cleanRounds, 50);
    EXPECT_GT(keptClean, 200); // writes that succeeded on clean disks
}

// The real disk.

std::string realDisk(const char* name)
{
    return std::string(REALDISKS_DIR) + "/" + name;
}

TEST(FBasicWriteReal, DemoDisksTablesMadeAgainFromItsFiles)
{
    const std::string path = realDisk("2019_FM77AVDEMO_CaptainYS_V2.D77");
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "no real disks here";
    d88::D88File realFile;
    ASSERT_TRUE(realFile.open(path.c_str()));
    ASSERT_TRUE(realFile.selectImage(0));
    const d88fs::Disk real(realFile);
    const std::unique_ptr<d88fs::FileSystem> realFs = d88fs::openFBasic(real);
    ASSERT_TRUE(realFs);
    std::vector<d88fs::Entry> realEntries;
    std::string problem;
    ASSERT_TRUE(realFs->list("", realEntries, problem));
    ASSERT_EQ(realEntries.size(), 7u);

    // Its seven files, in order, onto a fresh disk, with no options: the types from the bytes.
    Held ours = formatted();
    for (const d88fs::Entry& e : realEntries) {
        SCOPED_TRACE(e.name);
        const d88fs::FileData data = d88fs::readFile(real, *realFs, e);
        ASSERT_TRUE(data.findings.empty());
        std::vector<std::string> notes;
        ASSERT_TRUE(ours.put(e.name, data.bytes, {}, &problem, &notes)) << problem;
        EXPECT_EQ(notes, std::vector<std::string>{e.type == "basic" ? "basic, ascii, from its bytes"
                                                                    : "machine, from its bytes"});
        EXPECT_EQ(ours.read(e.name), data.bytes);
    }
    EXPECT_TRUE(ours.checkAll().empty()) << findingsText(ours.checkAll());

    const auto realSector = [&real](int c, int h, int r) {
        Bytes out(256);
        real.read({c, h, r, 1}, out.data());
        return out;
    };
    // The FAT byte for byte, byte 0 0x00 as the first write leaves it.
    EXPECT_EQ(ours.sector(1, 0, 1), realSector(1, 0, 1));
    // Each entry's bytes 0-15; 16-31 are reserved: F-BASIC writes zeros there, the tool that
    // made this disk 0xFF.
    const std::vector<d88fs::Entry>& mine = ours.list();
    ASSERT_EQ(mine.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(realEntries[i].name);
        const Bytes& want = realEntries[i].raw;
        const Bytes& got = mine[i].raw;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 16, want.begin()));
        EXPECT_TRUE(std::all_of(got.begin() + 16, got.end(), [](uint8_t b) { return b == 0x00; }));
        EXPECT_TRUE(
            std::all_of(want.begin() + 16, want.end(), [](uint8_t b) { return b == 0xFF; }));
    }
    // The system sectors the format writes, as the real disk has them: the ID sector, the FAT's
    // reserved sectors, the directory past its seven entries, cylinder 0 head 1 (no DISK BASIC),
    // C0 H0 R2. Its IPL in C0 H0 R1 is its own; the format writes none.
    EXPECT_EQ(ours.sector(0, 0, 3), realSector(0, 0, 3));
    EXPECT_EQ(ours.sector(1, 0, 2), realSector(1, 0, 2));
    EXPECT_EQ(ours.sector(1, 0, 3), realSector(1, 0, 3));
    EXPECT_EQ(ours.sector(0, 0, 2), realSector(0, 0, 2));
    for (int r = 1; r <= 16; ++r)
        EXPECT_EQ(ours.sector(0, 1, r), realSector(0, 1, r)) << r;
    const Bytes firstDirectory = ours.sector(1, 0, 4), realFirst = realSector(1, 0, 4);
    EXPECT_TRUE(std::equal(firstDirectory.begin() + 7 * 32, firstDirectory.end(),
                           realFirst.begin() + 7 * 32));
    for (int s = 1; s < 29; ++s) {
        const auto [c, h, r] = directorySectorOf(s * 8);
        EXPECT_EQ(ours.sector(c, h, r), realSector(c, h, r)) << s;
    }
    EXPECT_NE(ours.sector(0, 0, 1), realSector(0, 0, 1));
}

} // namespace
