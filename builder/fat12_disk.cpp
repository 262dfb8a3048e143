// Disks of the fat12 file system for the tests, laid out by the builder itself.
#include "builder/fat12_disk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace d88build {

namespace {

[[noreturn]] void refuse(const char* why)
{
    std::fprintf(stderr, "d88build: no such FAT12 disk can be written: %s\n", why);
    std::abort();
}

// "NAME.EXT" as the 11 bytes of an entry; "." and ".." as they are.
void putName(Bytes& entry, const std::string& name)
{
    std::fill(entry.begin(), entry.begin() + 11, uint8_t(' '));
    if (name == "." || name == "..") {
        for (size_t i = 0; i < name.size(); ++i)
            entry[i] = '.';
        return;
    }
    const size_t dot = name.rfind('.');
    const std::string base = name.substr(0, dot),
                      ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3)
        refuse("a name that is no 8.3 name");
    for (size_t i = 0; i < base.size(); ++i)
        entry[i] = uint8_t(base[i]);
    for (size_t i = 0; i < ext.size(); ++i)
        entry[8 + i] = uint8_t(ext[i]);
    // A first byte of 0xE5 would read as deleted: DOS stores 0x05 for it.
    if (entry[0] == 0xE5)
        entry[0] = 0x05;
}

uint32_t timeWord(const FatTime& t)
{
    return uint32_t(t.hour) << 11 | uint32_t(t.minute) << 5 | uint32_t(t.second / 2);
}

uint32_t dateWord(const FatTime& t)
{
    return uint32_t(t.year - 1980) << 9 | uint32_t(t.month) << 5 | uint32_t(t.day);
}

} // namespace

FatFormat pc98Fat2hd()
{
    FatFormat f;
    f.cylinders = 77;
    f.heads = 2;
    f.sectors = 8;
    f.n = 3;
    f.sectorsPerCluster = 1;
    f.rootEntries = 192;
    f.sectorsPerFat = 2;
    f.media = 0xFE;
    f.d88Media = 0x20;
    f.oem = "NEC     ";
    return f;
}

FatFormat fat2dd720()
{
    FatFormat f;
    f.cylinders = 80;
    f.heads = 2;
    f.sectors = 9;
    f.n = 2;
    f.sectorsPerCluster = 2;
    f.rootEntries = 112;
    f.sectorsPerFat = 3;
    f.media = 0xF9;
    f.d88Media = 0x10;
    return f;
}

FatFormat fat2hd1440()
{
    FatFormat f;
    f.cylinders = 80;
    f.heads = 2;
    f.sectors = 18;
    f.n = 2;
    f.sectorsPerCluster = 1;
    f.rootEntries = 224;
    f.sectorsPerFat = 9;
    f.media = 0xF0;
    f.d88Media = 0x20;
    return f;
}

// MSX2 Technical Handbook table 3.1: 80 tracks, 512-byte sectors, 2 sectors per cluster, 112
// root entries; the media ID gives the sides, sectors per track and sectors per FAT.
FatFormat msxFat(uint8_t media)
{
    FatFormat f;
    f.cylinders = 80;
    f.n = 2;
    f.sectorsPerCluster = 2;
    f.rootEntries = 112;
    f.media = media;
    f.d88Media = 0x10;
    switch (media) {
    case 0xF8:
        f.heads = 1, f.sectors = 9, f.sectorsPerFat = 2;
        break;
    case 0xF9:
        f.heads = 2, f.sectors = 9, f.sectorsPerFat = 3;
        break;
    case 0xFA:
        f.heads = 1, f.sectors = 8, f.sectorsPerFat = 1;
        break;
    case 0xFB:
        f.heads = 2, f.sectors = 8, f.sectorsPerFat = 2;
        break;
    default:
        refuse("a media ID MSX-DOS 1 does not know");
    }
    return f;
}

Bytes fatEntry(const std::string& name, uint8_t attributes, int firstCluster, uint32_t size,
               const FatTime& time)
{
    Bytes entry(32, 0);
    putName(entry, name);
    entry[11] = attributes;
    putLE16(entry, 22, timeWord(time));
    putLE16(entry, 24, dateWord(time));
    putLE16(entry, 26, uint32_t(firstCluster));
    putLE32(entry, 28, size);
    return entry;
}

FatDisk::FatDisk(const FatFormat& format, bool bpb) : f(format)
{
    const int bps = sectorBytes();
    const int total = f.cylinders * f.heads * f.sectors;
    fatStart = f.reservedSectors;
    rootStart = fatStart + f.fats * f.sectorsPerFat;
    rootSectors = (f.rootEntries * 32 + bps - 1) / bps;
    dataStart = rootStart + rootSectors;
    clusterCount = (total - dataStart) / f.sectorsPerCluster;
    if (clusterCount < 1 || clusterCount > 4084 || f.sectorsPerFat * bps * 2 / 3 < clusterCount + 2)
        refuse("a layout that is no FAT12 volume");
    sectors.assign(size_t(total), Bytes(size_t(bps), 0));

    Bytes& boot = sectors[0];
    if (bpb) {
        boot[0] = 0xEB, boot[1] = 0x3C, boot[2] = 0x90;
        for (size_t i = 0; i < 8 && f.oem[i] != '\0'; ++i)
            boot[3 + i] = uint8_t(f.oem[i]);
        putLE16(boot, 0x0B, uint32_t(bps));
        boot[0x0D] = uint8_t(f.sectorsPerCluster);
        putLE16(boot, 0x0E, uint32_t(f.reservedSectors));
        boot[0x10] = uint8_t(f.fats);
        putLE16(boot, 0x11, uint32_t(f.rootEntries));
        putLE16(boot, 0x13, uint32_t(total));
        boot[0x15] = f.media;
        putLE16(boot, 0x16, uint32_t(f.sectorsPerFat));
        putLE16(boot, 0x18, uint32_t(f.sectors));
        putLE16(boot, 0x1A, uint32_t(f.heads));
        if (bps >= 512)
            boot[510] = 0x55, boot[511] = 0xAA;
    } else {
        boot[0] = 0xEB, boot[1] = 0xFE, boot[2] = 0x90;
    }
    // Entries 0 and 1: the media byte, then 0xFFF.
    setFat(0, 0xF00u | f.media);
    setFat(1, 0xFFF);
    directories[""] = 0;
}

unsigned FatDisk::fat(int cluster, int copy) const
{
    const int bps = sectorBytes();
    const size_t at = size_t(cluster) * 3 / 2;
    auto byteAt = [&](size_t i) {
        return unsigned(sectors.at(size_t(fatStart + copy * f.sectorsPerFat) + i / size_t(bps))
                            .at(i % size_t(bps)));
    };
    if (cluster % 2 == 0)
        return byteAt(at) | (byteAt(at + 1) & 0x0Fu) << 8;
    return byteAt(at) >> 4 | byteAt(at + 1) << 4;
}

void FatDisk::setFat(int cluster, unsigned value, int copy)
{
    if (cluster < 0 || cluster > clusterCount + 1)
        refuse("a FAT entry past the last cluster");
    const int bps = sectorBytes();
    const size_t at = size_t(cluster) * 3 / 2;
    for (int c = 0; c < f.fats; ++c) {
        if (copy >= 0 && c != copy)
            continue;
        auto byteAt = [&](size_t i) -> uint8_t& {
            return sectors.at(size_t(fatStart + c * f.sectorsPerFat) + i / size_t(bps))
                .at(i % size_t(bps));
        };
        if (cluster % 2 == 0) {
            byteAt(at) = uint8_t(value);
            byteAt(at + 1) = uint8_t((byteAt(at + 1) & 0xF0) | ((value >> 8) & 0x0F));
        } else {
            byteAt(at) = uint8_t((byteAt(at) & 0x0F) | ((value & 0x0F) << 4));
            byteAt(at + 1) = uint8_t(value >> 4);
        }
    }
}

int FatDisk::freeClusters() const
{
    int count = 0;
    for (int c = 2; c <= clusterCount + 1; ++c)
        if (fat(c) == 0)
            ++count;
    return count;
}

int FatDisk::allocate()
{
    for (int c = 2; c <= clusterCount + 1; ++c)
        if (fat(c) == 0) {
            setFat(c, 0xFFF); // held until linked
            return c;
        }
    refuse("a disk with no free cluster left");
}

void FatDisk::linkChain(const std::vector<int>& chain)
{
    for (size_t i = 0; i < chain.size(); ++i)
        setFat(chain[i], i + 1 < chain.size() ? unsigned(chain[i + 1]) : 0xFFFu);
}

std::vector<int> FatDisk::directorySectors(int cluster) const
{
    std::vector<int> out;
    if (cluster == 0) {
        for (int s = 0; s < rootSectors; ++s)
            out.push_back(rootStart + s);
        return out;
    }
    for (int c = cluster, steps = 0; steps <= clusterCount; ++steps) {
        for (int s = 0; s < f.sectorsPerCluster; ++s)
            out.push_back(sectorOfCluster(c) + s);
        const unsigned next = fat(c);
        if (next < 2 || next > unsigned(clusterCount + 1))
            break;
        c = int(next);
    }
    return out;
}

int FatDisk::freeSlot(const std::string& dir)
{
    const auto found = directories.find(dir);
    if (found == directories.end())
        refuse("a directory that was not made");
    const size_t perSector = size_t(sectorBytes()) / 32;
    for (;;) {
        const std::vector<int> list = directorySectors(found->second);
        for (size_t i = 0; i < list.size() * perSector; ++i) {
            const uint8_t first = sectors[size_t(list[i / perSector])][(i % perSector) * 32];
            if (first == 0x00 || first == 0xE5)
                return int(i);
        }
        if (found->second == 0)
            refuse("a full root directory");
        // A subdirectory grows by a cluster of empty entries.
        const int grown = allocate();
        for (int s = 0; s < f.sectorsPerCluster; ++s)
            std::fill(sectors[size_t(sectorOfCluster(grown) + s)].begin(),
                      sectors[size_t(sectorOfCluster(grown) + s)].end(), uint8_t(0));
        int last = found->second;
        while (fat(last) >= 2 && fat(last) <= unsigned(clusterCount + 1))
            last = int(fat(last));
        setFat(last, unsigned(grown));
    }
}

int FatDisk::addEntry(const std::string& dir, const Bytes& entry)
{
    if (entry.size() != 32)
        refuse("a directory entry that is not 32 bytes");
    const int slot = freeSlot(dir);
    const size_t perSector = size_t(sectorBytes()) / 32;
    const std::vector<int> list = directorySectors(directories.at(dir));
    Bytes& s = sectors[size_t(list[size_t(slot) / perSector])];
    std::copy(entry.begin(), entry.end(), s.begin() + long((size_t(slot) % perSector) * 32));
    return slot;
}

int FatDisk::addFile(const std::string& dir, const std::string& name, const Bytes& data,
                     uint8_t attributes, const FatTime& time, const std::vector<int>& clusters)
{
    std::vector<int> chain = clusters;
    const size_t need = (data.size() + size_t(clusterBytes()) - 1) / size_t(clusterBytes());
    if (chain.empty())
        for (size_t i = 0; i < need; ++i)
            chain.push_back(allocate());
    else if (chain.size() != need)
        refuse("clusters that do not hold the file");
    linkChain(chain);
    for (size_t i = 0; i < chain.size(); ++i)
        for (int s = 0; s < f.sectorsPerCluster; ++s) {
            Bytes& out = sectors[size_t(sectorOfCluster(chain[i]) + s)];
            const size_t from = i * size_t(clusterBytes()) + size_t(s) * size_t(sectorBytes());
            std::fill(out.begin(), out.end(), uint8_t(0));
            for (size_t k = 0; k < out.size() && from + k < data.size(); ++k)
                out[k] = data[from + k];
        }
    const int first = chain.empty() ? 0 : chain[0];
    addEntry(dir, fatEntry(name, attributes, first, uint32_t(data.size()), time));
    return first;
}

int FatDisk::addDirectory(const std::string& dir, const std::string& name, const FatTime& time)
{
    const int parent = directories.at(dir);
    const int cluster = allocate();
    for (int s = 0; s < f.sectorsPerCluster; ++s)
        std::fill(sectors[size_t(sectorOfCluster(cluster) + s)].begin(),
                  sectors[size_t(sectorOfCluster(cluster) + s)].end(), uint8_t(0));
    const std::string path = dir.empty() ? name : dir + "/" + name;
    directories[path] = cluster;
    addEntry(path, fatEntry(".", 0x10, cluster, 0, time));
    addEntry(path, fatEntry("..", 0x10, parent, 0, time));
    addEntry(dir, fatEntry(name, 0x10, cluster, 0, time));
    return cluster;
}

void FatDisk::addLabel(const std::string& label, const FatTime& time)
{
    Bytes entry = fatEntry("X", 0x08, 0, 0, time);
    std::fill(entry.begin(), entry.begin() + 11, uint8_t(' '));
    for (size_t i = 0; i < label.size() && i < 11; ++i)
        entry[i] = uint8_t(label[i]);
    addEntry("", entry);
}

uint8_t* FatDisk::entryBytes(const std::string& dir, const std::string& name)
{
    Bytes wanted(32, 0);
    putName(wanted, name);
    const size_t perSector = size_t(sectorBytes()) / 32;
    for (int s : directorySectors(directories.at(dir)))
        for (size_t i = 0; i < perSector; ++i) {
            uint8_t* e = sectors[size_t(s)].data() + i * 32;
            if (std::equal(wanted.begin(), wanted.begin() + 11, e))
                return e;
        }
    refuse("no such entry");
}

void FatDisk::remove(const std::string& dir, const std::string& name)
{
    uint8_t* e = entryBytes(dir, name);
    int c = int(e[26] | e[27] << 8);
    for (int steps = 0; steps <= clusterCount && c >= 2 && c <= clusterCount + 1; ++steps) {
        const unsigned next = fat(c);
        setFat(c, 0);
        c = int(next);
    }
    e[0] = 0xE5;
}

Image FatDisk::image(const std::vector<int>& order) const
{
    Image image;
    image.mediaType = f.d88Media;
    for (size_t l = 0; l < sectors.size(); ++l) {
        const int perCylinder = f.sectors * f.heads;
        const int c = int(l) / perCylinder, h = int(l) / f.sectors % f.heads,
                  r = int(l) % f.sectors + 1;
        Sector s;
        s.c = uint8_t(c);
        s.h = uint8_t(h);
        s.r = uint8_t(r);
        s.n = uint8_t(f.n);
        s.data = sectors[l];
        image.tracks[c * 2 + h].push_back(s);
    }
    if (!order.empty())
        for (auto& [slot, records] : image.tracks) {
            std::vector<Sector> stored;
            for (int r : order)
                for (const Sector& s : records)
                    if (s.r == r)
                        stored.push_back(s);
            if (stored.size() != records.size())
                refuse("an order that is not every sector of a track");
            records = stored;
        }
    return image;
}

} // namespace d88build
