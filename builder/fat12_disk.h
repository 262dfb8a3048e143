// Disks of the fat12 file system for the tests.
//
// A FatDisk is a FAT12 volume laid out from the documents by the builder's own code: the boot
// sector with its BPB (or without one, as some MSX disks are), the FAT copies, the root directory
// and the data clusters, every logical sector then placed at C = L / (spt x heads),
// H = (L / spt) mod heads, R = L mod spt + 1. Files take the first free clusters from 2 upward,
// as DOS and mtools take them on a freshly read disk.
#ifndef D88_BUILDER_FAT12_DISK_H
#define D88_BUILDER_FAT12_DISK_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "builder/image_builder.h"

namespace d88build {

struct FatFormat {
    int cylinders = 0, heads = 0, sectors = 0, n = 0; // the tracks and their sectors
    int sectorsPerCluster = 0, reservedSectors = 1, fats = 2, rootEntries = 0, sectorsPerFat = 0;
    uint8_t media = 0;    // the media descriptor, in the BPB and at the head of each FAT
    uint8_t d88Media = 0; // the D88 header's media type byte
    const char* oem = "D88BUILD";
};

FatFormat pc98Fat2hd();          // 77 x 2 x 8 x 1024, media 0xFE
FatFormat fat2dd720();           // 80 x 2 x 9 x 512, media 0xF9
FatFormat fat2hd1440();          // 80 x 2 x 18 x 512, media 0xF0
FatFormat msxFat(uint8_t media); // MSX-DOS 1's 0xF8, 0xF9, 0xFA, 0xFB

struct FatTime {
    int year = 1994, month = 7, day = 21, hour = 13, minute = 45, second = 30;
};

// The 32 bytes of a directory entry: `name` as "NAME.EXT" (bytes, blank-padded to 8 + 3).
Bytes fatEntry(const std::string& name, uint8_t attributes, int firstCluster, uint32_t size,
               const FatTime& time = {});

class FatDisk {
public:
    // A freshly formatted volume; without `bpb` the boot sector holds only a jump (EB FE 90).
    explicit FatDisk(const FatFormat& format, bool bpb = true);

    const FatFormat& format() const { return f; }
    int sectorBytes() const { return 128 << f.n; }
    int clusterBytes() const { return sectorBytes() * f.sectorsPerCluster; }
    int clusters() const { return clusterCount; }
    int firstDataSector() const { return dataStart; }
    int freeClusters() const;

    // Adds a file to directory `dir` ("" the root, "A/B" below it, as created) in its first free
    // slot. Its clusters are the first free ones, or `clusters` where given. Returns its first
    // cluster, 0 for an empty file.
    int addFile(const std::string& dir, const std::string& name, const Bytes& data,
                uint8_t attributes = 0x20, const FatTime& time = {},
                const std::vector<int>& clusters = {});
    // Adds a subdirectory, its "." and ".." entries in its first cluster; returns that cluster.
    int addDirectory(const std::string& dir, const std::string& name, const FatTime& time = {});
    void addLabel(const std::string& label, const FatTime& time = {});
    // Writes `entry`'s 32 bytes into the first free slot of `dir`; returns the slot.
    int addEntry(const std::string& dir, const Bytes& entry);
    // Deletes as DOS does: 0xE5 over the first byte, the chain freed.
    void remove(const std::string& dir, const std::string& name);

    // The FAT entry of `cluster` in copy `copy` (from 0); setFat writes every copy for -1.
    unsigned fat(int cluster, int copy = 0) const;
    void setFat(int cluster, unsigned value, int copy = -1);
    // The bytes of logical sector `logical`, for damage done by hand.
    Bytes& sector(int logical) { return sectors.at(size_t(logical)); }
    int sectorOfCluster(int cluster) const
    {
        return dataStart + (cluster - 2) * f.sectorsPerCluster;
    }
    // The entry bytes of `name` in `dir`, for damage done by hand.
    uint8_t* entryBytes(const std::string& dir, const std::string& name);

    // The D88 image: each track's sectors stored in the order of the R numbers `order` (empty:
    // ascending).
    Image image(const std::vector<int>& order = {}) const;

private:
    std::vector<int> directorySectors(int cluster) const; // 0: the root
    int allocate();
    void linkChain(const std::vector<int>& chain);
    int freeSlot(const std::string& dir);

    FatFormat f;
    int fatStart = 0, rootStart = 0, rootSectors = 0, dataStart = 0, clusterCount = 0;
    std::vector<Bytes> sectors;
    std::map<std::string, int> directories; // path -> first cluster
};

} // namespace d88build

#endif
