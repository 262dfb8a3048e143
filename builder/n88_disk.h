// Disks of the n88 file system for the tests: N88-BASIC's PC-8801 2D and N88-BASIC(86)'s
// PC-9801 2DD and 2HD disks, laid out by the builder itself.
#ifndef D88_BUILDER_N88_DISK_H
#define D88_BUILDER_N88_DISK_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "builder/image_builder.h"

namespace d88build {

enum class N88Kind { pc88_2d, pc98_2dd, pc98_2hd };

// The geometry and the system track of a kind of disk.
struct N88Params {
    int cylinders;
    int sectors; // per track, 256 bytes each
    int systemC, systemH;
    int directorySectors; // R 1 to this; the ID sector follows, then three FAT copies
    int clusterSectors;
    int clusters;
    bool fmTrack0; // C0 H0 holds as many 128-byte FM sectors
    uint8_t media;
};
N88Params n88Params(N88Kind kind);

struct N88File {
    std::string name; // the bytes stored, at most 6, padded with spaces
    std::string ext;  // at most 3
    uint8_t attributes = 0x80;
    Bytes data; // padded with zeros to whole sectors; no bytes still take one sector
    // The chain's clusters in order; empty: taken as the machine takes them, nearest the system
    // track first, the track below before the one above.
    std::vector<int> clusters;
    bool deleted = false; // its first byte 0x00 and its clusters free again
};

struct N88Disk {
    N88Kind kind = N88Kind::pc88_2d;
    std::vector<N88File> files;
    // Clusters marked reserved (0xFE) besides the system track's: a system disk's own code.
    std::vector<int> reserved;
    // Every sector's bytes but the files' and the system's; unset: each labelled with its place.
    std::optional<uint8_t> fill;
    // The disk before its format: no system track either, every sector of `fill` (or labelled).
    bool unformatted = false;

    Image image() const;
};

// The track slot and first sector number of cluster `k`.
struct N88Place {
    int c, h, r;
};
N88Place n88Cluster(N88Kind kind, int k);

// Sets cluster `k`'s byte in each FAT copy whose bit (1, 2, 4 for copies 1, 2, 3) is in `copies`.
void setN88Fat(Image& image, N88Kind kind, int k, uint8_t value, unsigned copies = 7);
// Byte `at` of directory entry `index` (from 0).
void setN88Entry(Image& image, N88Kind kind, int index, int at, uint8_t value);

} // namespace d88build

#endif
