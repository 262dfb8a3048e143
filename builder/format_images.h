// Writes the sector formats' files for the tests: IMD, FDI, HDM, NFD r0 and r1, DIM and Teledisk
// (plain, and compressed by a small LZHUF encoder of its own).
//
// Like the D88 builder, it lays every byte out with writers of its own and nothing of the
// library's, so that a misreading of a format cannot hide in both the file and its reader.
#ifndef D88_BUILDER_FORMAT_IMAGES_H
#define D88_BUILDER_FORMAT_IMAGES_H

#include <cstdint>
#include <string>
#include <vector>

namespace d88build {

using Bytes = std::vector<uint8_t>;

struct FormatSector {
    uint8_t c = 0, h = 0, r = 1, n = 1;
    bool fm = false;
    bool deleted = false;
    uint8_t status = 0x00; // the PC-98 BIOS status: 0x00, 0xB0 data CRC error, 0xF0 no data, ...
    Bytes data;            // empty for a sector with no data
    int copies = 0;        // NFD r1: further reads of unstable data, stored after the first
};

struct FormatTrack {
    int cylinder = 0, head = 0;
    std::vector<FormatSector> sectors;
};

struct FormatDisk {
    std::vector<FormatTrack> tracks;
    std::string comment;
};

// A sector of ID (c, h, r, n) whose 128 << n bytes say where they came from.
FormatSector markedSector(int c, int h, int r, int n);

// `cylinders` x `heads` tracks of sectors R 1 to `sectors` of size code `n`, each marked.
FormatDisk regularDisk(int cylinders, int heads, int sectors, int n);

// IMD at `rate` (0 500, 1 300, 2 250 kbit/s), each track's size code its first sector's.
Bytes imdImage(const FormatDisk& disk, int rate);

// The marked sectors of a regular disk, by cylinder, head and R: the body of a raw image.
Bytes rawSectors(int cylinders, int heads, int sectors, int n);

// An FDI file of the regular disk's geometry with `fddType` and a 4096-byte header.
Bytes fdiImage(int cylinders, int heads, int sectors, int n, uint32_t fddType);

// The 77 x 2 x 8 x 1024 sectors of a 2HD disk.
Bytes hdmImage();

// A DIM file of media type `media` whose track t is present where present[t]; each present
// track holds `sectors` marked sectors of size code `n`.
Bytes dimImage(uint8_t media, const std::vector<bool>& present, int sectors, int n);

// NFD r0 and r1 of `disk`, every sector entry giving `pda` as its device type.
Bytes nfdR0Image(const FormatDisk& disk, uint8_t pda);
Bytes nfdR1Image(const FormatDisk& disk, uint8_t pda);

struct Td0Options {
    bool compressed = false;
    uint8_t version = 21;
    uint8_t rate = 0; // 0 250, 1 300, 2 500 kbit/s
    bool wrongHeaderCrc = false;
};

// Teledisk of `disk`: each sector's data as a repeated pattern where it is one, else as runs
// where that is shorter, else raw.
Bytes td0Image(const FormatDisk& disk, const Td0Options& options);

// Teledisk's CRC-16 (polynomial 0xA097, from 0).
uint16_t td0Crc(const uint8_t* p, size_t n, uint16_t crc = 0);

// LZHUF as Teledisk 2.x compresses: the input coded as literals and matches.
Bytes lzhufCompress(const Bytes& input);

} // namespace d88build

#endif
