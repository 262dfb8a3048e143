// D88 read into the model with every field, and written back: byte for byte for a sound file,
// with a note for each thing the model does not carry of an unsound one.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "d88/d88file.h"
#include "formats/d88.h"
#include "formats/formats.h"
#include "layout/formats.h"
#include "tests/support/run.h"

namespace {

using d88build::Bytes;
using d88build::Image;
using d88formats::Disk;
using d88formats::Report;

bool read(const Bytes& bytes, Disk& disk, Report& report, int image = 0)
{
    d88formats::ReadOptions options;
    options.image = image;
    return d88formats::readD88(bytes.data(), bytes.size(), options, disk, report);
}

Bytes write(const Disk& disk, Report& report)
{
    Bytes out;
    EXPECT_TRUE(d88formats::writeD88(disk, d88formats::WriteOptions(), out, report))
        << report.reason;
    return out;
}

std::string joined(const std::vector<std::string>& notes)
{
    std::string text;
    for (const std::string& n : notes)
        text += n + "\n";
    return text;
}

// The model holds what the builder wrote: each slot's records in stored order, every field.
void expectHolds(const Image& image, const Disk& disk)
{
    EXPECT_EQ(disk.mediaType, image.mediaType);
    EXPECT_EQ(disk.writeProtect, image.writeProtect != 0);
    for (size_t i = 0; i < 17; ++i)
        EXPECT_EQ(disk.nameField[i], i < image.name.size() ? uint8_t(image.name[i]) : 0) << i;
    size_t present = 0;
    for (const auto& [slot, records] : image.tracks)
        present += !records.empty();
    ASSERT_EQ(disk.tracks.size(), present);
    size_t t = 0;
    for (const auto& [slot, records] : image.tracks) {
        if (records.empty())
            continue;
        const d88formats::Track& track = disk.tracks[t++];
        SCOPED_TRACE("slot " + std::to_string(slot));
        EXPECT_EQ(track.cylinder * 2 + track.head, slot);
        ASSERT_EQ(track.sectors.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            const d88build::Sector& want = records[i];
            const d88formats::Sector& got = track.sectors[i];
            EXPECT_EQ(got.c, want.c);
            EXPECT_EQ(got.h, want.h);
            EXPECT_EQ(got.r, want.r);
            EXPECT_EQ(got.n, want.n);
            EXPECT_EQ(got.density, want.density);
            EXPECT_EQ(got.deletedMark, want.deletedMark);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.data, want.data) << "record " << i;
        }
    }
}

Image withTrack(std::vector<d88build::Sector> records, int slot = 0)
{
    Image image;
    image.tracks[slot] = std::move(records);
    return image;
}

d88build::Sector sector(int c, int h, int r, int n, size_t size, uint8_t fill)
{
    return d88build::filledSector(c, h, r, n, size, fill);
}

std::vector<std::pair<std::string, Image>> soundDisks()
{
    std::vector<std::pair<std::string, Image>> disks;
    for (size_t i = 0; i < d88layout::formatCount; ++i) {
        const d88layout::Format& f = d88layout::formats[i];
        const d88layout::Geometry& g = f.geometry;
        disks.push_back({f.name, d88build::commonDisk(g.cylinders, g.heads, int(g.sectors()), g.n,
                                                      uint8_t(f.media), g.fmTrack0N >= 0)});
    }
    Image single = d88build::commonDisk(40, 1, 16, 1, 0x00);
    single.name = "ONE SIDE";
    single.writeProtect = 0x10;
    disks.push_back({"single-sided, named, write-protected", single});

    Image duplicates = withTrack({sector(0, 0, 1, 1, 256, 0x11), sector(0, 0, 2, 1, 256, 0x22),
                                  sector(0, 0, 1, 1, 256, 0x33), sector(0, 0, 3, 1, 256, 0x44)});
    disks.push_back({"duplicate IDs on a track", duplicates});

    Image foreign = withTrack({sector(7, 1, 1, 1, 256, 1), sector(0, 0, 2, 1, 256, 2),
                               sector(0xFF, 0xFE, 0xF5, 1, 256, 3)},
                              4);
    disks.push_back({"IDs of another C and H than the slot's", foreign});

    Image errors = d88build::commonDisk(2, 2, 4, 1, 0x00);
    errors.tracks[0][0].status = 0xA0;
    errors.tracks[0][1].status = 0xB0;
    errors.tracks[1][2].status = 0xE0;
    errors.tracks[3][3].status = 0xF0;
    errors.tracks[2][0].deletedMark = 0x10;
    errors.tracks[2][0].status = 0x10;
    disks.push_back({"CRC errors, missing marks and deleted data", errors});

    std::vector<d88build::Sector> mixed;
    for (int n = 0; n <= 7; ++n)
        mixed.push_back(sector(0, 0, n + 1, n, size_t(128) << n, uint8_t(n)));
    disks.push_back({"sizes N 0 to 7 on one track", withTrack(mixed)});

    Image fm = d88build::commonDisk(3, 2, 16, 1, 0x00, true);
    disks.push_back({"FM track 0", fm});

    Image odd = withTrack(
        {sector(0, 0, 1, 2, 100, 5), sector(0, 0, 2, 2, 512, 6), sector(0, 0, 3, 6, 0, 7)});
    disks.push_back({"data of other sizes than 128 << N", odd});
    return disks;
}

TEST(D88Format, ReadsEveryFieldAndWritesASoundFileBackByteForByte)
{
    for (const auto& [what, image] : soundDisks()) {
        SCOPED_TRACE(what);
        const Bytes bytes = image.bytes();
        Disk disk;
        Report report;
        ASSERT_TRUE(read(bytes, disk, report)) << report.reason;
        EXPECT_EQ(joined(report.notes), "");
        expectHolds(image, disk);
        Report written;
        EXPECT_EQ(write(disk, written), bytes);
        EXPECT_EQ(joined(written.notes), "");
    }
}

TEST(D88Format, KeepsTheReservedBytesOfTheHeaderAndOfEachRecord)
{
    Bytes bytes = d88build::commonDisk(1, 2, 3, 1, 0x10).bytes();
    bytes[17] = 0x5A;      // past the name's terminating byte
    bytes[688 + 9] = 0x01; // the first record's reserved bytes
    bytes[688 + 13] = 0xFF;
    bytes[688 + 16 + 256 + 11] = 0x42; // the second record's
    Disk disk;
    Report report;
    ASSERT_TRUE(read(bytes, disk, report)) << report.reason;
    EXPECT_EQ(disk.reserved[0], 0x5A);
    EXPECT_EQ(disk.tracks[0].sectors[0].reserved[0], 0x01);
    EXPECT_EQ(disk.tracks[0].sectors[0].reserved[4], 0xFF);
    EXPECT_EQ(disk.tracks[0].sectors[1].reserved[2], 0x42);
    EXPECT_EQ(joined(report.notes), "");
    Report written;
    EXPECT_EQ(write(disk, written), bytes);
}

// Unsound files: each read whole, with a note naming what a D88 written of the model does not
// keep; that D88 is then sound.
TEST(D88Format, SaysWhatAConversionDoesNotKeepOfAnUnsoundFile)
{
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        const char* note;
    };
    const Case cases[] = {
        {"a record count that disagrees",
         [] {
             Image image = d88build::commonDisk(2, 2, 5, 1, 0x00);
             image.tracks[1][3].count = 7;
             return image.bytes();
         },
         "cylinder 0 head 1 (slot 1): a record count of 7 disagrees with its 5 records"},
        {"padding after a track",
         [] {
             Image image = d88build::commonDisk(2, 2, 4, 1, 0x00);
             image.tracks[0].push_back(sector(0, 0, 5, 1, 256, 0));
             Bytes b = image.bytes();
             // The fifth record turned into padding: its count says four.
             for (size_t at = 688, i = 0; i < 4; ++i, at += 16 + 256)
                 d88build::putLE16(b, at + 4, 4);
             d88build::putLE16(b, 688 + 4 * (16 + 256) + 4, 0);
             b[688 + 4 * (16 + 256) + 3] = 9;
             return b;
         },
         "cylinder 0 head 0 (slot 0): the 272 bytes after its records are not kept"},
        {"tracks out of slot order",
         [] {
             Image image = d88build::commonDisk(1, 2, 4, 1, 0x00);
             Bytes b = image.bytes();
             std::swap_ranges(b.begin() + 32, b.begin() + 36, b.begin() + 36);
             return b;
         },
         "its tracks are stored out of slot order; they are written in slot order"},
        {"two slots sharing a track",
         [] {
             Image image = d88build::commonDisk(2, 2, 4, 1, 0x00);
             image.trackOffsets[2] = 688;
             return image.bytes();
         },
         "cylinder 1 head 0 (slot 2): its records are those of slot 0"},
        {"the last record cut short by the end of the file",
         [] {
             Bytes b = d88build::commonDisk(2, 2, 4, 1, 0x00).bytes();
             b.resize(b.size() - 100);
             return b;
         },
         "C1 H1 R4 N1 (cylinder 1 head 1): its data is cut short by the end of the file: 156 of "
         "256 bytes are kept"},
        {"a table entry past the image",
         [] {
             Image image = d88build::commonDisk(2, 2, 4, 1, 0x00);
             image.trackOffsets[9] = 999999;
             return image.bytes();
         },
         "cylinder 4 head 1 (slot 9): its table entry 999999 points past the image's end"},
        {"a write-protect byte of neither value",
         [] {
             Image image = d88build::commonDisk(1, 2, 4, 1, 0x00);
             image.writeProtect = 0x01;
             return image.bytes();
         },
         "its write-protect byte 0x01 is kept as 0x10"},
        {"tracks past the disk size, within the file",
         [] {
             Image image = d88build::commonDisk(2, 2, 4, 1, 0x00);
             image.diskSize = 688 + 2 * 4 * (16 + 256);
             return image.bytes();
         },
         "its disk size 2864 falls short of tracks its table places in the file; they are read "
         "to the file's end"},
        {"a disk size short of the image's bytes",
         [] {
             Image image = d88build::commonDisk(2, 2, 4, 1, 0x00);
             Bytes b = image.bytes();
             d88build::putLE32(b, 28, uint32_t(b.size() - 16));
             return b;
         },
         "its bytes are not laid out as a D88 writer lays them (its disk size 5024, 5040 bytes "
         "of header and tracks); they are written so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = c.make();
        Disk disk;
        Report report;
        ASSERT_TRUE(read(bytes, disk, report)) << report.reason;
        EXPECT_NE(joined(report.notes).find(c.note), std::string::npos) << joined(report.notes);
        Report written;
        const Bytes out = write(disk, written);
        Disk again;
        Report second;
        ASSERT_TRUE(read(out, again, second)) << second.reason;
        EXPECT_EQ(joined(second.notes), "");
        Report rewritten;
        EXPECT_EQ(write(again, rewritten), out);
    }
}

TEST(D88Format, ReadsTheImageAskedForOfAChainAndCountsThem)
{
    Image a = d88build::commonDisk(1, 2, 2, 1, 0x00), b = d88build::commonDisk(1, 2, 3, 2, 0x10);
    a.name = "FIRST";
    b.name = "SECOND";
    const Bytes chain = d88build::concat({a.bytes(), b.bytes()});
    EXPECT_EQ(d88formats::countD88Images(chain.data(), chain.size()), 2);
    Disk disk;
    Report report;
    ASSERT_TRUE(read(chain, disk, report, 1)) << report.reason;
    expectHolds(b, disk);
    EXPECT_EQ(joined(report.notes), "");
    EXPECT_FALSE(read(chain, disk, report, 2));
    EXPECT_EQ(report.reason, "holds 2 images; there is no image 2");

    // Text after a chain is no image of it; an image of disk size 0 is counted once.
    std::string text(800, 'x');
    const Bytes trailed = d88build::concat({chain, Bytes(text.begin(), text.end())});
    EXPECT_EQ(d88formats::countD88Images(trailed.data(), trailed.size()), 2);
    Image self = d88build::commonDisk(1, 1, 2, 1, 0x00);
    self.diskSize = 0;
    const Bytes selfChained = self.bytes();
    EXPECT_EQ(d88formats::countD88Images(selfChained.data(), selfChained.size()), 1);
    EXPECT_EQ(d88formats::countD88Images(selfChained.data(), 600), 0);
}

TEST(D88Format, RefusesWhatIsNoD88FileAndSniffsOnlyPlausibleHeaders)
{
    std::string text;
    while (text.size() < 4000)
        text += "This is a line of text, not a disk. ";
    const Bytes notDisk(text.begin(), text.end());
    Disk disk;
    Report report;
    EXPECT_FALSE(read(notDisk, disk, report));
    EXPECT_EQ(report.reason.rfind("image 0 is not a D88 image (", 0), 0u) << report.reason;
    EXPECT_FALSE(read(Bytes(100, 0), disk, report));
    EXPECT_EQ(d88formats::sniffD88(notDisk.data(), notDisk.size()), 0);
    const Bytes zeros(4096, 0);
    EXPECT_EQ(d88formats::sniffD88(zeros.data(), zeros.size()), 0);
    const Bytes sound = d88build::commonDisk(2, 2, 4, 1, 0x00).bytes();
    EXPECT_GE(d88formats::sniffD88(sound.data(), sound.size()), 50);
    const Bytes chain = d88build::concat({sound, sound});
    EXPECT_GE(d88formats::sniffD88(chain.data(), chain.size()), 50);
    EXPECT_EQ(d88formats::formatOfContent(sound.data(), sound.size()),
              d88formats::formatNamed("d88"));
}

TEST(D88Format, WriterSaysWhatADiskOfTheModelHasAndD88CannotHold)
{
    Disk disk;
    disk.comment = "an IMD comment";
    d88formats::Track far;
    far.cylinder = 90;
    d88formats::Sector s;
    s.n = 2;
    s.data.assign(512, 1);
    far.sectors.push_back(s);
    d88formats::Track near = far;
    near.cylinder = 1;
    d88formats::Track again = near;
    d88formats::Sector huge;
    huge.r = 2;
    huge.n = 8;
    huge.data.assign(70000, 2);
    near.sectors.push_back(huge);
    disk.tracks = {near, again, far};
    Report report;
    const Bytes out = write(disk, report);
    EXPECT_EQ(joined(report.notes),
              "the comment is not kept: a D88 image holds none\n"
              "cylinder 1 head 0: a second track of that place is not kept\n"
              "cylinder 90 head 0: is not kept: a D88 image holds cylinders 0 to 81 of heads 0 "
              "and 1\n"
              "C0 H0 R2 N8 (cylinder 1 head 0): only the first 65535 of its 70000 bytes are "
              "kept\n");
    Disk back;
    Report second;
    ASSERT_TRUE(read(out, back, second)) << second.reason;
    ASSERT_EQ(back.tracks.size(), 1u);
    EXPECT_EQ(back.tracks[0].cylinder, 1);
    EXPECT_EQ(back.tracks[0].sectors[1].data.size(), 65535u);
}

// Real dumps: each written back as it was, or with notes saying why not.
TEST(D88Format, RealDisksComeBackAsTheyWereOrSayWhy)
{
    const std::string folder = REALDISKS_DIR;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        GTEST_SKIP() << folder << " is absent";
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.substr(name.size() - 3) != ".md" && name[0] != '.')
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string text = testsupport::readFile(folder + "/" + name);
        const Bytes bytes(text.begin(), text.end());
        Disk disk;
        Report report;
        ASSERT_TRUE(read(bytes, disk, report)) << report.reason;
        Report written;
        const Bytes out = write(disk, written);
        // The first image's own bytes, whatever follows it.
        const size_t diskSize =
            std::min<size_t>(bytes.size(), size_t(bytes[28]) | size_t(bytes[29]) << 8 |
                                               size_t(bytes[30]) << 16 | size_t(bytes[31]) << 24);
        if (report.notes.empty())
            EXPECT_EQ(out, Bytes(bytes.begin(), bytes.begin() + long(diskSize)));
        else
            EXPECT_FALSE(written.notes.empty() && out == bytes);
    }
}

} // namespace

TEST(D88Format, KeepsEverySectorASearchFindsPastATracksOwnRecords)
{
    // Slot 0's records give a count of 6, so that a search of it walks on into the records after
    // them; and slot 2's table entry points into slot 3, so that the tracks' bounds cut slot 3
    // short and its search walks on too. Every sector any search finds must be found again.
    Image image = d88build::commonDisk(2, 2, 4, 1, 0x00);
    for (d88build::Sector& s : image.tracks[0])
        s.count = 6;
    const Bytes bytes = [&] {
        Bytes b = image.bytes();
        const uint32_t slot3 = d88::readLE32(b.data() + 32 + 3 * 4);
        d88build::putLE32(b, 32 + 2 * 4, slot3 + 16 + 256);
        return b;
    }();
    Disk disk;
    Report report;
    ASSERT_TRUE(read(bytes, disk, report)) << report.reason;
    Report written;
    const Bytes out = write(disk, written);

    d88::D88File in, back;
    ASSERT_TRUE(in.openMemory(bytes.data(), int64_t(bytes.size())) && in.selectImage(0));
    ASSERT_TRUE(back.openMemory(out.data(), int64_t(out.size())) && back.selectImage(0));
    std::vector<d88::Record> walked(64);
    size_t found = 0;
    for (int slot = 0; slot < 4; ++slot) {
        const int n = in.readSearchedRecords(slot, walked.data(), int(walked.size()));
        for (int i = 0; i < n; ++i) {
            const d88::Record& r = walked[size_t(i)];
            Bytes a(2048), b(2048);
            const int32_t got = in.readSector(slot, r.c, r.h, r.r, r.n, a.data(), 2048);
            a.resize(size_t(got));
            b.resize(size_t(back.readSector(slot, r.c, r.h, r.r, r.n, b.data(), 2048)));
            EXPECT_EQ(a, b) << "slot " << slot << " C" << int(r.c) << " H" << int(r.h) << " R"
                            << int(r.r);
            found += got > 0;
        }
    }
    EXPECT_GT(found, 16u) << "the fixture's searches find nothing past the tracks";
    // Said where it happens, as what is added to the tracks.
    const std::string notes = joined(report.notes);
    for (const char* slot : {"cylinder 0 head 0 (slot 0)", "cylinder 1 head 1 (slot 3)"})
        EXPECT_NE(notes.find(std::string(slot) + ": a search walks on past its records and finds "),
                  std::string::npos)
            << notes;
}
