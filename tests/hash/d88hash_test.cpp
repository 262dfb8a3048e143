// d88hash as a user runs it: its digests against coreutils' and zlib's own, the content digest
// against the edits it must not see and the ones it must, and the entries of DAT files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "tests/support/json.h"
#include "tests/support/run.h"

using d88build::Bytes;
using d88build::Image;
using testsupport::Json;
using testsupport::Result;
using testsupport::TempDir;

namespace {

const std::string d88hash = D88HASH_PATH;

// Two images of different sizes, names and flags.
Bytes twoImages()
{
    Image a = d88build::fiveSectorDisk(4), b = d88build::labelledDisk(3, 16, 1);
    a.name = "FIRST";
    b.name = "SECOND";
    b.writeProtect = 0x10;
    b.mediaType = 0x20;
    const Bytes first = a.bytes();
    return d88build::concat({first, b.bytes()});
}

// The one JSON line d88hash gives for one file.
Json jsonOf(const std::vector<std::string>& args, const std::string& dir, int status = 0)
{
    std::vector<std::string> argv = {d88hash, "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Result r = testsupport::run(argv, dir);
    EXPECT_EQ(r.status, status) << r.err;
    Json value;
    EXPECT_TRUE(testsupport::parsed(r.out, value));
    return value;
}

std::string crcOf(const std::string& bytes)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size()));
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", crc);
    return text;
}

// What coreutils' TOOL prints for `file`: its digest, or "" where the tool is not installed.
std::string digestBy(const std::string& tool, const std::string& file, const std::string& dir)
{
    if (tool.empty())
        return "";
    const Result r = testsupport::run({tool, file}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find(' '));
}

void expectDigestsOf(const Json& j, const std::string& file, const std::string& dir)
{
    const std::string bytes = testsupport::readFile(dir + "/" + file);
    EXPECT_EQ(j["size"].number, double(bytes.size()));
    EXPECT_EQ(j["crc32"].string, crcOf(bytes));
    struct {
        const char *key, *tool;
    } const tools[] = {{"md5", MD5SUM_PATH}, {"sha1", SHA1SUM_PATH}, {"sha256", SHA256SUM_PATH}};
    for (const auto& t : tools) {
        const std::string expected = digestBy(t.tool, file, dir);
        if (!expected.empty()) {
            EXPECT_EQ(j[t.key].string, expected) << t.key << " of " << file;
        }
    }
}

// The content digest of the only image of a file of `bytes`.
std::string contentOf(const Bytes& bytes)
{
    TempDir work;
    EXPECT_TRUE(d88build::writeFile(work / "disk.d88", bytes));
    const Json j = jsonOf({"disk.d88"}, work.path());
    EXPECT_EQ(j["images"].size(), 1u);
    return j["images"][0]["content"].string;
}

} // namespace

TEST(D88hash, DigestsAreTheToolsOwnForTheFileAndEachImage)
{
    TempDir work;
    const Bytes file = twoImages();
    ASSERT_TRUE(d88build::writeFile(work / "two.d88", file));
    const Json j = jsonOf({"two.d88"}, work.path());
    EXPECT_EQ(j["file"].string, "two.d88");
    expectDigestsOf(j, "two.d88", work.path());

    // Each image as d88split cuts it, hashed by the tools as a file of its own.
    ASSERT_EQ(j["images"].size(), 2u);
    const std::string whole = testsupport::asString(file);
    const size_t firstSize = d88build::fiveSectorDisk(4).bytes().size();
    const std::string parts[2] = {whole.substr(0, firstSize), whole.substr(firstSize)};
    const char* names[2] = {"FIRST", "SECOND"};
    for (size_t i = 0; i < 2; ++i) {
        const Json& im = j["images"][i];
        EXPECT_EQ(im["index"].number, double(i));
        EXPECT_EQ(im["name"].string, names[i]);
        EXPECT_EQ(im["offset"].number, i == 0 ? 0.0 : double(firstSize));
        const std::string part = "part" + std::to_string(i);
        ASSERT_TRUE(d88build::writeFile(work / part, Bytes(parts[i].begin(), parts[i].end())));
        expectDigestsOf(im, part, work.path());
        EXPECT_EQ(im["content"].string.size(), 64u);
    }
    EXPECT_NE(j["images"][0]["content"].string, j["images"][1]["content"].string);
}

TEST(D88hash, TextGivesALineForTheFileAndOneForEachImage)
{
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "two.d88", twoImages()));
    const Json j = jsonOf({"two.d88"}, work.path());
    const Result r = testsupport::run({d88hash, "two.d88"}, work.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto digests = [](const Json& d) {
        return " crc32 " + d["crc32"].string + " md5 " + d["md5"].string + " sha1 " +
               d["sha1"].string + " sha256 " + d["sha256"].string;
    };
    const Json& a = j["images"][0];
    const Json& b = j["images"][1];
    EXPECT_EQ(r.out, "two.d88: file size " + std::to_string(long(j["size"].number)) + digests(j) +
                         "\n" + "two.d88: image 0 offset 0 size " +
                         std::to_string(long(a["size"].number)) + digests(a) + " content " +
                         a["content"].string + "\n" + "two.d88: image 1 offset " +
                         std::to_string(long(b["offset"].number)) + " size " +
                         std::to_string(long(b["size"].number)) + digests(b) + " content " +
                         b["content"].string + "\n");
}

TEST(D88hash, ContentIsTheTracksRecordsAlone)
{
    Image base = d88build::fiveSectorDisk(4);
    base.name = "DISK";
    const Bytes plain = base.bytes();
    const std::string content = contentOf(plain);
    const size_t trackBytes = 5 * (16 + 1024);

    // Tracks 0 and 1 swapped in the file, the table following them.
    Bytes swapped = plain;
    std::copy(plain.begin() + 688, plain.begin() + 688 + long(trackBytes),
              swapped.begin() + 688 + long(trackBytes));
    std::copy(plain.begin() + 688 + long(trackBytes), plain.begin() + 688 + 2 * long(trackBytes),
              swapped.begin() + 688);
    d88build::putLE32(swapped, 32, uint32_t(688 + trackBytes));
    d88build::putLE32(swapped, 36, 688);

    Image renamed = base, protectedDisk = base, media = base, padded = base;
    renamed.name = "OTHER NAME";
    protectedDisk.writeProtect = 0x10;
    media.mediaType = 0x20;
    padded.diskSize = uint32_t(plain.size() + 4096); // zeros up to a larger disk size
    Bytes paddedBytes = padded.bytes();
    paddedBytes.resize(plain.size() + 4096);
    Bytes trailing = plain;
    trailing.resize(plain.size() + 500, 0xE5); // less than a header: no image

    Image dataByte = base, id = base, mark = base;
    d88build::findSector(dataByte, 1, 0, 3)->data[100] ^= 1;
    d88build::findSector(id, 0, 1, 5)->r = 6;
    d88build::findSector(mark, 1, 1, 2)->deletedMark = 0x10;

    struct Case {
        const char* what;
        Bytes bytes;
        bool same;
    } const cases[] = {
        {"renamed", renamed.bytes(), true},
        {"write-protected", protectedDisk.bytes(), true},
        {"another media byte", media.bytes(), true},
        {"tracks reordered in the file", swapped, true},
        {"padded to a larger disk size", paddedBytes, true},
        {"bytes after the image", trailing, true},
        {"one data byte changed", dataByte.bytes(), false},
        {"one ID changed", id.bytes(), false},
        {"a deleted-data mark", mark.bytes(), false},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.bytes, plain) << c.what;
        EXPECT_EQ(contentOf(c.bytes) == content, c.same) << c.what;
    }
}

TEST(D88hash, ContentIsTheManPagesBytes)
{
    if (std::string(SHA256SUM_PATH).empty())
        GTEST_SKIP() << "sha256sum is not installed";
    // Slots 0, 1 and 5 present, records out of order, of other densities, marks and sizes.
    Image disk = d88build::fiveSectorDisk(2);
    disk.tracks[5] = {d88build::filledSector(2, 1, 9, 1, 256, 0xA5),
                      d88build::filledSector(2, 1, 3, 0, 128, 0x00)};
    disk.tracks[5][0].density = 0x40;
    disk.tracks[5][0].deletedMark = 0x10;
    disk.tracks[5][1].status = 0xB0;
    std::swap(disk.tracks[0][0], disk.tracks[0][4]);
    Bytes stream;
    for (const char ch : std::string("d88-content-1"))
        stream.push_back(uint8_t(ch));
    for (const auto& [slot, records] : disk.tracks) {
        stream.push_back(uint8_t(slot));
        d88build::putLE16(stream, stream.size(), uint32_t(records.size()));
        for (const d88build::Sector& r : records) {
            stream.insert(stream.end(), {r.c, r.h, r.r, r.n, r.density, r.deletedMark, r.status});
            d88build::putLE16(stream, stream.size(), uint32_t(r.data.size()));
            stream.insert(stream.end(), r.data.begin(), r.data.end());
        }
    }
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "stream", stream));
    EXPECT_EQ(contentOf(disk.bytes()), digestBy(SHA256SUM_PATH, "stream", work.path()));
}

TEST(D88hash, NamesEachFileByTheDatEntryItMatches)
{
    TempDir work;
    Image disk = d88build::fiveSectorDisk(2);
    disk.name = "GAME";
    const Bytes plain = disk.bytes();
    disk.writeProtect = 0x10;
    const Bytes protectedBytes = disk.bytes();
    ASSERT_TRUE(d88build::writeFile(work / "plain.d88", plain));
    ASSERT_TRUE(d88build::writeFile(work / "protected.d88", protectedBytes));
    ASSERT_TRUE(d88build::writeFile(work / "other.d88", d88build::fiveSectorDisk(3).bytes()));
    const Json p = jsonOf({"plain.d88"}, work.path());
    const std::string size = std::to_string(long(p["size"].number));

    // The plain disk is entered by SHA-256, by SHA-1, by MD5 alone and by CRC alone, in four DAT
    // files; a SHA-256 goes before a SHA-1 that the entry gives wrong.
    const std::string entries[] = {"sha256=\"" + p["sha256"].string + "\" sha1=\"" +
                                       std::string(40, '0') + "\"",
                                   "sha1=\"" + p["sha1"].string + "\"",
                                   "md5=\"" + p["md5"].string + "\"",
                                   "crc=\"" + p["crc32"].string + "\""};
    for (const std::string& digest : entries) {
        SCOPED_TRACE(digest);
        testsupport::Result r;
        {
            std::FILE* f = std::fopen((work / "set.dat").c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fprintf(f,
                         "<?xml version=\"1.0\"?>\n<datafile>\n <header><name>set</name></header>\n"
                         " <game name=\"Other\"><rom name=\"o.d88\" size=\"1\" crc=\"00000000\"/>"
                         "</game>\n <game name=\"The Game\"><rom name=\"game.d88\" size=\"%s\" "
                         "%s/></game>\n</datafile>\n",
                         size.c_str(), digest.c_str());
            std::fclose(f);
        }
        const Json plainMatch = jsonOf({"--dat", "set.dat", "plain.d88"}, work.path());
        EXPECT_EQ(plainMatch["dat"]["game"].string, "The Game");
        EXPECT_EQ(plainMatch["dat"]["rom"].string, "game.d88");
        EXPECT_EQ(plainMatch["dat"]["writeProtect"].type, Json::Null);

        // The protected one is the entry with its flag cleared: said, and not a match as it is.
        const Json flipped = jsonOf({"--dat", "set.dat", "protected.d88"}, work.path(), 3);
        EXPECT_EQ(flipped["dat"]["game"].string, "The Game");
        EXPECT_EQ(flipped["dat"]["writeProtect"].number, 0.0);

        r = testsupport::run(
            {d88hash, "--dat", "set.dat", "plain.d88", "protected.d88", "other.d88"}, work.path());
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "");
        const std::string lines[] = {
            "plain.d88: file size " + size,
            "; matches \"game.d88\" of \"The Game\"\n",
            "protected.d88: file size ",
            "; matches \"game.d88\" of \"The Game\" with header byte 26 of every image set to "
            "0x00\n",
            "other.d88: file size ",
            "; matches no entry\n"};
        for (const std::string& l : lines)
            EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
    }

    // The other way: the entry is the protected dump, the file the plain one.
    const Json q = jsonOf({"protected.d88"}, work.path());
    std::FILE* f = std::fopen((work / "protected.dat").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f,
                 "<datafile><game name=\"G\"><rom name=\"g.d88\" size=\"%s\" md5=\"%s\"/>"
                 "</game></datafile>\n",
                 size.c_str(), q["md5"].string.c_str());
    std::fclose(f);
    const Json set = jsonOf({"--dat", "protected.dat", "plain.d88"}, work.path(), 3);
    EXPECT_EQ(set["dat"]["writeProtect"].number, 16.0);

    const Result all = testsupport::run({d88hash, "--dat", "set.dat", "plain.d88"}, work.path());
    EXPECT_EQ(all.status, 0);
    const Result broken =
        testsupport::run({d88hash, "--dat", "plain.d88", "plain.d88"}, work.path());
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "");
    EXPECT_EQ(broken.err.rfind("d88hash: plain.d88: ", 0), 0u) << broken.err;
}

TEST(D88hash, HashesTheOtherFilesWhenOneCannotBeRead)
{
    TempDir work;
    ASSERT_TRUE(d88build::writeFile(work / "disk.d88", d88build::fiveSectorDisk(1).bytes()));
    ASSERT_TRUE(d88build::writeFile(work / "short.d88", Bytes(100, 0)));
    ASSERT_EQ(mkdir((work / "dir").c_str(), 0755), 0);
    const Result r =
        testsupport::run({d88hash, "missing.d88", "short.d88", "dir", "disk.d88"}, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("disk.d88: file size ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "d88hash: missing.d88: No such file or directory\n"
                     "d88hash: short.d88: no D88 image: the file is shorter than a 688-byte "
                     "header\n"
                     "d88hash: dir: Is a directory\n");
}

TEST(D88hash, SaysWhatItDoesNotList)
{
    TempDir work;
    Image loop;
    loop.name = "LOOP";
    loop.diskSize = 0;
    const Bytes first = d88build::fiveSectorDisk(1).bytes();
    ASSERT_TRUE(d88build::writeFile(work / "loop.d88", d88build::concat({first, loop.bytes()})));
    std::vector<Bytes> many(65, d88build::Image().bytes());
    ASSERT_TRUE(d88build::writeFile(work / "many.d88", d88build::concat(many)));
    const Result r = testsupport::run({d88hash, "--json", "loop.d88", "many.d88"}, work.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "d88hash: loop.d88: image 1 is not listed: its disk size is 0: it chains to "
                     "itself\n"
                     "d88hash: many.d88: more images follow the first 64, which the reader "
                     "takes; they are not listed\n");
    const size_t lineEnd = r.out.find('\n');
    Json loopJson, manyJson;
    ASSERT_TRUE(testsupport::parsed(r.out.substr(0, lineEnd), loopJson));
    ASSERT_TRUE(testsupport::parsed(r.out.substr(lineEnd + 1), manyJson));
    EXPECT_EQ(loopJson["images"].size(), 1u);
    EXPECT_EQ(manyJson["images"].size(), 64u);
}

TEST(D88hash, UsageErrors)
{
    TempDir work;
    const std::vector<std::string> cases[] = {{}, {"--dat"}, {"--bogus", "x"}};
    for (const auto& args : cases) {
        std::vector<std::string> argv = {d88hash};
        argv.insert(argv.end(), args.begin(), args.end());
        const Result r = testsupport::run(argv, work.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Try 'd88hash --help'"), std::string::npos) << r.err;
    }
}
