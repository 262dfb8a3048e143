// Disks inside archives, as the commands read them: archives written here by libarchive, of the
// builder's disks, read by the built commands and compared with the same disks as plain files.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>

#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "builder/lha_archive.h"
#include "tests/support/run.h"

using d88build::Bytes;
using testsupport::Result;
using testsupport::run;
using testsupport::TempDir;

namespace {

const std::string d88info = D88INFO_PATH, d88raw = D88RAW_PATH, d88hash = D88HASH_PATH,
                  d88fix = D88FIX_PATH, d88fs = D88FS_PATH, d88split = D88SPLIT_PATH,
                  d88diff = D88DIFF_PATH;

struct Member {
    std::string name; // as UTF-8
    Bytes bytes;
};

// Writes `members` as an archive of `format` through `filter` (ARCHIVE_FILTER_NONE for none);
// `options` as archive_write_set_options takes them.
bool writeArchive(const std::string& path, int format, int filter,
                  const std::vector<Member>& members, const char* options = nullptr)
{
    // libarchive converts names from the locale's character set.
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    locale_t previous = uselocale(utf8);
    struct archive* a = archive_write_new();
    bool ok =
        archive_write_set_format(a, format) == ARCHIVE_OK &&
        (filter == ARCHIVE_FILTER_NONE || archive_write_add_filter(a, filter) == ARCHIVE_OK) &&
        (!options || archive_write_set_options(a, options) == ARCHIVE_OK) &&
        archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
    for (const Member& m : members) {
        if (!ok)
            break;
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname_utf8(e, m.name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, la_int64_t(m.bytes.size()));
        ok = archive_write_header(a, e) == ARCHIVE_OK &&
             archive_write_data(a, m.bytes.data(), m.bytes.size()) == la_ssize_t(m.bytes.size());
        archive_entry_free(e);
    }
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    uselocale(previous);
    freelocale(utf8);
    return ok;
}

Bytes readBytes(const std::string& path)
{
    Bytes b;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF)
            b.push_back(uint8_t(c));
        std::fclose(f);
    }
    return b;
}

// The builder's disks the archives hold: two of other geometries, and a chain of two images.
struct Disks {
    Bytes five = d88build::fiveSectorDisk(4).bytes();
    Bytes sixteen = d88build::labelledDisk(6, 16, 1).bytes();
    Bytes chain = d88build::concat(
        {d88build::fiveSectorDisk(2).bytes(), d88build::labelledDisk(2, 8, 2).bytes()});
};

} // namespace

TEST(Archives, EveryKindIsReadAsThePlainFilesAre)
{
    const Disks disks;
    struct Case {
        const char* file;
        int format, filter;
        const char* options;
    } cases[] = {
        {"disks.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, nullptr},
        {"stored.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, "zip:compression=store"},
        {"disks.7z", ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE, nullptr},
        {"disks.tar", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_NONE, nullptr},
        {"disks.tar.gz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP, nullptr},
        {"disks.tar.xz", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_XZ, nullptr},
        {"disks.tar.bz2", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_BZIP2, nullptr},
        {"disks.tar.zst", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_ZSTD, nullptr},
    };
    TempDir dir;
    ASSERT_TRUE(d88build::writeFile(dir / "five.d88", disks.five));
    ASSERT_TRUE(d88build::writeFile(dir / "chain.d88", disks.chain));
    const Result plainHash = run({d88hash, "five.d88", "chain.d88"}, dir.path());
    ASSERT_EQ(plainHash.status, 0) << plainHash.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A file that is no disk by its name is passed over.
        ASSERT_TRUE(writeArchive(dir / c.file, c.format, c.filter,
                                 {{"five.d88", disks.five},
                                  {"notes.txt", Bytes(700, 'x')},
                                  {"sub/chain.D77", disks.chain}},
                                 c.options));
        const std::string a = c.file;
        Result r = run({d88hash, a}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        std::string expected = plainHash.out;
        for (size_t at = 0; (at = expected.find("five.d88", at)) != std::string::npos;
             at += a.size() + 9)
            expected.replace(at, 8, a + ":five.d88");
        for (size_t at = 0; (at = expected.find("chain.d88", at)) != std::string::npos;
             at += a.size() + 14)
            expected.replace(at, 9, a + ":sub/chain.D77");
        EXPECT_EQ(r.out, expected);

        // One member by name, to a command of one disk.
        r = run({d88raw, "--image", "1", a + ":sub/chain.D77"}, dir.path());
        const Result plain = run({d88raw, "--image", "1", "chain.d88"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain.out);
        EXPECT_FALSE(r.out.empty());
        // The compare commands read members as files.
        r = run({d88diff, "five.d88", a + ":five.d88"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        r = run({d88raw, a}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "d88raw: " + a + ": an archive of 2 D88 files; name one as " + a + ":MEMBER\n");
    }
}

TEST(Archives, ACompressedDiskAndAnArchiveOfOneAreThatDisk)
{
    const Disks disks;
    TempDir dir;
    ASSERT_TRUE(d88build::writeFile(dir / "five.d88", disks.five));
    ASSERT_TRUE(writeArchive(dir / "five.d88.gz", ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_GZIP,
                             {{"data", disks.five}}));
    ASSERT_TRUE(writeArchive(dir / "five.xz", ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_XZ,
                             {{"data", disks.five}}));
    ASSERT_TRUE(writeArchive(dir / "one.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                             {{"five.d88", disks.five}}));
    const Result plain = run({d88raw, "five.d88"}, dir.path());
    for (const char* file : {"five.d88.gz", "five.xz", "one.zip"}) {
        SCOPED_TRACE(file);
        const Result r = run({d88raw, file}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain.out);
        const Result check = run({d88info, "--check", "--json", file}, dir.path());
        EXPECT_EQ(check.status, 0) << check.err;
    }
    const Result brief = run({d88info, "--brief", "five.d88.gz", "five.xz"}, dir.path());
    EXPECT_EQ(brief.out.find("five.d88.gz:five.d88: 1 image"), 0u) << brief.out;
    EXPECT_NE(brief.out.find("\nfive.xz:five: 1 image"), std::string::npos) << brief.out;
}

TEST(Archives, NamesInShiftJisAreShownAsUtf8)
{
    const Disks disks;
    TempDir dir;
    // "ディスク.d88", stored as Shift-JIS with no UTF-8 flag, as Japanese systems write them.
    const std::string name = "\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xB9\xE3\x82\xAF.d88";
    ASSERT_TRUE(writeArchive(dir / "sjis.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                             {{name, disks.five}}, "zip:hdrcharset=CP932"));
    const Bytes zip = readBytes(dir / "sjis.zip");
    const std::string stored = "\x83\x66\x83\x42\x83\x58\x83\x4E.d88";
    ASSERT_NE(std::string(zip.begin(), zip.end()).find(stored), std::string::npos)
        << "the test's archive does not hold a Shift-JIS name";
    Result r = run({d88info, "--brief", "sjis.zip"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("sjis.zip:" + name + ": 1 image"), 0u) << r.out;
    r = run({d88raw, "sjis.zip:" + name}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, run({d88raw, dir / "sjis.zip"}, dir.path()).out);
}

TEST(Archives, DamageIsSaidForItsMemberAndTheOthersAreRead)
{
    const Disks disks;
    TempDir dir;
    ASSERT_TRUE(writeArchive(dir / "two.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                             {{"a.d88", disks.five}, {"b.d88", disks.sixteen}},
                             "zip:compression=store"));
    Bytes zip = readBytes(dir / "two.zip");
    // A byte of a.d88's data changed: its CRC no longer holds.
    ASSERT_GT(zip.size(), 2000u);
    zip[1000] ^= 0xFF;
    ASSERT_TRUE(d88build::writeFile(dir / "damaged.zip", zip));
    ASSERT_TRUE(d88build::writeFile(dir / "b.d88", disks.sixteen));

    Result r = run({d88hash, "damaged.zip"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("d88hash: damaged.zip:a.d88: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const std::string bHash = run({d88hash, "b.d88"}, dir.path()).out;
    EXPECT_NE(r.out.find("damaged.zip:b.d88: file size " + std::to_string(disks.sixteen.size())),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(bHash.substr(bHash.find(" file size"), 100)), std::string::npos);

    // gzip's own CRC is checked, which libarchive leaves unread: a changed byte of the CRC.
    ASSERT_TRUE(writeArchive(dir / "b.d88.gz", ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_GZIP,
                             {{"data", disks.sixteen}}));
    Bytes gz = readBytes(dir / "b.d88.gz");
    gz[gz.size() - 6] ^= 0x5A;
    ASSERT_TRUE(d88build::writeFile(dir / "b.d88.gz", gz));

    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{d88raw, "b.d88.gz"},
         "d88raw: b.d88.gz: its gzip data is damaged: incorrect data check\n"},
        {{d88raw, "two.zip:c.d88"}, "d88raw: two.zip:c.d88: no member c.d88 in the archive\n"},
        {{d88info, "--check", "notes.zip"},
         "d88info: notes.zip: an archive that holds no D88 file (.d88, .d77, .d68, .88d)\n"},
        {{d88split, "notes.zip"},
         "d88split: notes.zip: an archive that holds no D88 file (.d88, .d77, .d68, .88d)\n"},
        {{d88fs, "put", "two.zip:a.d88", "b.d88"},
         "d88fs: two.zip:a.d88: a disk inside an archive cannot be changed in place; unpack it "
         "first\n"},
    };
    ASSERT_TRUE(writeArchive(dir / "notes.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                             {{"notes.txt", Bytes(10, 'x')}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        r = run(c.args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_EQ(readBytes(dir / "two.zip").size(), zip.size()) << "the archive was changed";
}

TEST(Archives, AFileWhoseNameHoldsAColonIsThatFile)
{
    const Disks disks;
    TempDir dir;
    ASSERT_TRUE(writeArchive(dir / "a.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                             {{"x.d88", disks.five}}));
    ASSERT_TRUE(d88build::writeFile(dir / "a.zip:x.d88", disks.sixteen));
    const Result r = run({d88raw, "a.zip:x.d88"}, dir.path());
    ASSERT_TRUE(d88build::writeFile(dir / "sixteen.d88", disks.sixteen));
    EXPECT_EQ(r.out, run({d88raw, "sixteen.d88"}, dir.path()).out);
}

TEST(Archives, D88fixMendsEveryDiskOfACollectionIntoADirectory)
{
    const Disks disks;
    TempDir dir;
    // The second disk's last byte cut off: a mend to make.
    Bytes cut = disks.sixteen;
    cut.pop_back();
    ASSERT_TRUE(writeArchive(dir / "set.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                             {{"a/five.d88", disks.five}, {"b/cut.d88", cut}}));
    ASSERT_TRUE(d88build::writeFile(dir / "five.d88", disks.five));

    Result r = run({d88fix, "-n", "-v", "set.zip", "five.d88"}, dir.path());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("d88fix: set.zip:b/cut.d88: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("d88fix: 3 files: 2 sound, 1 to mend or still wrong, 0 failed\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"five.d88", "set.zip"}));

    r = run({d88fix, "-d", "out", "-v", "set.zip"}, dir.path());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(readBytes(dir / "out/five.d88"), disks.five);
    ASSERT_TRUE(d88build::writeFile(dir / "cut.d88", cut));
    EXPECT_EQ(run({d88fix, "-o", "cut-mended.d88", "cut.d88"}, dir.path()).status, 3);
    EXPECT_EQ(readBytes(dir / "out/cut.d88"), readBytes(dir / "cut-mended.d88"));
    EXPECT_NE(readBytes(dir / "out/cut.d88"), cut);
    // Two files of one name: the second is not written over the first.
    r = run({d88fix, "-d", "out2", "set.zip:a/five.d88", "five.d88"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "d88fix: out2/five.d88: written already from an earlier file of that name; "
                     "five.d88 is not written\n");
    r = run({d88fix, "set.zip", "five.d88"}, dir.path());
    EXPECT_EQ(r.status, 2);
}

TEST(Archives, LhaMembersByTheirShiftJisNamesAndTheirCrc)
{
    const Disks disks;
    TempDir dir;
    // "ゲーム.d88" in Shift-JIS, as LHA archives of these disks name them.
    const std::string stored = "\x83\x51\x81\x5B\x83\x80.d88";
    const std::string shown = "\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0.d88";
    Bytes lzh = d88build::lhaArchive({{stored, disks.five}, {"B.D88", disks.sixteen}});
    ASSERT_TRUE(d88build::writeFile(dir / "games.lzh", lzh));
    ASSERT_TRUE(d88build::writeFile(dir / "five.d88", disks.five));
    ASSERT_TRUE(d88build::writeFile(dir / "b.d88", disks.sixteen));
    Result r = run({d88info, "--brief", "games.lzh"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("games.lzh:" + shown + ": 1 image"), 0u) << r.out;
    EXPECT_NE(r.out.find("\ngames.lzh:B.D88: 1 image"), std::string::npos) << r.out;
    r = run({d88raw, "games.lzh:" + shown}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, run({d88raw, "five.d88"}, dir.path()).out);

    // A byte of the first member's data changed: its CRC-16 says so, and the second is read.
    lzh[200] ^= 0x01;
    ASSERT_TRUE(d88build::writeFile(dir / "damaged.lzh", lzh));
    r = run({d88hash, "damaged.lzh"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("d88hash: damaged.lzh:" + shown + ": ", 0), 0u) << r.err;
    const std::string b = run({d88hash, "b.d88"}, dir.path()).out;
    EXPECT_NE(r.out.find("damaged.lzh:B.D88: " + b.substr(b.find("file size"), 60)),
              std::string::npos)
        << r.out;
}

TEST(Archives, CommandsOfManyFilesSumThemUp)
{
    const Disks disks;
    TempDir dir;
    Bytes cut = disks.sixteen;
    cut.resize(cut.size() - 100);
    ASSERT_TRUE(writeArchive(dir / "set.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                             {{"five.d88", disks.five}, {"cut.d88", cut}}));
    Result r = run({d88info, "--check", "-v", "set.zip", "missing.d88"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(r.err.find("d88info: 3 files")),
              "d88info: 3 files: 1 without warnings, 1 with warnings, 1 failed\n");
    EXPECT_EQ(r.out.rfind("set.zip:cut.d88: ", 0), 0u) << r.out;
    r = run({d88hash, "-v", "set.zip"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "d88hash: 2 files: 2 hashed, 0 failed\n");
}

TEST(Archives, ADiskNamedWithAnArchivesSignatureIsTheDisk)
{
    // A header that is not a sound D88's, its name the signature of a ZIP file: libarchive reads
    // a member of no name and then breaks off, and the file is read as the D88 file it is.
    d88build::Image image = d88build::fiveSectorDisk(4);
    image.name = std::string("PK\x03\x04", 4);
    image.mediaType = 0x55;
    image.writeProtect = 0x55;
    TempDir dir;
    ASSERT_TRUE(d88build::writeFile(dir / "pk.d88", image.bytes()));
    Result r = run({d88raw, "pk.d88"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("d88raw: pk.d88: image 0 is not a D88 image (it is a zip archive", 0), 0u)
        << r.err;
    r = run({d88raw, "--force", "pk.d88"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 4u * 5 * 1024);
}
