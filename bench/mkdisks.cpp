// Writes the disks that bench/compare.sh times the commands on, with the test image builder:
// COUNT copies of a typical 2D disk (80 tracks of 16 sectors of 256 bytes, 348,848 bytes each)
// named 2d-0000.d88 on, and one 2HD disk (77 cylinders x 2 heads of 8 sectors of 1024 bytes),
// 2hd.d88, with a copy whose record counts are all byte-swapped, 2hd-swapped.d88.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
    return write(dir + "/2hd-swapped.d88", twoHD.bytes()) ? 0 : 1;
}
