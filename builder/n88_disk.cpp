// Disks of the n88 file system for the tests, laid out by the builder itself.
#include "builder/n88_disk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace d88build {

namespace {

constexpr size_t sectorSize = 256, entrySize = 16;

[[noreturn]] void refuse(const char* why)
{
    std::fprintf(stderr, "d88build: no such N88-BASIC disk: %s\n", why);
    std::abort();
}

int slotOf(const N88Params& p, int k)
{
    return k / (p.sectors / p.clusterSectors);
}

// Clusters in the order the machine takes them: outwards from the system track one track at a
// time, below before above.
std::vector<int> allocationOrder(const N88Params& p)
{
    const int systemSlot = p.systemC * 2 + p.systemH;
    const int perTrack = p.sectors / p.clusterSectors;
    std::vector<int> order;
    for (int d = 1; d < p.cylinders * 2; ++d)
        for (int slot : {systemSlot - d, systemSlot + d})
            if (slot >= 0 && slot < p.cylinders * 2)
                for (int i = 0; i < perTrack; ++i)
                    order.push_back(slot * perTrack + i);
    return order;
}

} // namespace

N88Params n88Params(N88Kind kind)
{
    switch (kind) {
    case N88Kind::pc88_2d:
        return {40, 16, 18, 1, 12, 8, 160, false, 0x00};
    case N88Kind::pc98_2dd:
        return {80, 16, 40, 0, 12, 16, 160, false, 0x10};
    case N88Kind::pc98_2hd:
        return {77, 26, 35, 0, 22, 26, 154, true, 0x20};
    }
    refuse("an unknown kind");
}

N88Place n88Cluster(N88Kind kind, int k)
{
    const N88Params p = n88Params(kind);
    const int slot = slotOf(p, k);
    return {slot / 2, slot % 2, 1 + (k % (p.sectors / p.clusterSectors)) * p.clusterSectors};
}

void setN88Fat(Image& image, N88Kind kind, int k, uint8_t value, unsigned copies)
{
    const N88Params p = n88Params(kind);
    for (int copy = 0; copy < 3; ++copy)
        if (copies & (1u << copy)) {
            Sector* s = findSector(image, p.systemC, p.systemH, p.sectors - 2 + copy);
            if (!s || size_t(k) >= s->data.size())
                refuse("no FAT byte for that cluster");
            s->data[size_t(k)] = value;
        }
}

void setN88Entry(Image& image, N88Kind kind, int index, int at, uint8_t value)
{
    const N88Params p = n88Params(kind);
    Sector* s = findSector(image, p.systemC, p.systemH, 1 + index / 16);
    if (!s || at < 0 || size_t(at) >= entrySize)
        refuse("no such directory entry");
    s->data[size_t(index % 16) * entrySize + size_t(at)] = value;
}

Image N88Disk::image() const
{
    const N88Params p = n88Params(kind);
    Image image;
    image.mediaType = p.media;
    const int systemSlot = p.systemC * 2 + p.systemH;
    if (unformatted && !files.empty())
        refuse("files on a disk not formatted");
    for (int slot = 0; slot < p.cylinders * 2; ++slot)
        for (int r = 1; r <= p.sectors; ++r) {
            const bool fm = p.fmTrack0 && slot == 0;
            Sector s = fill ? filledSector(slot / 2, slot % 2, r, fm ? 0 : 1,
                                           fm ? sectorSize / 2 : sectorSize, *fill)
                            : labelledSector(slot, r, fm ? 0 : 1);
            s.density = fm ? 0x40 : 0x00;
            image.tracks[slot].push_back(s);
        }

    // The system track: an empty directory, the ID sector, the FAT with only the system's
    // clusters reserved. Past the last cluster the PC-8801 leaves zeros, the PC-9801 0xFF.
    Bytes fat(sectorSize, kind == N88Kind::pc88_2d ? 0x00 : 0xFF);
    std::fill(fat.begin(), fat.begin() + p.clusters, uint8_t(0xFF));
    for (int k = 0; k < p.clusters; ++k)
        if (slotOf(p, k) == systemSlot || (p.fmTrack0 && slotOf(p, k) == 0))
            fat[size_t(k)] = 0xFE;
    // The PC-9801 2HD format leaves cylinder 0 head 1 to the system as well.
    if (kind == N88Kind::pc98_2hd)
        fat[1] = 0xFE;
    for (int k : reserved)
        fat.at(size_t(k)) = 0xFE;
    Bytes directory(size_t(p.directorySectors) * sectorSize, 0xFF);
    Bytes id(sectorSize, 0x00);
    if (kind != N88Kind::pc88_2d) {
        std::fill(id.begin(), id.end(), uint8_t(0x20));
        id[0] = 0x00;
        id[1] = 0xFF;
    }

    if (unformatted)
        return image;

    const std::vector<int> order = allocationOrder(p);
    std::vector<std::pair<int, Bytes>> writes; // cluster, its bytes
    size_t slotIndex = 0;
    for (const N88File& f : files) {
        if (slotIndex >= size_t(p.directorySectors) * 16)
            refuse("more files than the directory holds");
        if (f.name.size() > 6 || f.ext.size() > 3)
            refuse("a name longer than 6 + 3");
        const size_t sectors = std::max<size_t>(1, (f.data.size() + sectorSize - 1) / sectorSize);
        const size_t needed = (sectors + size_t(p.clusterSectors) - 1) / size_t(p.clusterSectors);
        std::vector<int> chain = f.clusters;
        if (chain.empty() && !f.deleted)
            for (int k : order) {
                if (chain.size() == needed)
                    break;
                if (fat[size_t(k)] == 0xFF)
                    chain.push_back(k);
            }
        if (!f.deleted && chain.size() != needed)
            refuse("a chain of the wrong length for its data");
        uint8_t* e = directory.data() + slotIndex * entrySize;
        ++slotIndex;
        std::fill(e, e + 9, uint8_t(' '));
        std::copy(f.name.begin(), f.name.end(), e);
        std::copy(f.ext.begin(), f.ext.end(), e + 6);
        e[9] = f.attributes;
        e[10] = uint8_t(chain.empty() ? 0 : chain[0]);
        std::fill(e + 11, e + 16, uint8_t(0xFF));
        if (f.deleted) {
            e[0] = 0x00;
            continue;
        }
        Bytes padded = f.data;
        padded.resize(sectors * sectorSize, 0x00);
        for (size_t i = 0; i < chain.size(); ++i) {
            const int k = chain[i];
            if (k < 0 || k >= p.clusters || fat[size_t(k)] != 0xFF)
                refuse("a chain through a cluster not free");
            const size_t from = i * size_t(p.clusterSectors) * sectorSize;
            const size_t to = std::min(padded.size(), from + size_t(p.clusterSectors) * sectorSize);
            fat[size_t(k)] = i + 1 < chain.size() ? uint8_t(chain[i + 1])
                                                  : uint8_t(0xC0 + (to - from) / sectorSize);
            writes.emplace_back(k, Bytes(padded.begin() + long(from), padded.begin() + long(to)));
        }
    }

    for (int r = 1; r <= p.sectors; ++r) {
        Sector* s = findSector(image, p.systemC, p.systemH, r);
        if (r <= p.directorySectors)
            s->data.assign(directory.begin() + long(size_t(r - 1) * sectorSize),
                           directory.begin() + long(size_t(r) * sectorSize));
        else if (r == p.directorySectors + 1)
            s->data = id;
        else
            s->data = fat;
    }
    for (const auto& [k, bytes] : writes) {
        const N88Place at = n88Cluster(kind, k);
        for (size_t i = 0; i * sectorSize < bytes.size(); ++i) {
            Sector* s = findSector(image, at.c, at.h, at.r + int(i));
            s->data.assign(bytes.begin() + long(i * sectorSize),
                           bytes.begin() + long((i + 1) * sectorSize));
        }
    }
    return image;
}

} // namespace d88build
