// d88hash: the digests of D88 files and of each image they hold, a digest of what each image's
// tracks hold whatever the header and the order of the tracks in the file say, and the entries of
// a DAT file that the files are.
#include "hash/hash.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/input.h"
#include "common/json.h"
#include "common/text.h"
#include "d88/d88file.h"
#include "hash/digest.h"
#include "layout/layout.h"

namespace {

const char usage[] = "usage: d88hash [-v] [--json] [--dat FILE.dat] FILE...\n";

const char help[] =
    "Prints the CRC32, MD5, SHA-1 and SHA-256 of each FILE and of each image it holds, and a\n"
    "content digest of each image that its name, write protection, media byte, the order of its\n"
    "tracks in the file and padding do not change. A FILE of - is standard input; an archive is\n"
    "every D88 file inside, ARCHIVE:MEMBER one.\n"
    "\n"
    "  --json            one JSON object a line for each file\n"
    "  --dat FILE.dat    name each file by the entry of a Logiqx XML DAT file that it matches\n"
    "  -v, --verbose     end with a line that sums up the files\n"
    "  -h, --help        print this help\n"
    "  --version         print the version\n";

constexpr int ok = 0, unmatched = 3;
constexpr int writeProtectOffset = 26; // header byte
// What the content digest begins with: a digest made another way is another version.
const char contentTag[] = "d88-content-1";

struct Options {
    bool json = false;
    bool verbose = false;
    const char* dat = nullptr;
    std::vector<const char*> files;
};

int fail(const std::string& what, const std::string& reason)
{
    return d88common::fail("d88hash", what, reason);
}

// A DAT file's entry: a rom of a game.
struct Entry {
    std::string game, rom;
    long long size = -1;
    std::string crc, md5, sha1, sha256; // lowercase; empty where the entry gives none
};

std::string lowered(const char* text)
{
    std::string s = text;
    for (char& ch : s)
        ch = char(ch >= 'A' && ch <= 'F' ? ch - 'A' + 'a' : ch);
    return s;
}

bool readDat(const char* path, std::vector<Entry>& entries, std::string& reason)
{
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(path);
    if (!parsed) {
        reason =
            parsed.status == pugi::status_file_not_found ? std::strerror(ENOENT)
            : parsed.status == pugi::status_io_error
                ? "it cannot be read"
                : "no XML at byte " + std::to_string(parsed.offset) + ": " + parsed.description();
        return false;
    }
    const pugi::xml_node datafile = doc.child("datafile");
    if (!datafile) {
        reason = "no Logiqx DAT file: it holds no datafile element";
        return false;
    }
    for (const pugi::xml_node game : datafile.children("game"))
        for (const pugi::xml_node rom : game.children("rom")) {
            Entry e;
            e.game = game.attribute("name").as_string();
            e.rom = rom.attribute("name").as_string();
            const pugi::xml_attribute size = rom.attribute("size");
            long long value = -1;
            if (size && d88common::parseNumber(size.as_string(), 0LL, (1LL << 62), value))
                e.size = value;
            e.crc = lowered(rom.attribute("crc").as_string());
            // Some writers drop a CRC's leading zeros.
            if (!e.crc.empty() && e.crc.size() < 8)
                e.crc.insert(0, 8 - e.crc.size(), '0');
            e.md5 = lowered(rom.attribute("md5").as_string());
            e.sha1 = lowered(rom.attribute("sha1").as_string());
            e.sha256 = lowered(rom.attribute("sha256").as_string());
            entries.push_back(e);
        }
    return true;
}

// Whether `d`, the digests of `size` bytes, are the entry's: by size and the strongest digest it
// gives.
bool matches(const Entry& e, const d88hash::Digests& d, long long size)
{
    if (e.size != size)
        return false;
    if (!e.sha256.empty())
        return e.sha256 == d.sha256;
    if (!e.sha1.empty())
        return e.sha1 == d.sha1;
    if (!e.md5.empty())
        return e.md5 == d.md5;
    return !e.crc.empty() && e.crc == d.crc32;
}

const Entry* findEntry(const std::vector<Entry>& entries, const d88hash::Digests& d, long long size)
{
    for (const Entry& e : entries)
        if (matches(e, d, size))
            return &e;
    return nullptr;
}

struct ImageHash {
    int index = 0;
    std::string name;
    int64_t offset = 0, size = 0;
    d88hash::Digests stored;
    std::string content;
};

// The content digest of the selected image (its layout in the man page): every present slot in
// order, with its track's own records in stored order, each its ID, density, mark and status and
// its data.
std::string contentDigest(d88::D88File& disk, const uint8_t* bytes, int64_t fileSize)
{
    d88layout::Listings listings;
    const d88layout::ImageTracks image = d88layout::readImage(disk, fileSize, listings);
    d88hash::Hasher h(d88hash::Hasher::Kind::sha256);
    h.add(reinterpret_cast<const uint8_t*>(contentTag), sizeof contentTag - 1);
    std::vector<d88::Record> buffer;
    for (const d88layout::Track& t : image.tracks) {
        const d88layout::Records records = d88layout::recordsOf(disk, *t.listing, buffer);
        h.add(uint8_t(t.slot));
        h.addLE16(uint32_t(std::min<size_t>(records.size(), 0xFFFF)));
        for (const d88::Record& r : records) {
            const uint8_t fields[7] = {r.c, r.h, r.r, r.n, r.density, r.deletedMark, r.status};
            h.add(fields, sizeof fields);
            // The data the file holds: the last record's may be cut short by the file's end.
            int64_t held = 0;
            if (r.dataOffset >= 0 && r.dataOffset <= fileSize && r.dataSize > 0)
                held = std::min<int64_t>(r.dataSize, fileSize - r.dataOffset);
            h.addLE16(uint32_t(held));
            if (held > 0)
                h.add(bytes + r.dataOffset, size_t(held));
        }
    }
    return h.finish().sha256;
}

struct FileHash {
    std::vector<std::string> notes; // what of the file is not listed, for standard error
    int64_t size = 0;
    d88hash::Digests stored;
    std::vector<ImageHash> images;
    enum class Verdict { none, exact, flipped } verdict = Verdict::none;
    const Entry* entry = nullptr;
    int flippedTo = 0; // the write-protect byte every image was given for the match
};

// Hashes `path`; false with `reason` set when it cannot be read.
bool hashFile(const char* path, const std::vector<Entry>* dat, FileHash& out, std::string& reason)
{
    d88::D88File disk;
    d88common::Input input;
    if (!d88common::openInput(disk, path, input, reason))
        return false;
    const int64_t size = disk.getFileSize();
    if (size < 0) {
        reason = "its size is unknown";
        return false;
    }
    d88common::FileBytes bytes;
    if (!bytes.resize(size_t(size)))
        throw std::bad_alloc();
    for (int64_t done = 0; done < size;) {
        const int32_t want = int32_t(std::min<int64_t>(size - done, 1 << 30));
        const int32_t got = disk.readBytes(done, bytes.data() + done, want);
        if (d88common::readFailed(disk, reason))
            return false;
        if (got < want) {
            reason = "the file changed while it was read";
            return false;
        }
        done += got;
    }
    disk.readFrom(bytes.data(), size);
    out.size = size;
    out.stored = d88hash::digestsOf(bytes.data(), size_t(size));

    for (int i = 0; i < disk.getImageCount(); ++i) {
        if (!d88common::selectInputImage(disk, i, input, reason))
            return false;
        ImageHash im;
        im.index = i;
        im.name = disk.getName();
        im.offset = disk.getImageOffset();
        const int64_t stated = uint32_t(disk.getImageSize());
        if (stated == 0) {
            // Every image the reader takes after it is it again.
            out.notes.push_back("image " + std::to_string(i) +
                                " is not listed: its disk size is 0: it chains to itself");
            break;
        }
        im.size = std::min<int64_t>(stated, size - im.offset);
        im.stored = im.offset == 0 && im.size == size
                        ? out.stored
                        : d88hash::digestsOf(bytes.data() + im.offset, size_t(im.size));
        im.content = contentDigest(disk, bytes.data(), size);
        if (d88common::readFailed(disk, reason))
            return false;
        out.images.push_back(im);
    }
    if (input.moreImages)
        out.notes.push_back(
            "more images follow the first 64, which the reader takes; they are not listed");

    if (dat) {
        out.entry = findEntry(*dat, out.stored, size);
        out.verdict = out.entry ? FileHash::Verdict::exact : FileHash::Verdict::none;
        // The flag an emulator sets and clears: the file with every image's set one way, then
        // the other.
        for (const int flag : {0x00, 0x10}) {
            if (out.entry)
                break;
            std::vector<uint8_t> edited(bytes.data(), bytes.data() + size);
            bool changed = false;
            for (const ImageHash& im : out.images)
                if (im.size > writeProtectOffset &&
                    edited[size_t(im.offset + writeProtectOffset)] != flag) {
                    edited[size_t(im.offset + writeProtectOffset)] = uint8_t(flag);
                    changed = true;
                }
            if (!changed)
                continue;
            out.entry = findEntry(*dat, d88hash::digestsOf(edited.data(), edited.size()), size);
            if (out.entry) {
                out.verdict = FileHash::Verdict::flipped;
                out.flippedTo = flag;
            }
        }
    }
    return true;
}

std::string quoted(const std::string& text)
{
    return d88common::jsonString(d88common::validUtf8(text));
}

std::string hexByte(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value & 0xFF);
    return text;
}

std::string digestsText(const d88hash::Digests& d)
{
    return " crc32 " + d.crc32 + " md5 " + d.md5 + " sha1 " + d.sha1 + " sha256 " + d.sha256;
}

std::string digestsJson(const d88hash::Digests& d)
{
    return "\"crc32\":\"" + d.crc32 + "\",\"md5\":\"" + d.md5 + "\",\"sha1\":\"" + d.sha1 +
           "\",\"sha256\":\"" + d.sha256 + "\"";
}

std::string textOf(const char* path, const FileHash& f, bool dat)
{
    std::string out =
        std::string(path) + ": file size " + std::to_string(f.size) + digestsText(f.stored);
    if (dat) {
        if (f.verdict == FileHash::Verdict::none)
            out += "; matches no entry";
        else
            out += "; matches " + quoted(f.entry->rom) + " of " + quoted(f.entry->game);
        if (f.verdict == FileHash::Verdict::flipped)
            out += " with header byte 26 of every image set to " + hexByte(f.flippedTo);
    }
    out += "\n";
    for (const ImageHash& im : f.images)
        out += std::string(path) + ": image " + std::to_string(im.index) + " offset " +
               std::to_string(im.offset) + " size " + std::to_string(im.size) +
               digestsText(im.stored) + " content " + im.content + "\n";
    return out;
}

std::string jsonOf(const char* path, const FileHash& f, bool dat)
{
    std::string out = "{\"file\":" + quoted(path) + ",\"size\":" + std::to_string(f.size) + "," +
                      digestsJson(f.stored) + ",\"images\":[";
    for (size_t i = 0; i < f.images.size(); ++i) {
        const ImageHash& im = f.images[i];
        out += std::string(i ? "," : "") + "{\"index\":" + std::to_string(im.index) +
               ",\"name\":" + quoted(im.name) + ",\"offset\":" + std::to_string(im.offset) +
               ",\"size\":" + std::to_string(im.size) + "," + digestsJson(im.stored) +
               ",\"content\":\"" + im.content + "\"}";
    }
    out += "]";
    if (dat) {
        out += ",\"dat\":";
        if (f.verdict == FileHash::Verdict::none)
            out += "null";
        else {
            out += "{\"game\":" + quoted(f.entry->game) + ",\"rom\":" + quoted(f.entry->rom);
            if (f.verdict == FileHash::Verdict::flipped)
                out += ",\"writeProtect\":" + std::to_string(f.flippedTo);
            out += "}";
        }
    }
    return out + "}\n";
}

int hashAll(const Options& o)
{
    std::vector<Entry> entries;
    std::string reason;
    if (o.dat && !readDat(o.dat, entries, reason))
        return fail(o.dat, reason);
    int unread = 0;
    const std::vector<std::string> inputs = d88common::expandInputs("d88hash", o.files, unread);
    bool unreadable = unread > 0, allMatched = unread == 0;
    int hashedCount = 0, matchedCount = 0;
    for (const std::string& name : inputs) {
        const char* path = name.c_str();
        FileHash f;
        bool hashed = false;
        try {
            hashed = hashFile(path, o.dat ? &entries : nullptr, f, reason);
        } catch (const std::bad_alloc&) {
            reason = "out of memory";
        } catch (const std::runtime_error& e) {
            reason = e.what();
        }
        if (!hashed) {
            fail(path, reason);
            unreadable = true;
            continue;
        }
        allMatched = allMatched && f.verdict == FileHash::Verdict::exact;
        ++hashedCount;
        matchedCount += f.verdict == FileHash::Verdict::exact;
        const std::string line = o.json ? jsonOf(path, f, o.dat) : textOf(path, f, o.dat);
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size())
            return fail("standard output", std::strerror(errno));
        if (!f.notes.empty())
            d88common::sayAll("d88hash", path, f.notes);
    }
    if (o.verbose) {
        const int failed = unread + int(inputs.size()) - hashedCount;
        std::string summary = d88common::counted(hashedCount + failed, "file") + ": " +
                              std::to_string(hashedCount) + " hashed";
        if (o.dat)
            summary += ", " + std::to_string(matchedCount) + " matched as they are";
        summary += ", " + std::to_string(failed) + " failed";
        d88common::saySummary("d88hash", summary);
    }
    return unreadable ? d88common::failureStatus : o.dat && !allMatched ? unmatched : ok;
}

} // namespace

int runD88hash(int argc, char** argv)
{
    Options o;
    d88common::CommandLine line("d88hash", usage, help);
    const int parsed = line.parse(
        argc, argv, {{"json", 0, false, 'j'}, {"dat", 0, true, 'd'}, {"verbose", 'v', false, 'v'}},
        [&](int key, const char* value) -> std::string {
            if (key == 'j') {
                o.json = true;
                return "";
            }
            if (key == 'v') {
                o.verbose = true;
                return "";
            }
            o.dat = value;
            return *value ? "" : "not a file name";
        });
    if (parsed >= 0)
        return parsed;
    o.files = line.operands();
    if (o.files.empty())
        return line.usageError("no FILE given");
    const int status = hashAll(o);
    return d88common::outputWritten("d88hash") ? status : d88common::failureStatus;
}
