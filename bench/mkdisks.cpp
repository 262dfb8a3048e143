// Writes the disks that bench/compare.sh times the commands on, with the test image builder:
// COUNT copies of a typical 2D disk (80 tracks of 16 sectors of 256 bytes, 348,848 bytes each)
// named 2d-0000.d88 on, and one 2HD disk (77 cylinders x 2 heads of 8 sectors of 1024 bytes),
// 2hd.d88, with a copy whose record counts are all byte-swapped, 2hd-swapped.d88; and chain.d88,
// a crafted file of 67 MB: one chain of 64,000 records of 1024 bytes, all C0 H0 R1-16 over and
// over with a record count of 65,535, into which the 164 slots point 16 records apart, so that a
// search of any slot but the first two walks the rest of the chain.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder/image_builder.h"

namespace {

bool write(const std::string& path, const d88build::Bytes& bytes)
{
    if (d88build::writeFile(path, bytes))
        return true;
    std::fprintf(stderr, "mkdisks: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: mkdisks DIR COUNT\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int count = std::atoi(argv[2]);
    const d88build::Bytes twoD = d88build::labelledDisk(80, 16, 1).bytes();
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/2d-%04d.d88", i);
        if (!write(dir + name, twoD))
            return 1;
    }
    d88build::Image twoHD = d88build::labelledDisk(154, 8, 3);
    twoHD.mediaType = 0x20;
    if (!write(dir + "/2hd.d88", twoHD.bytes()))
        return 1;
    for (auto& [slot, records] : twoHD.tracks)
        for (d88build::Sector& s : records)
            s.count = 0x0800;
    if (!write(dir + "/2hd-swapped.d88", twoHD.bytes()))
        return 1;
    d88build::Image chain;
    std::vector<d88build::Sector>& records = chain.tracks[0];
    for (int i = 0; i < 64000; ++i) {
        d88build::Sector s = d88build::filledSector(0, 0, i % 16 + 1, 3, 1024, uint8_t(i));
        s.count = 0xFFFF;
        records.push_back(s);
    }
    for (int slot = 1; slot < 164; ++slot)
        chain.trackOffsets[slot] = uint32_t(688 + slot * 16 * (16 + 1024));
    return write(dir + "/chain.d88", chain.bytes()) ? 0 : 1;
}
