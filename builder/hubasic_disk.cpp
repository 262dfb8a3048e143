// Disks of the hubasic file system for the tests, laid out by the builder itself.
#include "builder/hubasic_disk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace d88build {

namespace {

constexpr size_t sectorSize = 256;
constexpr int clusterSectors = 16;
constexpr int directorySectors = 16;
constexpr size_t entrySize = 32;
constexpr int fatHalf = 128; // clusters one FAT sector covers

[[noreturn]] void refuse(const char* why)
{
    std::fprintf(stderr, "d88build: no such Hu-BASIC disk can be written: %s\n", why);
    std::abort();
}

} // namespace

HuBasicDisk::HuBasicDisk(HuGeometry g) : geometry(g)
{
    switch (g) {
    case HuGeometry::twoD:
        cylinderCount = 40, spt = 16, clusterCount = 80, fatFirst = 14, fatSectors = 1,
        directoryFirst = 16, reserved = 2;
        break;
    case HuGeometry::twoDD:
        cylinderCount = 80, spt = 16, clusterCount = 160, fatFirst = 14, fatSectors = 2,
        directoryFirst = 16, reserved = 2;
        break;
    case HuGeometry::twoHD:
        cylinderCount = 77, spt = 26, clusterCount = 250, fatFirst = 28, fatSectors = 2,
        directoryFirst = 32, reserved = 3;
        break;
    }
    // A freshly formatted disk: 0xE5 everywhere, a directory of end marks, and a FAT that chains
    // the system's clusters and marks those past the disk.
    sectors.assign(size_t(cylinderCount * 2 * spt), Bytes(sectorSize, 0xE5));
    for (int s = 0; s < directorySectors; ++s)
        sectors[size_t(directoryFirst + s)].assign(sectorSize, 0xFF);
    values.assign(size_t(fatSectors * fatHalf), 0x00);
    uppers.assign(values.size(), 0x00);
    values[0] = 0x01;
    for (int c = 1; c < reserved; ++c)
        values[size_t(c)] = 0x8F;
    for (size_t c = size_t(clusterCount); c < values.size(); ++c)
        values[c] = 0x8F;
}

void HuBasicDisk::setFat(int cluster, uint8_t value, uint8_t upper)
{
    if (cluster < 0 || size_t(cluster) >= values.size())
        refuse("a cluster outside the FAT");
    values[size_t(cluster)] = value;
    uppers[size_t(cluster)] = upper;
}

uint8_t HuBasicDisk::fat(int cluster) const
{
    return values.at(size_t(cluster));
}

Bytes& HuBasicDisk::sector(int logical)
{
    if (logical < 0 || size_t(logical) >= sectors.size())
        refuse("a logical sector outside the disk");
    return sectors[size_t(logical)];
}

void HuBasicDisk::setEntryByte(int slot, int offset, uint8_t value)
{
    if (slot < 0 || slot >= 128 || offset < 0 || offset >= int(entrySize))
        refuse("an entry outside the directory");
    sector(directoryFirst + slot / 8)[size_t(slot % 8) * entrySize + size_t(offset)] = value;
}

int HuBasicDisk::allocate(std::vector<bool>& taken) const
{
    for (int c = reserved; c < clusterCount; ++c)
        if (values[size_t(c)] == 0 && uppers[size_t(c)] == 0 && !taken[size_t(c)]) {
            taken[size_t(c)] = true;
            return c;
        }
    refuse("no free cluster");
}

int HuBasicDisk::freeSlot(int directory) const
{
    const int first = directory < 0 ? directoryFirst : directory * clusterSectors;
    for (int slot = 0; slot < 128; ++slot) {
        const uint8_t mode = sectors[size_t(first + slot / 8)][size_t(slot % 8) * entrySize];
        if (mode == 0xFF || mode == 0x00)
            return slot;
    }
    refuse("a full directory");
}

void HuBasicDisk::writeEntry(int directory, int slot, const HuFile& file, int first, uint16_t size)
{
    const int firstSector = directory < 0 ? directoryFirst : directory * clusterSectors;
    Bytes& s = sectors[size_t(firstSector + slot / 8)];
    const size_t at = size_t(slot % 8) * entrySize;
    if (file.name.size() > 13 || file.ext.size() > 3)
        refuse("a name longer than 13 + 3");
    std::fill(s.begin() + long(at), s.begin() + long(at + entrySize), 0x00);
    s[at] = file.mode;
    for (size_t i = 0; i < 13; ++i)
        s[at + 1 + i] = i < file.name.size() ? uint8_t(file.name[i]) : 0x20;
    for (size_t i = 0; i < 3; ++i)
        s[at + 14 + i] = i < file.ext.size() ? uint8_t(file.ext[i]) : 0x20;
    s[at + 0x11] = file.password;
    Bytes fields;
    putLE16(fields, 0, size);
    putLE16(fields, 2, file.load);
    putLE16(fields, 4, file.exec);
    std::copy(fields.begin(), fields.end(), s.begin() + long(at + 0x12));
    std::copy(file.date.begin(), file.date.end(), s.begin() + long(at + 0x18));
    s[at + 0x1D] = 0;
    s[at + 0x1E] = uint8_t(first & 0x7F);
    s[at + 0x1F] = uint8_t(first >> 7);
}

int HuBasicDisk::add(const HuFile& file, int directory)
{
    const size_t sectorsNeeded =
        std::max<size_t>(1, (file.data.size() + sectorSize - 1) / sectorSize);
    const size_t clustersNeeded = (sectorsNeeded + clusterSectors - 1) / clusterSectors;
    std::vector<int> chain = file.clusters;
    std::vector<bool> taken(size_t(clusterCount), false);
    for (int c : chain)
        if (c >= 0 && c < clusterCount)
            taken[size_t(c)] = true;
    while (chain.size() < clustersNeeded)
        chain.push_back(allocate(taken));
    if (chain.size() != clustersNeeded)
        refuse("more clusters named than the data takes");
    for (size_t k = 0; k < chain.size(); ++k) {
        const int c = chain[k];
        if (c < reserved || c >= clusterCount)
            refuse("a cluster outside the data area");
        // The cluster is cleared, so the slack after the data is 0x00.
        for (int i = 0; i < clusterSectors; ++i)
            sectors[size_t(c * clusterSectors + i)].assign(sectorSize, 0x00);
        const size_t from = k * clusterSectors * sectorSize;
        const size_t to = std::min(file.data.size(), from + clusterSectors * sectorSize);
        for (size_t b = from; b < to; ++b) {
            const size_t inCluster = b - from;
            sectors[size_t(c * clusterSectors) + inCluster / sectorSize][inCluster % sectorSize] =
                file.data[b];
        }
        if (k + 1 < chain.size()) {
            setFat(c, uint8_t(chain[k + 1] & 0x7F), uint8_t(chain[k + 1] >> 7));
        } else {
            const size_t used = sectorsNeeded - k * clusterSectors;
            setFat(c, uint8_t(0x80 + used - 1), 0);
        }
    }
    const bool ascii = (file.mode & 0x04) != 0;
    const uint16_t size = file.size ? *file.size : ascii ? uint16_t(0) : uint16_t(file.data.size());
    const int slot = freeSlot(directory);
    writeEntry(directory, slot, file, chain.front(), size);
    return slot;
}

int HuBasicDisk::addDirectory(const std::string& name, int directory)
{
    std::vector<bool> taken(size_t(clusterCount), false);
    const int c = allocate(taken);
    for (int i = 0; i < clusterSectors; ++i)
        sectors[size_t(c * clusterSectors + i)].assign(sectorSize, 0xFF);
    setFat(c, 0x8F, 0);
    HuFile entry;
    entry.name = name;
    entry.mode = 0x80;
    writeEntry(directory, freeSlot(directory), entry, c, 0);
    return c;
}

Image HuBasicDisk::image() const
{
    std::vector<Bytes> disk = sectors;
    for (int s = 0; s < fatSectors; ++s) {
        Bytes& fatSector = disk[size_t(fatFirst + s)];
        for (int k = 0; k < fatHalf; ++k) {
            fatSector[size_t(k)] = values[size_t(s * fatHalf + k)];
            fatSector[size_t(fatHalf + k)] = uppers[size_t(s * fatHalf + k)];
        }
    }
    Image image;
    image.name = "HUBASIC";
    image.mediaType = geometry == HuGeometry::twoD    ? 0x00
                      : geometry == HuGeometry::twoDD ? 0x10
                                                      : 0x20;
    for (int slot = 0; slot < cylinderCount * 2; ++slot) {
        std::vector<Sector>& track = image.tracks[slot];
        for (int i = 0; i < spt; ++i) {
            // Interleaved: every fifth sector, which meets each R once since 5 shares no factor
            // with 16 or 26.
            const int r = interleaved ? (i * 5) % spt + 1 : i + 1;
            const int logical = slot * spt + r - 1;
            if (missing.count(logical))
                continue;
            Sector s;
            s.c = uint8_t(slot / 2);
            s.h = uint8_t(slot % 2);
            s.r = uint8_t(r);
            s.n = 1;
            s.data = disk[size_t(logical)];
            track.push_back(s);
        }
    }
    return image;
}

} // namespace d88build
