#include "layout/header.h"

#include "layout/meaning.h"

#include <cstring>

namespace d88layout {

namespace {

// Where the first track of the 160-entry header variant begins: no track begins before it.
constexpr uint32_t shortestHeader = 672;
constexpr uint32_t twoGiB = 0x80000000u;

// The archives and compressed files that a D88 file is often kept in, by the signature each format
// puts at the start of its file.
struct Signature {
    const char* kind;
    const char* bytes;
    size_t size;
    const char* shown;
};
const Signature signatures[] = {
    {"a gzip file", "\x1F\x8B", 2, "1F 8B"},
    {"a zip archive", "PK\x03\x04", 4, "PK 03 04"},
    {"an empty zip archive", "PK\x05\x06", 4, "PK 05 06"},
    {"a 7z archive", "\x37\x7A\xBC\xAF\x27\x1C", 6, "37 7A BC AF 27 1C"},
    {"an xz file", "\xFD\x37\x7A\x58\x5A\x00", 6, "FD 37 7A 58 5A 00"},
};

bool isDigitOrLowercase(uint8_t b)
{
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z');
}

// What archive or compressed file a file whose first bytes are `header` is, by its signature:
// the reason to give, or "" when it has none of them.
std::string archiveSign(const uint8_t* header)
{
    for (const Signature& s : signatures)
        if (std::memcmp(header, s.bytes, s.size) == 0)
            return std::string("it is ") + s.kind + ", by its first bytes " + s.shown;
    if (header[0] == 'B' && header[1] == 'Z' && header[2] == 'h' && header[3] >= '1' &&
        header[3] <= '9')
        return "it is a bzip2 file, by its first bytes " +
               std::string(reinterpret_cast<const char*>(header), 4);
    // An LHA header's method, "-lh5-" and the like, follows its size and checksum bytes.
    const uint8_t* method = header + 2;
    if (method[0] == '-' && method[1] == 'l' && (method[2] == 'h' || method[2] == 'z') &&
        isDigitOrLowercase(method[3]) && method[4] == '-')
        return "it is an LHA archive, by its method " +
               std::string(reinterpret_cast<const char*>(method), 5) + " at byte 2";
    return "";
}

} // namespace

std::vector<std::string> notD88Reasons(const d88::D88File& disk, int64_t fileSize)
{
    return notD88Reasons(disk.getHeaderBytes(), disk.getImageOffset(),
                         fileSize >= 0 ? fileSize - disk.getImageOffset() : -1);
}

std::vector<std::string> notD88Reasons(const uint8_t* header, int64_t offset, int64_t rest)
{
    const uint32_t diskSize = d88::readLE32(header + 28);
    std::vector<uint32_t> entries;
    for (int slot = 0; slot < d88::trackSlots; ++slot)
        if (const uint32_t entry = d88::readLE32(header + 32 + 4 * slot); entry != 0)
            entries.push_back(entry);
    bool allZero = true;
    for (int at = 0; at < d88::imageHeaderSize; ++at)
        allZero = allZero && header[at] == 0;
    if (allZero)
        return {"its 688 header bytes are all zero"};

    std::vector<std::string> signs;
    // A signature counts as one sign, and only at the start of the file: a disk's name, which
    // stands there, may begin with the same bytes.
    if (offset == 0)
        if (std::string archive = archiveSign(header); !archive.empty())
            signs.push_back(archive);
    const int media = header[d88::mediaTypeOffset], protect = header[d88::writeProtectOffset];
    if (!mediaName(media) || !writeProtectName(protect))
        signs.push_back(
            "media byte " + hexByte(media) + " and write-protect byte " + hexByte(protect) +
            (mediaName(media) && !writeProtectName(protect)   ? ": the second is none of a D88's"
             : !mediaName(media) && writeProtectName(protect) ? ": the first is none of a D88's"
                                                              : ": neither is a D88's"));
    bool reservedUsed = false;
    for (int at = 18; at <= 25; ++at)
        reservedUsed = reservedUsed || header[at] != 0;
    if (reservedUsed)
        signs.push_back("the reserved bytes 18 to 25 are not zero");
    const std::string size = "the disk size " + std::to_string(diskSize);
    if (diskSize < uint32_t(d88::imageHeaderSize))
        signs.push_back(size + " is smaller than a header");
    else if (diskSize >= twoGiB)
        signs.push_back(size + " is 2 GiB or more");
    else if (rest >= 0 && diskSize > rest)
        signs.push_back(size + " runs past the end of the file");

    size_t misplaced = 0, fallingBack = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t e = entries[i];
        misplaced += e < shortestHeader || e >= twoGiB || (e > diskSize && rest >= 0 && e > rest);
        fallingBack += i > 0 && e < entries[i - 1];
    }
    const std::string of = " of its " + std::to_string(entries.size()) + " track offsets";
    if (!entries.empty() && 2 * misplaced > entries.size())
        signs.push_back(std::to_string(misplaced) + of +
                        " point into the header, past 2 GiB, or past the disk and the file");
    if (entries.size() >= 4 && 4 * fallingBack > entries.size())
        signs.push_back(std::to_string(fallingBack) + of +
                        " fall below the one before: a D88 table rises slot by slot");
    if (signs.size() < 2)
        return {};
    return signs;
}

std::string joinedReasons(const std::vector<std::string>& reasons)
{
    std::string out;
    for (const std::string& r : reasons)
        out += (out.empty() ? "" : "; ") + r;
    return out;
}

std::string notD88Refusal(const d88::D88File& disk, int64_t fileSize, int index)
{
    const std::vector<std::string> reasons = notD88Reasons(disk, fileSize);
    if (reasons.empty())
        return "";
    return "image " + std::to_string(index) + " is not a D88 image (" + joinedReasons(reasons) +
           ")";
}

} // namespace d88layout
