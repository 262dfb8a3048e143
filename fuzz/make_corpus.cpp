// Writes the seed corpus of the fuzz harnesses: small disks from the test image builder that
// between them reach every rule of the format.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "builder/cpm_disk.h"
#include "builder/fat12_disk.h"
#include "builder/fbasic_disk.h"
#include "builder/hubasic_disk.h"
#include "builder/format_images.h"
#include "builder/image_builder.h"
#include "builder/n88_disk.h"

using d88build::Bytes;
using d88build::Image;
using d88build::Sector;

namespace {

// `image` with only the tracks of `slots`: a file system's tables and a file or two, small enough
// for the fuzzers' inputs.
Image only(Image image, const std::vector<int>& slots)
{
    for (auto it = image.tracks.begin(); it != image.tracks.end();)
        if (std::find(slots.begin(), slots.end(), it->first) == slots.end())
            it = image.tracks.erase(it);
        else
            ++it;
    return image;
}

Bytes pattern(size_t size, int seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t(i * 13 + size_t(seed));
    return b;
}

// For the file systems' harness: each file system's disk, with its tables and files of a cluster
// or two, and a chain that runs on into the next cluster.
void fileSystemSeeds(std::vector<std::pair<std::string, Bytes>>& seeds)
{
    d88build::HuBasicDisk hu;
    d88build::HuFile program;
    program.name = "PROG";
    program.ext = "bin";
    program.data = pattern(5000, 1);
    hu.add(program);
    d88build::HuFile text;
    text.name = "TEXT";
    text.ext = "Asc";
    text.mode = 0x04;
    text.data = {'1', '0', ' ', 'R', 'E', 'M', '\r', 0x1A};
    hu.add(text);
    seeds.push_back({"fs-hubasic-2d", only(hu.image(), {0, 1, 2, 3, 4}).bytes()});

    d88build::N88Disk n88;
    d88build::N88File game;
    game.name = "GAME";
    game.ext = "BAS";
    game.data = pattern(12 * 256, 2);
    n88.files.push_back(game);
    seeds.push_back({"fs-n88-2d", only(n88.image(), {36, 37}).bytes()});

    d88build::FBasicDisk fm;
    d88build::FBasicFile machine;
    machine.name = "LOADER";
    machine.type = 2;
    machine.data = d88build::fbasicMachineFile(0x1800, 0x1800, pattern(3000, 3));
    fm.files.push_back(machine);
    seeds.push_back({"fs-fbasic-2d", only(d88build::fbasicDisk(fm), {0, 2, 3, 4, 5}).bytes()});

    // Three extents of one file, one of another user, on interleaved tracks.
    d88build::CpmDisk cpm(d88build::CpmMachine::x1);
    d88build::CpmFile big;
    big.name = "BIG.COM";
    big.data = pattern(9000, 4);
    cpm.add(big);
    d88build::CpmFile mine;
    mine.name = "MINE.TXT";
    mine.user = 3;
    mine.exactSize = true;
    mine.data = pattern(300, 5);
    cpm.add(mine);
    seeds.push_back({"fs-cpm-x1", only(cpm.image(true), {4, 5, 6}).bytes()});

    // A 720 KB disk: the boot sector, FATs, root and a subdirectory on its first tracks.
    d88build::FatDisk dos(d88build::fat2dd720());
    dos.addLabel("SEED");
    dos.addDirectory("", "SUB");
    dos.addFile("", "ROOT.TXT", pattern(1500, 6));
    dos.addFile("SUB", "INNER.BIN", pattern(700, 7));
    seeds.push_back({"fs-fat12-2dd", only(dos.image(), {0, 1, 2}).bytes()});
    // A disk of MSX-DOS 1 with no BPB, known by the media byte in its FAT.
    d88build::FatDisk msx(d88build::msxFat(0xF9), false);
    msx.addFile("", "AUTOEXEC.BAS", pattern(900, 8));
    seeds.push_back({"fs-fat12-msx", only(msx.image(), {0, 1, 2}).bytes()});
}

Sector sector(int c, int h, int r, int n, size_t size)
{
    return d88build::filledSector(c, h, r, n, size, uint8_t(r));
}

// The cutter's layout on the tracks it reads, and nothing else.
Image cutterTracks()
{
    Image image;
    for (int slot : {2, 3, 4, 5, 6, 7, 57, 58})
        for (int r = 1; r <= 5; ++r)
            image.tracks[slot].push_back(d88build::labelledSector(slot, r, 3));
    return image;
}

// For the formats' harness: a small D88 disk of the copy protections every format is asked to
// keep or name (duplicate IDs, IDs of another cylinder, CRC errors, deleted data, mixed sizes up
// to N 7, an FM track), alone and after a selector byte that chooses the D88 reader.
void formatSeeds(std::vector<std::pair<std::string, Bytes>>& seeds)
{
    Image image = d88build::commonDisk(2, 2, 4, 1, 0x00, true);
    image.tracks[1][1].status = 0xB0;
    image.tracks[1][2].status = 0xA0;
    image.tracks[2][0].deletedMark = 0x10;
    image.tracks[2][0].status = 0x10;
    image.tracks[2][3] = image.tracks[2][2];
    image.tracks[3][0].c = 9;
    image.tracks[3][1] = sector(1, 1, 7, 7, 16384);
    image.tracks[3][2] = sector(1, 1, 8, 0, 100);
    const Bytes disk = image.bytes();
    seeds.push_back({"formats-d88-protections", disk});
    Bytes selected = {0};
    selected.insert(selected.end(), disk.begin(), disk.end());
    seeds.push_back({"formats-selector-d88", selected});

    // A small disk in each of the other formats the builder writes, with a deleted sector, a CRC
    // error and a sector of no data where the format holds them.
    d88build::FormatDisk small = d88build::regularDisk(2, 2, 4, 1);
    small.tracks[1].sectors[1].deleted = true;
    small.tracks[2].sectors[2].status = 0xB0;
    small.tracks[3].sectors[3].status = 0xF0;
    small.tracks[3].sectors[3].data.clear();
    small.comment = "seed";
    d88build::Td0Options compressed;
    compressed.compressed = true;
    const std::pair<const char*, Bytes> others[] = {
        {"formats-imd", d88build::imdImage(small, 2)},
        {"formats-fdi", d88build::fdiImage(2, 2, 4, 1, 0x10)},
        {"formats-dim", d88build::dimImage(2, std::vector<bool>(4, true), 4, 1)},
        {"formats-nfd-r0", d88build::nfdR0Image(small, 0x90)},
        {"formats-nfd-r1", d88build::nfdR1Image(small, 0x90)},
        {"formats-td0", d88build::td0Image(small, d88build::Td0Options())},
        {"formats-td0-compressed", d88build::td0Image(small, compressed)},
    };
    for (const auto& other : others)
        seeds.push_back({other.first, other.second});
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<std::pair<std::string, Bytes>> seeds;

    seeds.push_back({"cutter-layout", cutterTracks().bytes()});
    Image gaps = cutterTracks();
    gaps.tracks[2].erase(gaps.tracks[2].begin() + 3);
    gaps.tracks.erase(58);
    seeds.push_back({"cutter-gaps", gaps.bytes()});
    Bytes cut = cutterTracks().bytes();
    cut.resize(cut.size() - 600);
    seeds.push_back({"cutter-truncated", cut});

    Image small;
    small.name = "\x83\x65\x83\x58\x83\x67";
    small.mediaType = 0x20;
    for (int r : {1, 9, 2, 10, 3})
        small.tracks[0].push_back(sector(0, 0, r, 1, 256));
    small.tracks[1] = {sector(0, 1, 1, 0, 128), sector(0, 1, 1, 0, 128), sector(5, 0, 2, 2, 100)};
    small.tracks[3].push_back(sector(1, 1, 1, 0, 0));
    small.trackOffsets[4] = 0x80000000u;
    small.trackOffsets[5] = 999999;
    seeds.push_back({"odd-tracks", small.bytes()});

    Image counts;
    for (int i = 0; i < 6; ++i) {
        Sector s = sector(0, 0, i + 1, 0, 16);
        s.count = uint16_t(i == 2 ? 0 : i == 4 ? 0x1000 : 6);
        counts.tracks[0].push_back(s);
    }
    seeds.push_back({"record-counts", counts.bytes()});

    Image a, b;
    a.tracks[0].push_back(sector(0, 0, 1, 0, 128));
    b.name = "SECOND";
    b.tracks[0].push_back(sector(0, 0, 1, 0, 64));
    seeds.push_back({"two-images", d88build::concat({a.bytes(), b.bytes(), {0}})});

    Image self;
    self.diskSize = 0;
    self.tracks[0].push_back(sector(0, 0, 1, 0, 128));
    seeds.push_back({"disk-size-zero", self.bytes()});

    Image huge;
    huge.diskSize = 0x7FFFFFFFu;
    huge.trackOffsets[2] = 0x7FFFFFFFu;
    seeds.push_back({"disk-size-huge", huge.bytes()});

    seeds.push_back({"header-short", Bytes(687, 0)});

    // A track 0 of FM sectors of another size, as the 26-sector disks have it, and records that
    // say their read failed or carry a deleted-data mark.
    Image fm = d88build::labelledDisk(4, 8, 1);
    fm.tracks[0].clear();
    for (int r = 1; r <= 8; ++r) {
        d88build::Sector s = d88build::labelledSector(0, r, 0);
        s.density = 0x40;
        fm.tracks[0].push_back(s);
    }
    fm.tracks[1][2].status = 0xB0;
    fm.tracks[2][3].deletedMark = 0x10;
    seeds.push_back({"fm-track-and-statuses", fm.bytes()});

    // A header of 160 track entries, as one old converter wrote it: 16 bytes fewer, every
    // track offset 16 lower, and the first record where the last four entries would be.
    Bytes shortHeader = d88build::labelledDisk(3, 4, 0).bytes();
    for (size_t slot = 0; slot < 3; ++slot)
        d88build::putLE32(
            shortHeader, 32 + 4 * slot,
            (uint32_t(shortHeader[32 + 4 * slot]) | uint32_t(shortHeader[33 + 4 * slot]) << 8) -
                16);
    shortHeader.erase(shortHeader.begin() + 672, shortHeader.begin() + 688);
    d88build::putLE32(shortHeader, 28, uint32_t(shortHeader.size()));
    seeds.push_back({"header-of-160-entries", shortHeader});

    // What is no D88 file: text, where every header field is letters.
    std::string text;
    while (text.size() < 2000)
        text += "This is a line of text, not a disk. ";
    seeds.push_back({"not-d88-text", Bytes(text.begin(), text.end())});
    // A disk whose name begins as a zip archive does, with one other sign: on the border of what is
    // taken for no D88 file.
    Image zipNamed = d88build::fiveSectorDisk(2);
    zipNamed.name = "PK\x03\x04";
    zipNamed.mediaType = 0x77;
    seeds.push_back({"not-d88-zip-signature", zipNamed.bytes()});

    // For the pack harness's plain packing: five bytes choosing R 1 to 5, N 1, two heads and the
    // fill byte, then the raw image of two cylinders.
    Bytes rawImage = {1, 4, 1, 1, 0xE5};
    for (int i = 0; i < 2 * 2 * 5 * 256; ++i)
        rawImage.push_back(uint8_t(i * 7 + i / 256));
    seeds.push_back({"raw-to-pack", rawImage});

    fileSystemSeeds(seeds);
    formatSeeds(seeds);

    for (const auto& [name, bytes] : seeds)
        if (!d88build::writeFile(dir + "/" + name, bytes)) {
            std::perror((dir + "/" + name).c_str());
            return 1;
        }
    return 0;
}
