// F-BASIC disks (FM-7, FM-77: 2D, 40 x 2 x 16 x 256) for the tests, laid out by the builder from
// the documents of the format, with nothing of the library's reader.
#ifndef D88_BUILDER_FBASIC_DISK_H
#define D88_BUILDER_FBASIC_DISK_H

#include <cstdint>
#include <string>
#include <vector>

#include "builder/image_builder.h"

namespace d88build {

// A file to put on an F-BASIC disk.
struct FBasicFile {
    std::string name;   // up to 8 bytes as stored; padded with spaces
    uint8_t type = 0;   // 0 BASIC program, 1 BASIC data, 2 machine language
    uint8_t ascii = 0;  // 0xFF ASCII, 0x00 binary
    uint8_t random = 0; // 0xFF random access, 0x00 sequential
    Bytes data;         // kept in whole sectors, the last one padded with zeros
    // The clusters it takes, in chain order; empty: the lowest free ones. An empty file takes
    // one cluster of no sector.
    std::vector<int> clusters;
    bool deleted = false; // the entry's first byte 0x00, its clusters left free
};

struct FBasicDisk {
    std::vector<FBasicFile> files; // in directory order from entry 0
    uint8_t fatByte0 = 0x00;       // 0xE5 on a disk never written to
    bool interleaved = false;      // every track's sectors stored out of R order
};

constexpr int fbasicClusters = 152;

// The disk: IPL and formatted sectors 0xFF, the ID sector "S  " in C0 H0 R3, the FAT in C1 H0
// R1, the directory from C1 H0 R4 to C1 H1 R16, files in clusters of 8 sectors from cylinder 2.
// Throws std::invalid_argument where the files do not fit as asked.
Image fbasicDisk(const FBasicDisk& disk);

// Where cluster `k` starts, and its sectors follow on the same track.
struct FBasicPlace {
    int c, h, r;
};
FBasicPlace fbasicCluster(int k);

// The bytes SAVEM keeps for `body` loaded at `load` and started at `exec`: a header of 0x00, the
// length and the load address, the bytes, the end record 0xFF 0x00 0x00 and the exec address,
// 0x1A.
Bytes fbasicMachineFile(uint16_t load, uint16_t exec, const Bytes& body);

} // namespace d88build

#endif
