// Reads every sector of a disk's first image by its ID, as the layout names them, in process with
// the C++ reader, over the file's bytes held in memory as the Python module holds them: the
// floor that bench/read_every_sector.py is measured against. Prints the microseconds of one pass
// over the disk, the best of `passes`.
//
//   read_every_sector DISK [PASSES]
//   read_every_sector --write DISK     writes the builder's 2HD disk (77 x 2 x 8 x 1024)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "d88/d88file.h"
#include "layout/layout.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: read_every_sector DISK [PASSES]\n");
        return 2;
    }
    if (std::string(argv[1]) == "--write")
        return argc == 3 &&
                       d88build::writeFile(argv[2], d88build::commonDisk(77, 2, 8, 3, 0x20).bytes())
                   ? 0
                   : 1;
    const int passes = argc > 2 ? std::atoi(argv[2]) : 200;
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    d88::D88File disk;
    if (!disk.openMemory(bytes.data(), int64_t(bytes.size())) || !disk.selectImage(0)) {
        std::fprintf(stderr, "read_every_sector: %s: cannot be read\n", argv[1]);
        return 1;
    }
    d88layout::Listings listings;
    const d88layout::Layout layout =
        d88layout::readImage(disk, int64_t(bytes.size()), listings).layout;
    std::vector<uint8_t> data(size_t(65535));
    double best = 1e30;
    long total = 0;
    for (int p = 0; p < passes; ++p) {
        const auto start = std::chrono::steady_clock::now();
        for (int c = 0; c < layout.cylinders; ++c)
            for (int h = 0; h < layout.heads; ++h)
                for (int r = layout.shape.first; r <= layout.shape.last; ++r) {
                    const int32_t got = disk.readSector(layout.slotOf(c, h), c, h, r,
                                                        layout.shape.n, data.data(), 65535);
                    // The bytes are copied out, as the module copies them into bytes.
                    std::vector<uint8_t> sector(data.begin(), data.begin() + got);
                    total += long(sector.size());
                }
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        best = took.count() < best ? took.count() : best;
    }
    std::printf("C++ reader: %.1f us a pass (%ld bytes a pass)\n", best, total / passes);
    return 0;
}
