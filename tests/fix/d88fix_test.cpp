// d88fix as a user runs it: the built binary on damaged disks that the builder makes, what it
// says, the file it writes, and that file read back with the built d88info and d88raw.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "tests/support/run.h"

using d88build::Bytes;
using d88build::Image;
using testsupport::asString;
using testsupport::readFile;
using testsupport::Result;
using testsupport::TempDir;

namespace {

// The build supplies these paths. The commands run inside a temporary directory, so a relative
// path would not lead to the binaries.
const std::string d88fix = D88FIX_PATH;
const std::string d88info = D88INFO_PATH;
const std::string d88raw = D88RAW_PATH;

// A 2D disk of 16 sectors of 256 bytes on 4 cylinders, each sector labelled.
Image sound()
{
    // Eight slots of 16 * (16 + 256) = 4352 bytes after a 688-byte header make 35504 bytes, the
    // size many expected messages quote. Slots 8 to 163 stay absent, which leaves them free for
    // tests that plant a broken entry.
    Image image = d88build::labelledDisk(8, 16, 1);
    image.name = "SOUND";
    return image;
}

// Each byte is widened before its shift: a byte of 0x80 or more shifted by 24 as an int would
// reach the sign bit.
uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// The file offset of record `i` of slot `slot` of the sound disk.
size_t recordAt(int slot, int i)
{
    // Holds only while the layout is untouched. Slot 5, record index 8 gives 688 + 21760 + 2176 =
    // 24624. Indexes start at 0, while d88fix's messages count records from 1, so index 4 is
    // "record 5".
    return 688 + size_t(slot) * 16 * (16 + 256) + size_t(i) * (16 + 256);
}

// The same disk with a header of 160 track entries: 16 bytes fewer, every offset 16 lower.
Bytes shortHeader(Bytes disk)
{
    // Entries of 0 mean an absent track and must stay 0. The others are lowered before the bytes
    // go, and the bytes erased, 672 to 687, are the entries of slots 160 to 163.
    for (int slot = 0; slot < 160; ++slot)
        if (const uint32_t e = le32(disk, 32 + 4 * size_t(slot)))
            d88build::putLE32(disk, 32 + 4 * size_t(slot), e - 16);
    disk.erase(disk.begin() + 672, disk.begin() + 688);
    // The disk size is taken from the shortened vector, so anything to lie after the image has to
    // be appended after this call.
    d88build::putLE32(disk, 28, uint32_t(disk.size()));
    return disk;
}

// One run of d88fix on `disk` in a directory of its own. The constructor writes disk.d88, puts the
// extra options before "-o out.d88 disk.d88" and keeps the result; a test then reads out.d88 or
// runs more commands beside it. File names are relative to that directory, which is why messages
// name plain "disk.d88".
struct Fixed {
    explicit Fixed(const Bytes& disk, std::vector<std::string> options = {})
    {
        // EXPECT and not ASSERT, as a fatal assertion returns from its function in a way that a
        // constructor does not allow.
        EXPECT_TRUE(d88build::writeFile(work / "disk.d88", disk));
        std::vector<std::string> argv{d88fix};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-o", "out.d88", "disk.d88"});
        result = testsupport::run(argv, work.path());
    }
    std::string out() const { return readFile(work / "out.d88"); }
    Result run(std::vector<std::string> argv) const { return testsupport::run(argv, work.path()); }

    TempDir work;
    Result result;
};

// A character array: an expected text that starts with it and goes on with a literal needs
// std::string(prefix) first, since two character pointers cannot be added.
const char prefix[] = "d88fix: disk.d88: ";

// Each line of `lines` as d88fix says it of disk.d88.
std::string prefixed(const std::string& lines)
{
    std::string said;
    for (size_t at = 0; at < lines.size();) {
        // Every line must end in a newline. Without one, find gives npos, the + 1 wraps to 0, and
        // the loop starts again from the beginning without end. An empty text gives an empty
        // result.
        const size_t end = lines.find('\n', at) + 1;
        said += prefix + lines.substr(at, end - at);
        at = end;
    }
    return said;
}

} // namespace

// Each case damages a copy of one sound disk in a way that can be undone in full, so one
// comparison with the sound bytes serves all of them. The damage is a function, run when its case
// comes up.
TEST(D88fix, MendsEachDamageAndTheDiskReadsWhole)
{
    const Bytes good = sound().bytes();
    struct Case {
        const char* what;
        std::function<Bytes()> damage;
        std::string said; // what follows "d88fix: disk.d88: " on each line
    } cases[] = {
        {"counts byte-swapped",
         [&] {
             Bytes b = good;
             // The count sits at bytes 4 and 5 of a record's header. 16 is 0x0010, and with its
             // bytes swapped 0x1000, or 4096.
             for (int i = 0; i < 16; ++i)
                 d88build::putLE16(b, recordAt(2, i) + 4, 0x1000);
             return b;
         },
         "image 0, slot 2, records 1-16: record count 4096 set to 16, the number of records the "
         "track holds (it was that, byte-swapped)\n"},
        {"a count of 0",
         [&] {
             Bytes b = good;
             d88build::putLE16(b, recordAt(3, 4) + 4, 0);
             return b;
         },
         "image 0, slot 3, record 5: record count 0 set to 16, the number of records the track "
         "holds\n"},
        {"counts that disagree",
         [&] {
             Bytes b = good;
             // Two records say 3 while the other fourteen still say 16. Equal mends on
             // neighbouring records share one line.
             d88build::putLE16(b, recordAt(1, 0) + 4, 3);
             d88build::putLE16(b, recordAt(1, 1) + 4, 3);
             return b;
         },
         "image 0, slot 1, records 1-2: record count 3 set to 16, the number of records the "
         "track holds\n"},
        {"track offsets into the header, past the disk, 2 GiB",
         [&] {
             Bytes b = good;
             // Three ways for an entry to be impossible: 100 is below the header's 688 bytes,
             // 35504 + 4 is beyond the file, and 0x90000000 is above 2 GiB. The sound disk has no
             // track on slots 20 to 22, so making them absent brings it back exactly.
             d88build::putLE32(b, 32 + 4 * 20, 100);
             d88build::putLE32(b, 32 + 4 * 21, uint32_t(good.size()) + 4);
             d88build::putLE32(b, 32 + 4 * 22, 0x90000000u);
             return b;
         },
         "image 0, slot 20: track offset 100 points into the header: made absent\n"
         "image 0, slot 21: track offset 35508 lies at or past the end of the file: made "
         "absent\n"
         "image 0, slot 22: track offset 2415919104 is 2 GiB or more: made absent\n"},
        {"one broken entry on a run of slots",
         [&] {
             Bytes b = good;
             // Eleven equal entries next to each other, to be told as one run of slots and not in
             // eleven lines.
             for (int slot = 30; slot <= 40; ++slot)
                 d88build::putLE32(b, 32 + 4 * size_t(slot), 100);
             return b;
         },
         "image 0, slots 30-40: track offset 100 points into the header: made absent\n"},
        {"a disk size below a header",
         [&] {
             Bytes b = good;
             d88build::putLE32(b, 28, 100);
             return b;
         },
         "image 0: disk size 100 set to 35504, the image's extent\n"},
        {"bytes after the last image",
         [&] {
             Bytes b = good;
             // The disk size is left alone, so these bytes belong to no image.
             b.insert(b.end(), 5, 0xE5);
             return b;
         },
         "the 5 bytes after the last image dropped\n"},
        {"a header of 160 entries", [&] { return shortHeader(good); },
         "image 0: a header of 160 track entries (672 bytes): written as one of 164 (688 bytes), "
         "its track offsets moved on by 16\n"},
        {"all together",
         [&] {
             Bytes b = good;
             // recordAt counts with the long header, so the records are damaged before shortHeader
             // moves them, and the loose bytes come last so that the disk size does not take them
             // in. The entry of 100 is lowered with the others, which is why the message says 84.
             // The lines come in d88fix's order, not in the order of the damage.
             for (int i = 0; i < 16; ++i)
                 d88build::putLE16(b, recordAt(2, i) + 4, 0x1000);
             d88build::putLE16(b, recordAt(3, 4) + 4, 0);
             d88build::putLE32(b, 32 + 4 * 20, 100);
             b = shortHeader(b);
             b.insert(b.end(), 5, 0xE5);
             return b;
         },
         "image 0, slot 20: track offset 84 points into the header: made absent\n"
         "image 0: a header of 160 track entries (672 bytes): written as one of 164 (688 bytes), "
         "its track offsets moved on by 16\n"
         "image 0, slot 2, records 1-16: record count 4096 set to 16, the number of records the "
         "track holds (it was that, byte-swapped)\n"
         "image 0, slot 3, record 5: record count 0 set to 16, the number of records the track "
         "holds\n"
         "the 5 bytes after the last image dropped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes damaged = c.damage();
        Fixed fixed(damaged);
        EXPECT_EQ(fixed.result.status, 0);
        const std::string said = prefixed(c.said);
        EXPECT_EQ(fixed.result.err, said);
        // For the short header this also needs the 16 bytes put back to be zero, as slots 160 to
        // 163 are absent on the sound disk.
        EXPECT_TRUE(fixed.out() == asString(good)) << "the sound disk again, byte for byte";

        // Said without writing, and the mended file needs nothing.
        Result dry = fixed.run({d88fix, "-n", "disk.d88"});
        // With -n, status 3 tells that there is something to mend, where the writing run ended
        // with 0 after mending it. The run on out.d88 has to give 0 and no message, so a mend may
        // not create a new complaint.
        EXPECT_EQ(dry.status, 3);
        EXPECT_EQ(dry.err, said);
        Result again = fixed.run({d88fix, "-n", "out.d88"});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.err, "");
    }
}

TEST(D88fix, KeepsWhatItCannotMendAndCutsNothingReadable)
{
    // A disk cut short in its last sector, with what no mend touches: sectors out of order,
    // foreign IDs, a deleted mark, a CRC status, a short data size, an ID stored twice; and a
    // count of 0 on top.
    Image image = sound();
    // None of this may be put right: d88fix has to leave the order, IDs, marks and status bytes as
    // they are. Slot 4 gets a copy of its first sector as a 17th record, and the builder then
    // gives that track counts of 17.
    std::reverse(image.tracks[0].begin(), image.tracks[0].end());
    image.tracks[1][3].c = 40;
    image.tracks[2][5].deletedMark = 0x10;
    image.tracks[2][6].status = 0xB0;
    image.tracks[3][7].data.resize(100);
    image.tracks[4].push_back(image.tracks[4][0]);
    // Copied before the count of 0 is set, so the reference differs from the damaged disk only in
    // what d88fix is to mend.
    Image reference = image; // as the mend is to leave it
    image.tracks[5][2].count = 0;
    Bytes damaged = image.bytes();
    // The sizes in the messages follow from here: 35504 - 156 for the short sector + 272 for the
    // added record = 35620, which the header still says, and 56 bytes less are in the file, 35564.
    damaged.resize(damaged.size() - 56);
    // 256 - 56 = 200 bytes are left of the last sector. The mended record gives that as its data
    // size, and the size code stays as it was, so the record is still told as short.
    reference.tracks[7][15].data.resize(200);

    Fixed fixed(damaged);
    // Status 3 although the file was written: every possible mend was made and something wrong
    // remains.
    EXPECT_EQ(fixed.result.status, 3) << "the last sector stays cut short";
    EXPECT_EQ(fixed.result.err,
              std::string(prefix) +
                  "image 0, slot 5, record 3: record count 0 set to 16, the number of records "
                  "the track holds\n" +
                  prefix +
                  "image 0, slot 7, record 16: data size 256 set to 200, the bytes the file "
                  "holds\n" +
                  prefix + "image 0: disk size 35620 set to 35564, the image's extent\n" + prefix +
                  "still wrong: image 0, slot 3, record 8: holds 100 of 256 bytes, fewer than its "
                  "size code says\n" +
                  prefix +
                  "still wrong: image 0, slot 7, record 16: holds 200 of 256 bytes, fewer than "
                  "its size code says\n");
    EXPECT_TRUE(fixed.out() == asString(reference.bytes()));

    // What d88info said of the damage is gone; what the disk is stays said.
    Result warned = fixed.run({d88info, "--check", "disk.d88"});
    EXPECT_EQ(warned.out, "disk.d88: 7 warnings: disk-size-past-file, foreign-ids, data-short, "
                          "duplicate-id, count-zero, counts-disagree, data-past-file\n");
    Result checked = fixed.run({d88info, "--check", "out.d88"});
    // Four warnings under three names. The last sector no longer runs past the file but now counts
    // as short, beside slot 3's record 8.
    EXPECT_EQ(checked.out, "out.d88: 4 warnings: foreign-ids, data-short, duplicate-id\n");

    // Every sector found before is found after, the same bytes, and the mended count finds
    // the rest of slot 5: the raw image is the reference disk's.
    ASSERT_TRUE(d88build::writeFile(fixed.work / "reference.d88", reference.bytes()));
    // The statuses are not looked at, as the three raw images are compared below.
    for (const char* disk : {"disk.d88", "out.d88", "reference.d88"})
        fixed.run({d88raw, "-q", "--per-track", "-o", std::string(disk) + ".img", disk});
    const std::string before = readFile(fixed.work / "disk.d88.img");
    const std::string after = readFile(fixed.work / "out.d88.img");
    EXPECT_TRUE(after == readFile(fixed.work / "reference.d88.img"));
    // A fatal check, because the loop below indexes both strings with one counter.
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i)
        if (before[i] != after[i]) {
            // Slots 0 to 4 fill 5 * 16 * 256 = 20480 bytes of the raw image, and slot 5's two
            // records before the count of 0 another 512. The first byte that differs must lie from
            // 20992 on and before slot 6 at 24576. Slot 3's short sector and slot 4's repeated one
            // must therefore not shift what follows them.
            EXPECT_GE(i, 5 * 16 * 256 + 2 * 256) << "only what the count of 0 hid";
            EXPECT_LT(i, 6 * 16 * 256);
            break;
        }
}

// An image that cannot be followed or recognised ends the chain, and the images before it are
// still written. That counts as success; status 1 is for a file from which no image at all can be
// written.
TEST(D88fix, WritesWhatCanStandAndSaysWhatCannot)
{
    Image zero = sound();
    zero.diskSize = 0;
    // Letters in every header field: the media and write-protect bytes are 0x61, and the disk size
    // reads as 0x61616161, or 1633771873.
    Bytes text(2000, 'a');
    struct Case {
        const char* what;
        Bytes file;
        int status;
        std::string said;
        size_t kept; // bytes of the file written
    } cases[] = {
        {"a disk size of 0 after a sound image", d88build::concat({sound().bytes(), zero.bytes()}),
         0,
         "image 1 has a disk size of 0, which chains it to itself: not written; the 35504 bytes "
         "from offset 35504 to the end dropped\n",
         35504},
        {"no D88 image after a sound one", d88build::concat({sound().bytes(), text}), 0,
         "image 1 is not a D88 image (media byte 0x61 and write-protect byte 0x61: neither is a "
         "D88's; the reserved bytes 18 to 25 are not zero; the disk size 1633771873 runs past "
         "the end of the file): not written; the 2000 bytes from offset 35504 to the end "
         "dropped\n",
         35504},
        {"no D88 image at all", text, 1,
         "image 0 is not a D88 image (media byte 0x61 and write-protect byte 0x61: neither is a "
         "D88's; the reserved bytes 18 to 25 are not zero; the disk size 1633771873 runs past "
         "the end of the file): not written; the 2000 bytes from offset 0 to the end dropped\n"
         "d88fix: disk.d88: no image could be written\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixed fixed(c.file);
        EXPECT_EQ(fixed.result.status, c.status);
        // Only the first line gets its prefix here; the case with a second line spells it out
        // itself.
        EXPECT_EQ(fixed.result.err, prefix + c.said);
        if (c.kept > 0) {
            EXPECT_TRUE(fixed.out() == asString(c.file).substr(0, c.kept));
        } else {
            // With nothing to write, no output file may appear, not even an empty one.
            EXPECT_EQ(fixed.work.entries(), std::vector<std::string>{"disk.d88"});
        }
    }
}

TEST(D88fix, CommandLineAndJson)
{
    Bytes b = sound().bytes();
    d88build::putLE16(b, recordAt(3, 4) + 4, 0);
    // A single loose byte, which belongs to no slot or record: the JSON line gives null for these,
    // and the message uses the singular.
    b.push_back(0);
    Fixed fixed(b, {"--json"});
    EXPECT_EQ(fixed.result.status, 0);
    EXPECT_EQ(fixed.result.err, "");
    EXPECT_EQ(fixed.result.out,
              "{\"file\":\"disk.d88\",\"image\":0,\"slot\":3,\"records\":\"record 5\","
              "\"kind\":\"record-count\",\"mended\":true,\"remains\":false,"
              "\"message\":\"record count 0 set to 16, "
              "the number of records the track holds\"}\n"
              "{\"file\":\"disk.d88\",\"image\":null,\"slot\":null,\"records\":null,"
              "\"kind\":\"bytes-dropped\",\"mended\":true,\"remains\":false,\"message\":\"the 1 "
              "byte after the last image dropped\"}\n");
    // Through a pipe, to standard output.
    Result piped = fixed.run({"/bin/sh", "-c", "'" + d88fix + "' disk.d88 2>/dev/null | cat"});
    // A pipe's status is that of its last command, here cat. What d88fix did shows in the bytes
    // compared next. Without -o the disk itself goes to standard output, and so --json, which
    // writes there too, is refused without -o below.
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.out == fixed.out());

    struct Usage {
        std::vector<std::string> args;
        std::string err;
    } usages[] = {
        {{}, "d88fix: no file given. Try 'd88fix --help'.\n"},
        {{"-n", "-o", "x", "disk.d88"}, "d88fix: -n writes nothing: no -o. Try 'd88fix --help'.\n"},
        {{"--json", "disk.d88"},
         "d88fix: --json says the changes on standard output: give -o OUT. Try 'd88fix "
         "--help'.\n"},
    };
    // disk.d88 exists in this directory, so status 2 comes from the arguments and not from a
    // missing file. Failures met while working, such as the output being the input, give 1.
    for (const Usage& u : usages) {
        std::vector<std::string> argv{d88fix};
        argv.insert(argv.end(), u.args.begin(), u.args.end());
        Result r = fixed.run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, u.err);
    }
    Result same = fixed.run({d88fix, "-o", "disk.d88", "disk.d88"});
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "d88fix: disk.d88: is the input file\n");
    Result version = fixed.run({d88fix, "--version"});
    EXPECT_EQ(version.out, "d88fix " D88_VERSION "\n");
}

TEST(D88fix, WritesASoundFileAsItWas)
{
    Image second = d88build::labelledDisk(2, 8, 2);
    second.name = "SECOND";
    second.mediaType = 0x10;
    // Three images of 35504, 9136 and 35504 bytes. The middle one has another media byte and
    // sector size, so nothing taken from the first image may be applied to the next.
    const Bytes file = d88build::concat({sound().bytes(), second.bytes(), sound().bytes()});
    Fixed fixed(file);
    EXPECT_EQ(fixed.result.status, 0);
    EXPECT_EQ(fixed.result.err, "");
    EXPECT_TRUE(fixed.out() == asString(file));
    Result dry = fixed.run({d88fix, "-n", "disk.d88"});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.err, "");
    EXPECT_EQ(fixed.work.entries(), (std::vector<std::string>{"disk.d88", "out.d88"}));
    // Stopped by a file-size limit (ulimit -f): said as any failed write, and nothing left behind.
    Result limited =
        testsupport::runUnderUlimit({d88fix, "-o", "big.d88", "disk.d88"}, fixed.work.path(), 8);
    // The file is 80144 bytes long and the limit of 8 blocks is at most 8192, so the write has to
    // fail partway. The directory listing after it shows that neither big.d88 nor a temporary file
    // stays.
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.err, "d88fix: big.d88: File too large\n");
    EXPECT_EQ(fixed.work.entries(), (std::vector<std::string>{"disk.d88", "out.d88"}));
    // A damaged file's mends are planned again on a copy of what they write, which the limit
    // stops too, with -n as well: said, never a process ended by the limit's signal.
    Bytes damaged = file;
    // recordAt counts from the start of the file, so this is a record of the first image.
    d88build::putLE16(damaged, recordAt(3, 4) + 4, 0);
    ASSERT_TRUE(d88build::writeFile(fixed.work / "damaged.d88", damaged));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-n"}, std::vector<std::string>{"-o", "big.d88"}}) {
        std::vector<std::string> argv{d88fix};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("damaged.d88");
        Result r = testsupport::runUnderUlimit(argv, fixed.work.path(), 8);
        EXPECT_EQ(r.status, 1);
        // The message names the input and not big.d88, and is the same with -n: the failure comes
        // at the temporary copy, before any output is begun.
        EXPECT_EQ(r.err, "d88fix: damaged.d88: a temporary file: File too large\n");
    }
    EXPECT_EQ(fixed.work.entries(),
              (std::vector<std::string>{"damaged.d88", "disk.d88", "out.d88"}));
}

// Each disk must come through byte for byte, with no message and status 0. This guards against
// mends that take a real disk's oddities for damage. Without the folder the test is skipped.
TEST(D88fix, FindsNothingToMendOnTheRealDisks)
{
    const std::string folder = REALDISKS_DIR;
    if (!std::filesystem::is_directory(folder))
        GTEST_SKIP() << "no real disks at " << folder;
    TempDir work;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".d88")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        // The command runs in `work`, so the folder has to be an absolute path. Each run writes
        // the same out.d88, which is compared before the next disk replaces it.
        Result r = testsupport::run({d88fix, "-o", "out.d88", entry.path().string()}, work.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(readFile(work / "out.d88") == readFile(entry.path().string()));
    }
}

namespace {

uint16_t le16(const Bytes& b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}

// What a strict reader reads of each slot of the first image: the records its first record's
// count says, laid from the track's offset, each ID with its data; a track whose records disagree
// on that count, or that the file cuts short, it refuses and reads nothing of.
std::map<int, std::vector<Bytes>> strictReading(const Bytes& file)
{
    std::map<int, std::vector<Bytes>> slots;
    const uint32_t diskSize = le32(file, 28);
    for (int slot = 0; slot < 164; ++slot) {
        const uint32_t e = le32(file, 32 + 4 * size_t(slot));
        // An entry equal to the disk size is still followed, provided the file holds a whole
        // record header there. With a disk size of 31152, slot 7 at 31152 is read.
        if (e == 0 || e > diskSize || e + 16 > file.size())
            continue;
        // A count of 0 leaves the loop unentered and the list empty, so the slot is left out of
        // the result just like a refused one.
        const size_t count = le16(file, e + 4);
        std::vector<Bytes> records;
        size_t at = e;
        for (size_t i = 0; i < count; ++i) {
            // One record that disagrees drops the whole track, including the records already
            // gathered.
            if (at + 16 > file.size() || le16(file, at + 4) != count) {
                records.clear();
                break;
            }
            const size_t size = le16(file, at + 14);
            if (at + 16 + size > file.size()) {
                records.clear();
                break;
            }
            // Keeps C, H, R and N and the data, not the count or the status bytes, so a mended
            // count alone does not make two readings differ.
            records.emplace_back(file.begin() + long(at), file.begin() + long(at + 4));
            records.back().insert(records.back().end(), file.begin() + long(at + 16),
                                  file.begin() + long(at + 16 + size));
            at += 16 + size;
        }
        if (!records.empty())
            slots[slot] = records;
    }
    return slots;
}

} // namespace

// Most fields here hold a believable value, so d88fix can only tell which one is wrong from the
// records around it. Each case gives the whole expected file and not just the messages, as some
// damage is to be left in place.
TEST(D88fix, FindsWhichFieldIsBrokenByWhatLiesWhereItPoints)
{
    const Bytes good = sound().bytes();
    const uint32_t size = uint32_t(good.size());
    Image second = d88build::labelledDisk(2, 8, 2);
    second.name = "SECOND";
    const Bytes two = d88build::concat({good, second.bytes()});
    // Slot 3 of records with counts of 0, then gap bytes where its last four were.
    Bytes gapped = good;
    for (int i = 0; i < 16; ++i)
        d88build::putLE16(gapped, recordAt(3, i) + 4, 0);
    std::fill(gapped.begin() + long(recordAt(3, 12)), gapped.begin() + long(recordAt(4, 0)), 0xE5);
    // 64 bytes more in slot 6's R8, the disk size grown with them: the records after it read
    // its data as headers, and a search of the track finds what they say.
    Bytes inserted = good;
    // Right after the header of R8, whose size field still says 256. The walk therefore leaves
    // that record 64 bytes too early and takes sector data for the next header.
    inserted.insert(inserted.begin() + long(recordAt(6, 7) + 16), 64, 0xE5);
    d88build::putLE32(inserted, 28, uint32_t(inserted.size()));
    // 40 bytes gone from slot 2's R6, the disk size and the later entries as they were: nothing
    // after is dropped for holding no record where the entries point.
    Bytes deleted = good;
    // The 40 bytes come from the start of R6's data, behind its header. The file is then 35464
    // bytes long, and the disk size is the one field expected to change.
    deleted.erase(deleted.begin() + long(recordAt(2, 5) + 16),
                  deleted.begin() + long(recordAt(2, 5) + 56));
    Bytes deletedMended = deleted;
    d88build::putLE32(deletedMended, 28, uint32_t(deleted.size()));
    Bytes gapMended = gapped;
    // Only the twelve records still there get a count; the gap bytes after them stay in the file
    // as they were.
    for (int i = 0; i < 12; ++i)
        d88build::putLE16(gapMended, recordAt(3, i) + 4, 12);

    struct Case {
        const char* what;
        Bytes damaged;
        Bytes mended;
        int status;
        std::string said; // what follows "d88fix: disk.d88: " on each line
    } cases[] = {
        {"a disk size one track short",
         [&] {
             Bytes b = good;
             // 31152, exactly where slot 7 begins.
             d88build::putLE32(b, 28, uint32_t(recordAt(7, 0)));
             return b;
         }(),
         good, 0, "image 0: disk size 31152 set to 35504: the image's tracks run on past it\n"},
        {"a disk size inside a track, and a second image after it",
         [&] {
             Bytes b = two;
             // 34688, the start of slot 7's record 14. The disk size also says where the next
             // image begins, so taken as it is it would cut this track and start the second image
             // among its records.
             d88build::putLE32(b, 28, uint32_t(recordAt(7, 13)));
             return b;
         }(),
         two, 0, "image 0: disk size 34688 set to 35504: the image's tracks run on past it\n"},
        {"one damaged count of sixteen",
         [&] {
             Bytes b = good;
             d88build::putLE16(b, recordAt(2, 5) + 4, 4);
             return b;
         }(),
         good, 0,
         "image 0, slot 2, record 6: record count 4 set to 16, the number of records the track "
         "holds\n"},
        {"counts of 0 and gap bytes after the records", gapped, gapMended, 3,
         "image 0, slot 3, records 1-12: record count 0 set to 12, the number of records the "
         "track holds\n"
         "still wrong: image 0, slot 3: R13-16 of the layout's R1-16 are missing\n"},
        {"a table entry zeroed",
         [&] {
             Bytes b = good;
             // Slot 4 ends at 688 + 5 * 4352 = 22448, and the records of slot 5's cylinder and
             // head are found there, so the entry can be restored instead of being left absent.
             d88build::putLE32(b, 32 + 4 * 5, 0);
             return b;
         }(),
         good, 0,
         "image 0, slot 5: track offset 0 set to 22448: the slot's records lie there intact, "
         "after slot 4's\n"},
        {"a table entry into another track's records",
         [&] {
             Bytes b = good;
             // 24624 is the header of slot 5's ninth record, so the entry leads to well-formed
             // records, but to those of the wrong track.
             d88build::putLE32(b, 32 + 4 * 6, uint32_t(recordAt(5, 8)));
             return b;
         }(),
         good, 0,
         "image 0, slot 6: track offset 24624 points within the records of slot 5; set to "
         "26800: the slot's records lie there intact, after slot 5's\n"},
        {"a table entry past the disk size, at no track",
         [&] {
             Bytes b = good;
             d88build::putLE32(b, 32 + 4 * 9, size + 100);
             // The added bytes put offset 35604 inside the file. The entry is judged by the disk
             // size and by what lies there, not by the end of the file.
             b.resize(b.size() + 500, 0xE5);
             return b;
         }(),
         [&] {
             Bytes b = good;
             return b;
         }(),
         0,
         "image 0, slot 9: track offset 35604 lies past the disk size 35504, where no track of "
         "its slot's cylinder and head is laid on from the tracks before it: made absent\n"
         "the 500 bytes after the last image dropped\n"},
        {"a table entry at the disk size, as the reader takes it",
         [&] {
             Bytes b = good;
             // 35504 exactly. This entry stays and nothing is said of it, whereas 35604 in the
             // case above is made absent.
             d88build::putLE32(b, 32 + 4 * 9, size);
             return b;
         }(),
         [&] {
             Bytes b = good;
             d88build::putLE32(b, 32 + 4 * 9, size);
             return b;
         }(),
         0, ""},
        {"a disk size one track short, a zeroed entry and a damaged count together",
         [&] {
             Bytes b = good;
             // The three hide one another: slot 7 seems to lie at the end of the disk, slot 5
             // seems absent and slot 2 has a count that disagrees. All must be found in one run,
             // with the disk size told last.
             d88build::putLE32(b, 28, uint32_t(recordAt(7, 0)));
             d88build::putLE32(b, 32 + 4 * 5, 0);
             d88build::putLE16(b, recordAt(2, 5) + 4, 4);
             return b;
         }(),
         good, 0,
         "image 0, slot 5: track offset 0 set to 22448: the slot's records lie there intact, "
         "after slot 4's\n"
         "image 0, slot 2, record 6: record count 4 set to 16, the number of records the track "
         "holds\n"
         "image 0: disk size 31152 set to 35504: the image's tracks run on past it\n"},
        {"the first slot's entry into the header",
         [&] {
             Bytes b = good;
             // Also an offset into the header, but here the slot's records follow the header, so
             // the entry is set to 688. The entry of 100 on the empty slot 20 was made absent.
             d88build::putLE32(b, 32, 680);
             return b;
         }(),
         good, 0,
         "image 0, slot 0: track offset 680 points into the header; set to 688: the slot's "
         "records lie there intact, after the header\n"},
        {"bytes inserted into a sector's data", inserted, inserted, 3,
         "note: image 0, slot 6: record counts not mended: a search of the track finds sectors "
         "past its 8 records that no track holds\n"
         "still wrong: image 0, slot 6: its record counts are not the 8 records it holds\n"
         "still wrong: image 0, slot 6: R9-16 of the layout's R1-16 are missing\n"},
        {"bytes lost from a sector's data, the disk size as it was", deleted, deletedMended, 3,
         "note: image 0, slot 2: record counts not mended: a search of the track finds sectors "
         "past its 6 records that no track holds\n"
         "image 0: disk size 35504 set to 35464, the image's extent\n"
         "still wrong: image 0, slot 2: its record counts are not the 6 records it holds\n"
         "still wrong: image 0, slot 2: R7-16 of the layout's R1-16 are missing\n"},
        {"a track cut short by its writer",
         [&] {
             Image image = sound();
             image.tracks[7].resize(1);
             // One record is left where its count says 16, and the file ends after it. In the
             // expected file the builder counts the one sector itself and writes 1.
             image.tracks[7][0].count = 16;
             return image.bytes();
         }(),
         [&] {
             Image image = sound();
             image.tracks[7].resize(1);
             return image.bytes();
         }(),
         3,
         "image 0, slot 7, record 1: record count 16 set to 1, the number of records the track "
         "holds\n"
         "still wrong: image 0, slot 7: R2-16 of the layout's R1-16 are missing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixed fixed(c.damaged);
        EXPECT_EQ(fixed.result.status, c.status);
        const std::string said = prefixed(c.said);
        EXPECT_EQ(fixed.result.err, said);
        EXPECT_TRUE(fixed.out() == asString(c.mended));
        // Where a strict reader read the damaged disk, it reads the mended one the same, on
        // every slot whose table entry was not the broken field.
        const std::string written = fixed.out();
        const Bytes out(written.begin(), written.end());
        const auto before = strictReading(c.damaged), after = strictReading(out);
        for (const auto& [slot, records] : before) {
            // A slot whose entry was changed now leads elsewhere, so its two readings are not
            // comparable.
            if (le32(c.damaged, 32 + 4 * size_t(slot)) != le32(out, 32 + 4 * size_t(slot)))
                continue;
            SCOPED_TRACE("slot " + std::to_string(slot));
            // Stops before at() would throw for a slot that could be read before the mend and no
            // longer can.
            ASSERT_TRUE(after.count(slot));
            EXPECT_TRUE(after.at(slot) == records);
        }
        // Mended again, nothing changes.
        Result again = fixed.run({d88fix, "-n", "out.d88"});
        // Nothing is left to mend, so a 3 here comes only from what is still wrong.
        EXPECT_EQ(again.status, c.status);
    }
}

TEST(D88fix, SaysAThousandAlikeMendsInALine)
{
    // One track of 10,000 sectors of 128 bytes, every other count 0 and the rest 1.
    Image image;
    // R is one byte, so it starts again at 0 after 255 and the same IDs come back many times. That
    // alone must not raise the status. Records 1, 3, 5 and so on have a count of 0 and the others
    // 1: two groups of 5000, of which 16 are listed and 4984 counted.
    for (int i = 0; i < 10000; ++i) {
        d88build::Sector s = d88build::filledSector(0, 0, i % 256, 0, 128, uint8_t(i));
        s.count = uint16_t(i % 2);
        image.tracks[0].push_back(s);
    }
    Fixed fixed(image.bytes());
    EXPECT_EQ(fixed.result.status, 0);
    EXPECT_EQ(fixed.result.err,
              std::string(prefix) +
                  "image 0, slot 0, records 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, "
                  "31, and 4984 more: record count 0 set to 10000, the number of records the "
                  "track holds\n" +
                  prefix +
                  "image 0, slot 0, records 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, "
                  "30, 32, and 4984 more: record count 1 set to 10000, the number of records the "
                  "track holds\n");
}

TEST(D88fix, KeepsAnEntryWhoseMendWouldMakeTheHeaderNoD88s)
{
    // An unknown media byte, and a table of eight entries of which two fall below the one
    // before: one more such sign and the header is no D88 header. Without the entry of 2 GiB,
    // two of seven entries fall back, which is that sign.
    Image image = d88build::labelledDisk(4, 16, 1);
    image.mediaType = 0x77;
    const uint32_t track = 16 * (16 + 256);
    // Slots 0 to 3 lie at 688, 5040, 9392 and 13744, and these entries follow: 0x90000000, 688,
    // 5040, 688. Slots 5 and 7 are below the entry before them. Taking slot 4 out leaves both
    // falls, as 688 is below 13744 too, but one entry fewer to set them against.
    image.trackOffsets = {{4, 0x90000000u}, {5, 688}, {6, 688 + track}, {7, 688}};
    const Bytes disk = image.bytes();
    Fixed fixed(disk);
    EXPECT_EQ(fixed.result.status, 3);
    EXPECT_EQ(fixed.result.err,
              std::string(prefix) +
                  "note: image 0, slot 4: not made absent (track offset 2415919104 is 2 GiB or "
                  "more: made absent): the header would then not pass as a D88 image's\n" +
                  prefix +
                  "still wrong: image 0: slot 4 holds no track, within the tracks of the "
                  "layout\n");
    // The mend is given up as a whole: the broken entry is told of and kept, and the output equals
    // the input.
    EXPECT_TRUE(fixed.out() == asString(disk));
    Result raw = fixed.run({d88raw, "-q", "-o", "out.img", "out.d88"});
    EXPECT_NE(raw.status, 1) << raw.err;
}

// The media byte is changed only with --media and only where the tracks fit a known medium. In the
// other cases the disk comes out as it went in, with no message and status 0, even where byte and
// tracks disagree.
TEST(D88fix, SetsTheMediaByteOfTheTracksOnlyWhenAsked)
{
    Image twoHD = d88build::commonDisk(77, 2, 8, 3, 0x00); // a 2HD disk said to be 2D
    const Bytes disk = twoHD.bytes();
    Bytes mended = disk;
    // Byte 27 of the header is the media byte, and the only one that may change.
    mended[27] = 0x20;
    Image odd = sound(); // 4 cylinders: no media makes such tracks
    odd.mediaType = 0x20;
    struct Case {
        const char* what;
        Bytes disk;
        std::vector<std::string> options;
        std::string err;
        Bytes out;
    } cases[] = {
        {"asked",
         disk,
         {"--media"},
         std::string(prefix) +
             "image 0: media 0x00 (2D) set to 0x20 (2HD), the media of the tracks: 77 cylinders x "
             "2 heads of 8 x 1024 bytes\n",
         mended},
        {"not asked", disk, {}, "", disk},
        {"tracks of no media", odd.bytes(), {"--media"}, "", odd.bytes()},
        {"the media it has", mended, {"--media"}, "", mended},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixed fixed(c.disk, c.options);
        EXPECT_EQ(fixed.result.status, 0);
        EXPECT_EQ(fixed.result.err, c.err);
        EXPECT_EQ(fixed.out(), testsupport::asString(c.out));
    }

    Fixed json(disk, {"--media", "--json"});
    EXPECT_EQ(
        json.result.out,
        "{\"file\":\"disk.d88\",\"image\":0,\"slot\":null,\"records\":null,\"kind\":\"media\","
        "\"mended\":true,\"remains\":false,\"message\":\"media 0x00 (2D) set to 0x20 (2HD), "
        "the media of the "
        "tracks: 77 cylinders x 2 heads of 8 x 1024 bytes\"}\n");
    Result dry = json.run({d88fix, "-n", "--media", "disk.d88"});
    // With --media the wrong byte counts as something to mend, so -n reports it by status 3.
    EXPECT_EQ(dry.status, 3);
    Result check = json.run({d88info, "--check", "out.d88"});
    EXPECT_EQ(check.status, 0) << check.out;
}

// MAME's floptool serves as a second reader with code of its own. The sound disk and each mended
// one are converted to MFI and the results compared, so agreement does not rest on this project's
// own reader.
TEST(D88fix, AStrictReaderReadsTheMendedDiskAsTheSoundOne)
{
    const std::string floptool = FLOPTOOL_PATH;
    if (floptool.empty())
        GTEST_SKIP() << "MAME's floptool is not installed";
    const Bytes good = sound().bytes();
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"counts byte-swapped",
         [](Bytes& b) {
             for (int i = 0; i < 16; ++i)
                 d88build::putLE16(b, recordAt(2, i) + 4, 0x1000);
         }},
        {"a count of 0", [](Bytes& b) { d88build::putLE16(b, recordAt(3, 4) + 4, 0); }},
        {"one damaged count", [](Bytes& b) { d88build::putLE16(b, recordAt(2, 5) + 4, 4); }},
        {"a disk size one track short",
         [](Bytes& b) { d88build::putLE32(b, 28, uint32_t(recordAt(7, 0))); }},
        {"a table entry zeroed", [](Bytes& b) { d88build::putLE32(b, 32 + 4 * 5, 0); }},
        {"a table entry into another track's records",
         [](Bytes& b) { d88build::putLE32(b, 32 + 4 * 6, uint32_t(recordAt(5, 8))); }},
        {"the first slot's entry into the header", [](Bytes& b) { d88build::putLE32(b, 32, 680); }},
    };
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "good.d88", good));
    // Converted once, before the cases. If this fails there is nothing to compare with, so the
    // test stops here.
    Result sound = testsupport::run({floptool, "flopconvert", "d88", "mfi", "good.d88", "good.mfi"},
                                    work.path());
    ASSERT_EQ(sound.status, 0) << sound.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = good;
        c.damage(damaged);
        ASSERT_TRUE(d88build::writeFile(work / "disk.d88", damaged));
        // All cases share these names. Without the removal, a run that wrote nothing would leave
        // the previous case's good output to be compared, and would pass.
        std::filesystem::remove(work / "out.d88");
        std::filesystem::remove(work / "out.mfi");
        Result fixed = testsupport::run({d88fix, "-o", "out.d88", "disk.d88"}, work.path());
        EXPECT_EQ(fixed.status, 0) << fixed.err;
        Result read = testsupport::run(
            {floptool, "flopconvert", "d88", "mfi", "out.d88", "out.mfi"}, work.path());
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_TRUE(readFile(work / "out.mfi") == readFile(work / "good.mfi"));
    }
}
