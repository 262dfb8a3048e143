// F-BASIC disks for the tests, laid out by the builder itself.
#include "builder/fbasic_disk.h"

#include <algorithm>
#include <stdexcept>

namespace d88build {

namespace {

constexpr int cylinders = 40;
constexpr int sectorsPerTrack = 16;
constexpr size_t sectorSize = 256;
constexpr int clusterSectors = 8;
constexpr size_t fatBase = 5;
constexpr size_t entrySize = 32;
constexpr int directoryEntries = 29 * 8;

// The place of directory entry `i`: sectors C1 H0 R4-16, then C1 H1 R1-16.
FBasicPlace entrySector(int i)
{
    const int s = i / 8;
    return s < 13 ? FBasicPlace{1, 0, 4 + s} : FBasicPlace{1, 1, s - 12};
}

} // namespace

FBasicPlace fbasicCluster(int k)
{
    return {2 + k / 4, (k / 2) % 2, 1 + clusterSectors * (k % 2)};
}

Bytes fbasicMachineFile(uint16_t load, uint16_t exec, const Bytes& body)
{
    if (body.size() > 0xFFFF)
        throw std::invalid_argument("a machine-language file of more than 65535 bytes");
    Bytes out;
    const auto be16 = [&out](uint32_t v) {
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    };
    out.push_back(0x00);
    be16(uint32_t(body.size()));
    be16(load);
    out.insert(out.end(), body.begin(), body.end());
    out.push_back(0xFF);
    be16(0);
    be16(exec);
    out.push_back(0x1A);
    return out;
}

Image fbasicDisk(const FBasicDisk& disk)
{
    // Every sector first as the format leaves it, in the order the track is stored.
    Image image;
    image.mediaType = 0x00;
    for (int c = 0; c < cylinders; ++c)
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < sectorsPerTrack; ++i) {
                // A skew of 3 visits every R of 16 once.
                const int r = disk.interleaved ? 1 + (3 * i) % sectorsPerTrack : 1 + i;
                image.tracks[c * 2 + h].push_back(filledSector(c, h, r, 1, sectorSize, 0xFF));
            }
    const auto data = [&image](FBasicPlace p, int offset) -> Bytes& {
        return findSector(image, p.c, p.h, p.r + offset)->data;
    };

    Bytes& id = data({0, 0, 3}, 0);
    std::fill(id.begin(), id.end(), 0x00);
    id[0] = 'S';
    id[1] = ' ';
    id[2] = ' ';

    Bytes& fat = data({1, 0, 1}, 0);
    fat[0] = disk.fatByte0;
    std::vector<bool> taken(fbasicClusters, false);
    if (disk.files.size() > size_t(directoryEntries))
        throw std::invalid_argument("more files than the directory holds");
    // Files placed by hand keep their clusters from the others.
    for (const FBasicFile& f : disk.files)
        for (int k : f.clusters)
            if (k >= 0 && k < fbasicClusters && !f.deleted)
                taken[size_t(k)] = true;

    for (size_t i = 0; i < disk.files.size(); ++i) {
        const FBasicFile& f = disk.files[i];
        const size_t sectors = (f.data.size() + sectorSize - 1) / sectorSize;
        const size_t needed = std::max<size_t>(1, (sectors + clusterSectors - 1) / clusterSectors);
        std::vector<int> clusters = f.clusters;
        // Or the lowest free clusters, as F-BASIC takes them.
        for (int k = 0; f.clusters.empty() && k < fbasicClusters && clusters.size() < needed; ++k)
            if (!taken[size_t(k)])
                clusters.push_back(k);
        if (clusters.size() != needed)
            throw std::invalid_argument("file " + f.name + " does not fit its clusters");
        for (size_t j = 0; j < clusters.size(); ++j) {
            const int k = clusters[j];
            if (k < 0 || k >= fbasicClusters)
                throw std::invalid_argument("a cluster off the disk");
            taken[size_t(k)] = !f.deleted || taken[size_t(k)];
            const size_t from = j * clusterSectors;
            const size_t used = std::min<size_t>(clusterSectors, sectors - std::min(sectors, from));
            for (size_t s = 0; s < used; ++s) {
                Bytes& out = data(fbasicCluster(k), int(s));
                std::fill(out.begin(), out.end(), 0x00);
                const size_t at = (from + s) * sectorSize;
                const size_t n = std::min(sectorSize, f.data.size() - at);
                std::copy(f.data.begin() + long(at), f.data.begin() + long(at + n), out.begin());
            }
            if (f.deleted)
                continue; // a deleted file's clusters went back to free
            fat[fatBase + size_t(k)] = j + 1 < clusters.size() ? uint8_t(clusters[j + 1])
                                       : used == 0             ? uint8_t(0xFD)
                                                               : uint8_t(0xC0 + used - 1);
        }

        const FBasicPlace p = entrySector(int(i));
        uint8_t* e = data(p, 0).data() + (i % 8) * entrySize;
        std::fill(e, e + entrySize, 0xFF);
        std::fill(e, e + 8, ' ');
        std::copy(f.name.begin(), f.name.begin() + long(std::min<size_t>(8, f.name.size())), e);
        if (f.deleted)
            e[0] = 0x00;
        e[8] = e[9] = e[10] = 0x00;
        e[11] = f.type;
        e[12] = f.ascii;
        e[13] = f.random;
        e[14] = uint8_t(clusters.front());
        e[15] = 0x00;
    }
    return image;
}

} // namespace d88build
