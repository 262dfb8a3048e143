// HFE, the HxC floppy emulator's image of a disk's bit cells.
//
// A 512-byte header block: the signature ("HXCPICFE" for v1, "HXCHFEV3" for v3), the format
// revision, the track (cylinder) and side counts, the track encoding, the bit rate in kbit/s, the
// rpm, the drive interface mode, the track list's place in 512-byte blocks, write allowed, single
// step, and for track 0 of each side whether it has an alternate encoding and which. The track
// list gives each cylinder's first block and its length in bytes, both sides together. A
// cylinder's data runs in 512-byte blocks, the first 256 bytes of each side 0's, the next 256
// side 1's, each byte's cells least significant bit first, at twice the bit rate. A v3 stream
// also holds opcodes (bytes whose first four cells are all set, which no MFM or FM cells are):
// no-op, index, bit-rate change and a count of cells to skip, each with its argument byte, and
// weak cells, which read differently on each pass.
#include "formats/formats.h"
#include "formats/track.h"

#include <cstring>

namespace d88formats {

namespace {

constexpr size_t blockSize = 512;
constexpr size_t halfBlock = 256;
constexpr size_t headerFields = 26;

constexpr size_t signatureOffset = 0;
constexpr size_t revisionOffset = 8;
constexpr size_t trackCountOffset = 9;
constexpr size_t sideCountOffset = 10;
constexpr size_t encodingOffset = 11;
constexpr size_t bitRateOffset = 12;
constexpr size_t rpmOffset = 14;
constexpr size_t interfaceModeOffset = 16;
constexpr size_t trackListOffset = 18;
constexpr size_t writeAllowedOffset = 20;
constexpr size_t singleStepOffset = 21;
constexpr size_t track0Side0AltOffset = 22;
constexpr size_t track0Side0EncodingOffset = 23;
constexpr size_t track0Side1AltOffset = 24;
constexpr size_t track0Side1EncodingOffset = 25;

constexpr uint8_t encodingMfm = 0x00;
constexpr uint8_t encodingFm = 0x02;
constexpr uint8_t interfaceIbmPcDd = 0x00;
constexpr uint8_t interfaceIbmPcHd = 0x01;

const char signatureV1[] = "HXCPICFE";
const char signatureV3[] = "HXCHFEV3";

// v3 opcodes, as their cells read in time order.
constexpr uint8_t opNop = 0xF0;
constexpr uint8_t opSetIndex = 0xF1;
constexpr uint8_t opSetBitRate = 0xF2;
constexpr uint8_t opSkipBits = 0xF3;
constexpr uint8_t opRandom = 0xF4;

uint8_t reversed(uint8_t b)
{
    unsigned r = 0;
    for (int i = 0; i < 8; ++i)
        r |= ((b >> i) & 1u) << (7 - i);
    return uint8_t(r);
}

// A v3 side's cells, its opcodes carried out. Weak cells come from a fixed generator, so that a
// file reads the same each time.
void v3Cells(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& cells)
{
    // No byte gives more than its 8 cells.
    cells.resize(bytes.size() * 8);
    uint8_t* out = cells.data();
    uint32_t noise = 0x12345678u;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t timeOrder = reversed(bytes[i]);
        if ((timeOrder & 0xF0) != 0xF0) {
            for (int bit = 7; bit >= 0; --bit)
                *out++ = uint8_t((timeOrder >> bit) & 1);
            continue;
        }
        switch (timeOrder) {
        case opSetBitRate:
            ++i; // its rate; the cells are the same cells at any rate
            break;
        case opSkipBits:
            if (i + 2 < bytes.size()) {
                const unsigned skip = reversed(bytes[i + 1]) & 7u;
                const uint8_t kept = reversed(bytes[i + 2]);
                for (int bit = 7 - int(skip); bit >= 0; --bit)
                    *out++ = uint8_t((kept >> bit) & 1);
            }
            i += 2;
            break;
        case opRandom:
            for (int bit = 0; bit < 8; ++bit) {
                noise = noise * 1103515245u + 12345u;
                *out++ = uint8_t((noise >> 16) & 1u);
            }
            break;
        case opNop:
        case opSetIndex:
        default:
            break;
        }
    }
    cells.resize(size_t(out - cells.data()));
}

struct Rate {
    int bitRate = 250, rpm = 300;
};

Rate rateOf(const Disk& disk)
{
    if (disk.mediaType != media2hd)
        return Rate{250, 300};
    // 1.44 MB disks turn at 300 rpm; the 1 MB ones of 8 sectors of 1024 or 26 of 256 at 360.
    for (const Track& t : disk.tracks) {
        size_t bytes = 0;
        for (const Sector& s : t.sectors)
            bytes += size_t(128) << (s.n > 7 ? 7 : s.n);
        if (bytes > 8192)
            return Rate{500, 300};
    }
    return Rate{500, 360};
}

bool allFm(const Track* t)
{
    if (!t || t->sectors.empty())
        return false;
    for (const Sector& s : t->sectors)
        if (s.density != d88::densityFm)
            return false;
    return true;
}

} // namespace

int sniffHfe(const uint8_t* bytes, size_t size)
{
    if (size < headerFields)
        return 0;
    if (std::memcmp(bytes, signatureV1, 8) == 0 || std::memcmp(bytes, signatureV3, 8) == 0)
        return 100;
    return 0;
}

bool readHfe(const uint8_t* bytes, size_t size, const ReadOptions&, Disk& disk, Report& report)
{
    if (size < 8 || (std::memcmp(bytes + signatureOffset, signatureV1, 8) != 0 &&
                     std::memcmp(bytes + signatureOffset, signatureV3, 8) != 0)) {
        report.reason = "not an HFE file (no HXCPICFE or HXCHFEV3 signature)";
        return false;
    }
    if (size < headerFields) {
        report.reason = "HFE header cut short: " + std::to_string(size) + " bytes";
        return false;
    }
    const bool v3 = std::memcmp(bytes + signatureOffset, signatureV3, 8) == 0;
    const size_t tracks = bytes[trackCountOffset];
    const size_t sides = bytes[sideCountOffset];
    if (tracks == 0) {
        report.reason = "HFE file of no tracks";
        return false;
    }
    if (sides != 1 && sides != 2) {
        report.reason = "HFE file of " + std::to_string(sides) + " sides";
        return false;
    }
    const size_t listAt = size_t(d88::readLE16(bytes + trackListOffset)) * blockSize;
    if (listAt > size || (size - listAt) / 4 < tracks) {
        report.reason = "HFE track list of " + std::to_string(tracks) + " tracks at byte " +
                        std::to_string(listAt) + " runs past the end of the file (" +
                        std::to_string(size) + " bytes)";
        return false;
    }
    const unsigned bitRate = d88::readLE16(bytes + bitRateOffset);
    Disk read;
    read.mediaType = bitRate >= 400 ? media2hd : tracks > 50 ? media2dd : media2d;
    if (sides == 1)
        read.mediaType = bitRate >= 400 ? media2hd : tracks > 50 ? media1dd : media1d;
    read.writeProtect = bytes[writeAllowedOffset] == 0x00;

    for (size_t c = 0; c < tracks; ++c) {
        const uint8_t* entry = bytes + listAt + c * 4;
        const size_t at = size_t(d88::readLE16(entry)) * blockSize;
        const size_t length = d88::readLE16(entry + 2);
        const size_t sideLength = length / 2;
        for (size_t h = 0; h < sides; ++h) {
            std::vector<uint8_t> sideBytes;
            sideBytes.reserve(sideLength);
            for (size_t done = 0; done < sideLength;) {
                const size_t chunk = std::min(halfBlock, sideLength - done);
                const size_t from = at + (done / halfBlock) * blockSize + h * halfBlock;
                if (from > size || size - from < chunk) {
                    report.reason =
                        "HFE track " + std::to_string(c) + " side " + std::to_string(h) + " of " +
                        std::to_string(sideLength) + " bytes at byte " + std::to_string(at) +
                        " runs past the end of the file (" + std::to_string(size) + " bytes)";
                    return false;
                }
                sideBytes.insert(sideBytes.end(), bytes + from, bytes + from + chunk);
                done += chunk;
            }
            Track track;
            track.cylinder = int(c);
            track.head = int(h);
            if (v3) {
                std::vector<uint8_t> cells;
                v3Cells(sideBytes, cells);
                decodeCells(cells, track, report);
            } else {
                decodePackedCells(sideBytes.data(), sideBytes.size() * 8, track, report);
            }
            if (!track.sectors.empty())
                read.tracks.push_back(std::move(track));
        }
    }
    disk = std::move(read);
    return true;
}

bool writeHfe(const Disk& disk, const WriteOptions& options, std::vector<uint8_t>& out,
              Report& report)
{
    size_t cylinders = 0, sides = 1;
    for (const Track& t : disk.tracks) {
        if (t.cylinder < 0 || t.cylinder > 255 || t.head < 0 || t.head > 1) {
            report.reason = "HFE holds cylinders 0 to 255 of heads 0 and 1, not cylinder " +
                            std::to_string(t.cylinder) + " head " + std::to_string(t.head);
            return false;
        }
        cylinders = std::max(cylinders, size_t(t.cylinder) + 1);
        if (t.head == 1)
            sides = 2;
    }
    if (cylinders == 0) {
        report.reason = "a disk of no tracks has no HFE file";
        return false;
    }
    if (options.interfaceMode > 255 || options.doubleStep > 1) {
        report.reason = "HFE interface mode " + std::to_string(options.interfaceMode) +
                        " or step " + std::to_string(options.doubleStep) + " out of range";
        return false;
    }

    const Rate rate = rateOf(disk);
    const size_t revolution = cellsPerRevolution(rate.bitRate, rate.rpm);
    auto find = [&](size_t c, size_t h) -> const Track* {
        for (const Track& t : disk.tracks)
            if (size_t(t.cylinder) == c && size_t(t.head) == h)
                return &t;
        return nullptr;
    };

    bool anyMfm = false;
    for (size_t c = 0; c < cylinders; ++c)
        for (size_t h = 0; h < sides; ++h) {
            const Track* t = find(c, h);
            anyMfm = anyMfm || (t && !t->sectors.empty() && !allFm(t));
        }
    const uint8_t encoding = anyMfm ? encodingMfm : encodingFm;

    // The header, the track list and then each cylinder's blocks, written in place: room for
    // cylinders of a revolution's cells each is made at once, as most are.
    const size_t start = out.size();
    const size_t listBlocks = (cylinders * 4 + blockSize - 1) / blockSize;
    const size_t usualBlocks = (revolution / 8 + halfBlock - 1) / halfBlock;
    out.reserve(start + (1 + listBlocks + cylinders * usualBlocks) * blockSize);
    out.resize(start + (1 + listBlocks) * blockSize, 0xFF);

    // Each cylinder's sides, packed least significant cell first.
    constexpr size_t maxSideBytes = 0xFFFF / 2;
    std::vector<uint8_t> packed[2];
    size_t nextBlock = 1 + listBlocks;
    bool placed = true;
    for (size_t c = 0; c < cylinders; ++c) {
        for (size_t h = 0; h < 2; ++h)
            packed[h].clear();
        for (size_t h = 0; h < sides; ++h) {
            const Track* t = find(c, h);
            Track empty;
            empty.cylinder = int(c);
            empty.head = int(h);
            std::vector<uint8_t>& side = packed[h];
            layTrackCells(t ? *t : empty, revolution, report, side);
            if (side.size() > maxSideBytes) {
                report.notes.push_back("cylinder " + std::to_string(c) + " head " +
                                       std::to_string(h) + ": " + std::to_string(side.size()) +
                                       " bytes of cells cut to the " +
                                       std::to_string(maxSideBytes) + " an HFE track holds");
                side.resize(maxSideBytes);
            }
        }
        placed = placed && nextBlock <= 0xFFFF;
        const size_t sideBytes = std::max(packed[0].size(), packed[1].size());
        const size_t blocks = (sideBytes + halfBlock - 1) / halfBlock;
        if (placed) {
            out.resize(out.size() + blocks * blockSize, 0x00);
            uint8_t* base = out.data() + start;
            uint8_t* entry = base + blockSize + c * 4;
            d88::writeLE16(entry, uint32_t(nextBlock));
            d88::writeLE16(entry + 2, uint32_t(sideBytes * 2));
            uint8_t* at = base + nextBlock * blockSize;
            for (size_t h = 0; h < 2; ++h) {
                const std::vector<uint8_t>& side = packed[h];
                for (size_t done = 0; done < side.size(); done += halfBlock)
                    std::memcpy(at + (done / halfBlock) * blockSize + h * halfBlock,
                                side.data() + done, std::min(halfBlock, side.size() - done));
            }
        }
        nextBlock += blocks;
    }
    if (!placed) {
        out.resize(start);
        report.reason = "the disk's cells take more than an HFE file can place";
        return false;
    }

    uint8_t* file = out.data() + start;
    std::memcpy(file + signatureOffset, signatureV1, 8);
    file[revisionOffset] = 0;
    file[trackCountOffset] = uint8_t(cylinders);
    file[sideCountOffset] = uint8_t(sides);
    file[encodingOffset] = encoding;
    d88::writeLE16(file + bitRateOffset, uint32_t(rate.bitRate));
    d88::writeLE16(file + rpmOffset, uint32_t(rate.rpm));
    file[interfaceModeOffset] = options.interfaceMode >= 0   ? uint8_t(options.interfaceMode)
                                : disk.mediaType == media2hd ? interfaceIbmPcHd
                                                             : interfaceIbmPcDd;
    file[17] = 0x01; // unused in v1
    d88::writeLE16(file + trackListOffset, 1);
    file[writeAllowedOffset] = disk.writeProtect ? 0x00 : 0xFF;
    const bool doubleStep = options.doubleStep >= 0 ? options.doubleStep == 1
                                                    : disk.mediaType == media2d && cylinders <= 42;
    file[singleStepOffset] = doubleStep ? 0x00 : 0xFF;
    // Track 0 of a side whose encoding is not the disk's (the FM track 0 of a 26-sector 2HD
    // disk) is given as an alternate encoding.
    const size_t altOffsets[2][2] = {{track0Side0AltOffset, track0Side0EncodingOffset},
                                     {track0Side1AltOffset, track0Side1EncodingOffset}};
    for (size_t h = 0; h < 2; ++h) {
        const Track* t = find(0, h);
        const uint8_t own = allFm(t) ? encodingFm : encodingMfm;
        const bool alternate = t && !t->sectors.empty() && own != encoding;
        file[altOffsets[h][0]] = alternate ? 0x00 : 0xFF;
        file[altOffsets[h][1]] = alternate ? own : 0xFF;
    }
    return true;
}

} // namespace d88formats
