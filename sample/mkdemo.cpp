// Writes the sample disk: one 2D image of 80 tracks in the cutter's layout (five 1024-byte
// sectors, R 1 to 5), each sector filled with lines that name its slot, ID and byte offset.
#include "builder/image_builder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkdemo OUTPUT\n");
        return 2;
    }
    if (!d88build::writeFile(argv[1], d88build::fiveSectorDisk(80).bytes())) {
        std::fprintf(stderr, "mkdemo: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    return 0;
}
