// Writes the disks that bench/compare.sh times the commands on, with the test image builder:
// COUNT copies of a typical 2D disk (80 tracks of 16 sectors of 256 bytes, 348,848 bytes each)
// named 2d-0000.d88 on, and one 2HD disk (77 cylinders x 2 heads of 8 sectors of 1024 bytes),
// 2hd.d88, with a copy whose record counts are all byte-swapped, 2hd-swapped.d88; chain.d88, a
// crafted file of 67 MB: one chain of 64,000 records of 1024 bytes, all C0 H0 R1-16 over and over
// with a record count of 65,535, into which the 164 slots point 16 records apart, so that a search
// of any slot but the first two walks the rest of the chain; and two crafted files of records of
// no data whose every other record repeats the ID of the one before, so that d88info has a
// warning for every other record: dup-16m.d88 (16 MB, a million records) and dup-64m.d88 (64 MB),
// written only when a third argument, "crafted", is given; fat12-full.d88, a PC-98 2HD FAT12 disk
// full of files, and hubasic.d88, a Hu-BASIC 2D disk of twelve programs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder/fat12_disk.h"
#include "builder/hubasic_disk.h"
#include "builder/image_builder.h"

namespace {

// A PC-98 2HD FAT12 disk full of files, 48 of 25 KB and one taking the rest, a third of them in
// a subdirectory: what `d88fs get --all` and mcopy both copy out.
d88build::Image fullFat12()
{
    d88build::FatDisk disk(d88build::pc98Fat2hd());
    disk.addDirectory("", "DATA");
    d88build::Bytes bytes(25000);
    for (int i = 0; i < 48; ++i) {
        for (size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = uint8_t(k * 7 + size_t(i));
        disk.addFile(i % 3 ? "" : "DATA", "FILE" + std::to_string(i) + ".BIN", bytes);
    }
    bytes.assign(size_t(disk.freeClusters() * disk.clusterBytes()), 0x5A);
    disk.addFile("", "REST.BIN", bytes);
    return disk.image();
}

// A Hu-BASIC 2D disk of twelve programs of a few KB.
d88build::Image huBasicDisk()
{
    d88build::HuBasicDisk disk;
    for (int i = 0; i < 12; ++i) {
        d88build::HuFile file;
        file.name = "PROGRAM" + std::to_string(i);
        file.ext = "bin";
        file.data.assign(size_t(1000 + i * 500), uint8_t(i));
        disk.add(file);
    }
    return disk.image();
}

bool write(const std::string& path, const d88build::Bytes& bytes)
{
    if (d88build::writeFile(path, bytes))
        return true;
    std::fprintf(stderr, "mkdisks: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

// A crafted image of `slots` tracks of 65,535 records of no data, records 2k and 2k + 1 of a
// track of the same ID: 1 MB a track.
d88build::Image duplicates(int slots)
{
    d88build::Image image;
    for (int slot = 0; slot < slots; ++slot) {
        std::vector<d88build::Sector>& records = image.tracks[slot];
        records.resize(65535);
        for (size_t i = 0; i < records.size(); ++i) {
            const size_t k = i / 2;
            records[i].c = uint8_t(k >> 8);
            records[i].h = 0;
            records[i].r = uint8_t(k);
            records[i].n = 0;
        }
    }
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "crafted") == 0)) {
        std::fprintf(stderr, "usage: mkdisks DIR COUNT [crafted]\n");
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
    if (!write(dir + "/fat12-full.d88", fullFat12().bytes()) ||
        !write(dir + "/hubasic.d88", huBasicDisk().bytes()))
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
    if (!write(dir + "/chain.d88", chain.bytes()))
        return 1;
    if (argc == 3)
        return 0;
    return write(dir + "/dup-16m.d88", duplicates(16).bytes()) &&
                   write(dir + "/dup-64m.d88", duplicates(64).bytes())
               ? 0
               : 1;
}
