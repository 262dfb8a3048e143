#include "layout/header.h"

#include "layout/meaning.h"

namespace d88layout {

namespace {

// Where the first track of the 160-entry header variant begins: no track begins before it.
constexpr uint32_t shortestHeader = 672;
constexpr uint32_t twoGiB = 0x80000000u;

} // namespace

std::vector<std::string> notD88Reasons(const d88::D88File& disk, int64_t fileSize)
{
    const uint8_t* header = disk.getHeaderBytes();
    const uint32_t diskSize = d88::readLE32(header + 28);
    const int64_t rest = fileSize >= 0 ? fileSize - disk.getImageOffset() : -1; // from the header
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
    const int media = disk.getMediaType(), protect = disk.getWriteProtect();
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
