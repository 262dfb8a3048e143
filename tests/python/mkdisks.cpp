// Writes the disks the Python module's tests read, each by the builder: DIR/fat12.d88 (a PC-98
// FAT12 2HD disk with files in its root and in a subdirectory), n88.d88 (an N88-BASIC 2D disk),
// odd.d88 (a 2HD disk of read errors, deleted data, a duplicate ID, a foreign ID, a missing
// sector and an FM track 0), two.d88 (two images of one file) and 2hd.d88 (a plain 2HD disk of
// labelled sectors, for the benchmark too).
#include <cstdio>
#include <string>

#include "builder/fat12_disk.h"
#include "builder/image_builder.h"
#include "builder/n88_disk.h"

namespace {

using d88build::Bytes;

Bytes pattern(size_t size, unsigned seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t((i * 7 + seed * 31 + (i >> 8)) & 0xFF);
    return b;
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

d88build::Image fatDisk()
{
    d88build::FatDisk disk(d88build::pc98Fat2hd());
    disk.addLabel("PYTEST");
    disk.addFile("", "HELLO.TXT", text("Hello from a D88 disk.\r\n"));
    disk.addFile("", "DATA.BIN", pattern(5000, 1));
    disk.addFile("", "EMPTY.DAT", {});
    disk.addDirectory("", "SUB");
    disk.addFile("SUB", "INNER.TXT", text("inside a directory\r\n"));
    d88build::Image image = disk.image();
    image.name = "FAT DISK";
    return image;
}

d88build::Image n88Disk()
{
    d88build::N88Disk disk;
    d88build::N88File a;
    a.name = "PROG";
    a.ext = "BAS";
    a.data = pattern(700, 2);
    d88build::N88File b;
    b.name = "NOTES";
    b.ext = "TXT";
    b.attributes = 0x00;
    b.data = text("N88 notes\r\n");
    disk.files = {a, b};
    d88build::Image image = disk.image();
    image.name = "N88 DISK";
    return image;
}

d88build::Image oddDisk()
{
    d88build::Image image = d88build::commonDisk(77, 2, 8, 3, 0x20, true);
    image.name = "ODD";
    d88build::findSector(image, 2, 0, 3)->status = 0xB0;
    d88build::Sector* deleted = d88build::findSector(image, 2, 1, 4);
    deleted->deletedMark = 0x10;
    deleted->status = 0x10;
    // A second record of C3 H0 R2 after the first: a search finds the first.
    d88build::Sector twin = d88build::filledSector(3, 0, 2, 3, 1024, 0xAA);
    image.tracks[6].push_back(twin);
    // C90 H0 on slot 10, in the place of R5: a cylinder no slot of the table stands for.
    d88build::findSector(image, 5, 0, 5)->c = 90;
    d88build::removeSector(image, 7, 1, 6);
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkdisks DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    d88build::Image second = d88build::commonDisk(40, 2, 16, 1, 0x00);
    second.name = "SECOND";
    const struct {
        const char* name;
        Bytes bytes;
    } disks[] = {
        {"fat12.d88", fatDisk().bytes()},
        {"n88.d88", n88Disk().bytes()},
        {"odd.d88", oddDisk().bytes()},
        {"two.d88", d88build::concat({n88Disk().bytes(), second.bytes()})},
        {"2hd.d88", d88build::commonDisk(77, 2, 8, 3, 0x20).bytes()},
    };
    for (const auto& d : disks)
        if (!d88build::writeFile(dir + "/" + d.name, d.bytes)) {
            std::fprintf(stderr, "mkdisks: %s/%s: cannot be written\n", dir.c_str(), d.name);
            return 1;
        }
    return 0;
}
