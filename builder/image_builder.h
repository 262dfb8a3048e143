// Writes D88 images for the tests, the fuzz corpus and the sample disk.
//
// The builder lays the bytes out itself, with offsets and little-endian writers of its own and
// nothing of the library's, so that one mistake cannot hide in both. What the reader trusts can
// be set by hand: counts, data sizes, disk sizes and track offsets that disagree with the bytes
// written.
#ifndef D88_BUILDER_IMAGE_BUILDER_H
#define D88_BUILDER_IMAGE_BUILDER_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace d88build {

using Bytes = std::vector<uint8_t>;

struct Sector {
    uint8_t c = 0, h = 0, r = 1, n = 3;
    uint8_t density = 0, deletedMark = 0, status = 0; // header bytes 6, 7 and 8
    Bytes data;                                       // written after the header
    std::optional<uint16_t> count;    // record count; unset: the number of records on the track
    std::optional<uint16_t> dataSize; // unset: data.size()
};

struct Image {
    std::string name; // raw bytes from offset 0; a 17th byte lands on the terminating byte
    uint8_t writeProtect = 0;
    uint8_t mediaType = 0;
    std::map<int, std::vector<Sector>> tracks; // slot -> records in stored order
    std::optional<uint32_t> diskSize;          // unset: the bytes written
    std::map<int, uint32_t> trackOffsets;      // forced track table entries

    Bytes bytes() const;
};

// 128 << n bytes of text lines telling where they came from: "slot 002 C01 H0 R1 +0000", the last
// number being the byte's offset within the sector, each line 32 bytes.
Bytes labelledData(int slot, int c, int h, int r, int n);

// A sector of ID (c, h, r, n) holding `size` bytes of `fill`.
Sector filledSector(int c, int h, int r, int n, size_t size, uint8_t fill);

// A sector whose ID and data are those of its slot (C = slot / 2, H = slot % 2).
Sector labelledSector(int slot, int r, int n);

// Labelled sectors R 1 to `sectors` of size code `n` on each of `slots` tracks from slot 0.
Image labelledDisk(int slots, int sectors, int n);

// A disk of one of the common formats, every sector labelled, R in ascending order; with
// `fmTrack0`, cylinder 0 head 0 holds as many sectors of 128 bytes (N 0) in FM.
Image commonDisk(int cylinders, int heads, int sectors, int n, uint8_t media,
                 bool fmTrack0 = false);

// Five 1024-byte sectors, R 1 to 5, on each of `slots` tracks starting at slot 0.
Image fiveSectorDisk(int slots);

// The record of sector (c, h, r) on the track of slot c * 2 + h of `image`, nullptr where there is
// none: for tests that damage a disk.
Sector* findSector(Image& image, int c, int h, int r);
// Takes the record of sector (c, h, r) off its track; false where there is none.
bool removeSector(Image& image, int c, int h, int r);

// Little-endian writes into a byte vector at `at`, growing it as needed.
void putLE16(Bytes& b, size_t at, uint32_t v);
void putLE32(Bytes& b, size_t at, uint32_t v);

Bytes concat(const std::vector<Bytes>& parts);
bool writeFile(const std::string& path, const Bytes& bytes);

} // namespace d88build

#endif
