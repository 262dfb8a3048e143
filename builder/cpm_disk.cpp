// Disks of the CP/M file system for the tests, laid out by the builder itself.
#include "builder/cpm_disk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace d88build {

namespace {

constexpr int cylinders = 40, heads = 2, sectors = 16, sectorBytes = 256, systemTracks = 4;
constexpr int recordBytes = 128;
constexpr int recordsPerEntry = 256; // two logical extents of 128 records (EXM 1)
constexpr int blocksPerEntry = 16;

[[noreturn]] void refuse(const char* why)
{
    std::fprintf(stderr, "d88build: no such CP/M disk: %s\n", why);
    std::abort();
}

} // namespace

CpmDisk::CpmDisk(CpmMachine machine)
    : dirEntries(machine == CpmMachine::x1 ? 64 : 128),
      dirBlocks(machine == CpmMachine::x1 ? 1 : 2), area(size_t(blocks) * blockSize, 0xE5),
      taken(size_t(blocks), false)
{
    for (int b = 0; b < dirBlocks; ++b)
        taken[size_t(b)] = true;
}

uint8_t* CpmDisk::entry(int slot)
{
    if (slot < 0 || slot >= dirEntries)
        refuse("a directory slot past the directory");
    return &area[size_t(slot) * entryBytes];
}

uint8_t* CpmDisk::block(int number)
{
    if (number < 0 || number >= blocks)
        refuse("a block past the disk");
    return &area[size_t(number) * blockSize];
}

std::vector<int> CpmDisk::add(const CpmFile& file)
{
    const size_t records = (file.data.size() + recordBytes - 1) / recordBytes;
    const size_t blocksNeeded = (records * recordBytes + blockSize - 1) / blockSize;
    std::vector<int> chosen = file.blocks;
    for (int b = 0; chosen.size() < blocksNeeded && b < blocks; ++b)
        if (!taken[size_t(b)] && std::find(chosen.begin(), chosen.end(), b) == chosen.end())
            chosen.push_back(b);
    if (chosen.size() < blocksNeeded)
        refuse("no room for the file");
    for (size_t i = 0; i < blocksNeeded; ++i) {
        uint8_t* at = block(chosen[i]);
        taken[size_t(chosen[i])] = true;
        const size_t from = i * blockSize;
        const size_t to = std::min(file.data.size(), from + blockSize);
        std::copy(file.data.begin() + long(from), file.data.begin() + long(to), at);
        // CP/M writes whole records: the last one's slack is end-of-file marks.
        const size_t recordEnd = std::min(size_t(blockSize), records * recordBytes - from);
        std::fill(at + (to - from), at + recordEnd, uint8_t(0x1A));
    }

    const std::string stem = file.name.substr(0, file.name.find('.'));
    const std::string type =
        file.name.find('.') == std::string::npos ? "" : file.name.substr(file.name.find('.') + 1);
    if (stem.size() > 8 || type.size() > 3)
        refuse("a name longer than 8 + 3");
    const size_t entryCount =
        std::max<size_t>(1, (records + recordsPerEntry - 1) / recordsPerEntry);
    std::vector<int> slots;
    for (size_t k = 0; k < entryCount; ++k) {
        int slot = 0;
        while (slot < dirEntries && area[size_t(slot) * entryBytes] != 0xE5)
            ++slot;
        if (slot == dirEntries)
            refuse("the directory is full");
        uint8_t* e = entry(slot);
        std::fill(e, e + entryBytes, uint8_t(0));
        e[0] = uint8_t(file.user);
        for (size_t i = 0; i < 8; ++i)
            e[1 + i] = i < stem.size() ? uint8_t(stem[i]) : uint8_t(' ');
        for (size_t i = 0; i < 3; ++i)
            e[9 + i] = i < type.size() ? uint8_t(type[i]) : uint8_t(' ');
        if (file.readOnly)
            e[9] |= 0x80;
        if (file.system)
            e[10] |= 0x80;
        if (file.archive)
            e[11] |= 0x80;
        // This entry's records; EX is the last logical extent it holds, RC that extent's records.
        const size_t mine = std::min(size_t(recordsPerEntry), records - k * recordsPerEntry);
        const size_t half = mine == 0 ? 0 : (mine - 1) / 128;
        const size_t extent = k * 2 + half;
        e[12] = uint8_t(extent & 0x1F);
        e[14] = uint8_t(extent >> 5);
        e[15] = uint8_t(mine - half * 128);
        if (file.exactSize && k + 1 == entryCount)
            e[13] = uint8_t(file.data.size() % recordBytes);
        for (size_t i = 0; i < blocksPerEntry; ++i) {
            const size_t n = k * blocksPerEntry + i;
            e[16 + i] = n < blocksNeeded ? uint8_t(chosen[n]) : uint8_t(0);
        }
        slots.push_back(slot);
    }
    return slots;
}

void CpmDisk::erase(const std::vector<int>& slots)
{
    for (int slot : slots) {
        uint8_t* e = entry(slot);
        e[0] = 0xE5;
        for (int i = 16; i < 32; ++i)
            if (e[i] >= dirBlocks && e[i] < blocks)
                taken[e[i]] = false;
    }
}

void CpmDisk::swapEntries(int a, int b)
{
    std::swap_ranges(entry(a), entry(a) + entryBytes, entry(b));
}

Image CpmDisk::image(bool interleaved) const
{
    static const int interleave[sectors] = {1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3, 16, 13, 10, 7, 4};
    Image image;
    for (int slot = 0; slot < cylinders * heads; ++slot)
        for (int i = 0; i < sectors; ++i) {
            const int r = interleaved && slot >= systemTracks ? interleave[i] : i + 1;
            Sector s = filledSector(slot / heads, slot % heads, r, 1, sectorBytes, 0xE5);
            if (slot >= systemTracks) {
                // The data area runs on from C2 H0 R1: R 1-16 of head 0, then of head 1.
                const size_t at =
                    (size_t(slot - systemTracks) * sectors + size_t(r - 1)) * sectorBytes;
                std::copy(area.begin() + long(at), area.begin() + long(at + sectorBytes),
                          s.data.begin());
            }
            image.tracks[slot].push_back(s);
        }
    return image;
}

} // namespace d88build
