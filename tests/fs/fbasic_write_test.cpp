// Tests of writing F-BASIC disks: the format's empty disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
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

} // namespace
