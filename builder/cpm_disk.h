// Disks of the CP/M file system for the tests: CP/M 2.2 on the X1's and the PC-8801's 2D disks
// (40 x 2 x 16 x 256, four system tracks, 2048-byte blocks, 152 of them, block 0 at C2 H0 R1),
// whose directories are 64 and 128 entries.
#ifndef D88_BUILDER_CPM_DISK_H
#define D88_BUILDER_CPM_DISK_H

#include <string>
#include <vector>

#include "builder/image_builder.h"

namespace d88build {

enum class CpmMachine { x1, pc88 };

struct CpmFile {
    std::string name; // "NAME.TYP", written as given (no change of case), blank-padded
    Bytes data;
    int user = 0;
    bool readOnly = false, system = false, archive = false;
    // S1 of the last entry holds the bytes of the last record, as cpmtools writes it; otherwise
    // the file is whole records, its last padded with 0x1A.
    bool exactSize = false;
    std::vector<int> blocks; // the blocks to take, in order; empty: the lowest free ones
};

// A CP/M disk being laid out: its data area (blocks 0 to 151, the directory at the start) is
// held as bytes, so a test can spoil an entry or a block before taking the image.
class CpmDisk {
public:
    explicit CpmDisk(CpmMachine machine);

    // Writes the file's blocks and its entries into the lowest unused slots; returns the slots,
    // in extent order.
    std::vector<int> add(const CpmFile& file);
    // Marks the file's entries erased, as CP/M's ERA does: 0xE5 in each status byte; their
    // blocks are free again.
    void erase(const std::vector<int>& slots);
    void swapEntries(int a, int b);

    uint8_t* entry(int slot);   // the 32 bytes of directory slot `slot`
    uint8_t* block(int number); // the 2048 bytes of block `number`
    int entries() const { return dirEntries; }
    int firstFileBlock() const { return dirBlocks; }
    static constexpr int blocks = 152, blockSize = 2048, entryBytes = 32;

    // The image: the system tracks 0xE5; with `interleaved`, the tracks from C2 on stored in the
    // order R 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3, 16, 13, 10, 7, 4 (as a real X1 disk holds them).
    Image image(bool interleaved = false) const;

private:
    int dirEntries, dirBlocks;
    Bytes area; // blocks x blockSize bytes
    std::vector<bool> taken;
};

} // namespace d88build

#endif
