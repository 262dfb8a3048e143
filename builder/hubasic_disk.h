// Disks of the hubasic file system for the tests: Hu-BASIC's FAT and directory laid out as the
// documents describe them, on the X1's 2D, 2DD and 2HD disks.
#ifndef D88_BUILDER_HUBASIC_DISK_H
#define D88_BUILDER_HUBASIC_DISK_H

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "builder/image_builder.h"

namespace d88build {

enum class HuGeometry {
    twoD,  // 40 x 2 x 16 x 256: FAT logical 14, directory 16-31, 80 clusters
    twoDD, // 80 x 2 x 16 x 256: FAT logical 14-15, directory 16-31, 160 clusters
    twoHD, // 77 x 2 x 26 x 256: FAT logical 28-29, directory 32-47, 250 clusters
};

// A file as the builder writes it.
struct HuFile {
    std::string name; // up to 13 bytes, padded with spaces
    std::string ext;  // up to 3 bytes, padded with spaces
    uint8_t mode = 0x01;
    uint8_t password = 0x20; // 0x20: none
    Bytes data;
    std::optional<uint16_t> size; // unset: the data's length, or 0 for an ASCII file
    uint16_t load = 0, exec = 0;
    std::array<uint8_t, 5> date{}; // BCD as stored: year, month x 16 + weekday, day, hour, minute
    std::vector<int> clusters;     // the clusters it takes, in order; empty: lowest free first
};

class HuBasicDisk {
public:
    explicit HuBasicDisk(HuGeometry geometry = HuGeometry::twoD);

    // Writes `file` into the clusters it names or the lowest free ones, and its entry into the
    // first free slot of the root directory, or of the subdirectory at cluster `directory`;
    // returns the slot.
    int add(const HuFile& file, int directory = -1);
    // A subdirectory: one cluster of 0xFF entries, named by a mode 0x80 entry; returns its
    // cluster.
    int addDirectory(const std::string& name, int directory = -1);

    // The FAT's bytes for `cluster`: its value, and the upper bits 128 bytes on.
    void setFat(int cluster, uint8_t value, uint8_t upper = 0);
    uint8_t fat(int cluster) const;
    // Byte `offset` of root directory entry `slot`.
    void setEntryByte(int slot, int offset, uint8_t value);
    // The bytes of logical sector `logical` (slot x sectors per track + R - 1).
    Bytes& sector(int logical);

    int clusters() const { return clusterCount; }
    int sectorsPerTrack() const { return spt; }
    int cylinders() const { return cylinderCount; }

    // Each track's records stored out of R order.
    bool interleaved = false;
    // Logical sectors left out of their tracks.
    std::set<int> missing;

    Image image() const;

private:
    int allocate(std::vector<bool>& taken) const;
    int freeSlot(int directory) const;
    void writeEntry(int directory, int slot, const HuFile& file, int first, uint16_t size);

    HuGeometry geometry;
    int cylinderCount, spt, clusterCount, fatFirst, fatSectors, directoryFirst, reserved;
    std::vector<Bytes> sectors; // by logical sector
    std::vector<uint8_t> values, uppers;
};

} // namespace d88build

#endif
