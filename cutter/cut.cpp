// d88cut: cuts the program block and the four music blocks out of the first image of a D88 file
// into PROG and MUS00 to MUS03 in the current directory.
//
// Where the blocks lie is fixed here for one disk layout: five 1024-byte sectors (N 3) on every
// track, numbered 1 to 5.
#include "cutter/cut.h"

#include "d88/d88file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct CutEntry {
    int track;  // track slot where the block begins
    int sector; // sector number R where it begins
    int length; // bytes to cut
};

// Ended by a row whose track is 0, so slot 0 cannot begin a music block.
const CutEntry cutTable[] = {
    {57, 1, 1024}, {57, 2, 1024}, {57, 3, 2048}, {57, 5, 2048}, {0, 0, 0},
};

constexpr int cutBufferSize = 409600;
uint8_t cutBuffer[cutBufferSize];

d88::D88File disk;

// "ファイルをオープンできません." in Shift-JIS, whatever the locale.
const char openFailure[] = "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x83\x49\x81\x5B\x83\x76\x83"
                           "\x93\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1\x2E\n";

// A message of ours on standard error, after whatever standard output holds so far, so that the
// order of the lines is kept where both streams meet.
void report(const char* what, const char* reason)
{
    std::fflush(stdout);
    std::fprintf(stderr, "d88cut: %s: %s\n", what, reason);
}

// Removes `name` after a failed write, but only if it is still the regular file we wrote: never a
// device, nor whatever a symbolic link of that name points to.
void removeIfOurs(const char* name, const struct stat& ours)
{
    struct stat there;
    if (S_ISREG(ours.st_mode) && lstat(name, &there) == 0 && S_ISREG(there.st_mode) &&
        ours.st_dev == there.st_dev && ours.st_ino == there.st_ino)
        std::remove(name);
}

bool writeOutput(const char* name, const uint8_t* data, int length)
{
    // Replacing the image would destroy what is being read: an image named PROG, or a link to it.
    if (disk.isOpenFile(name)) {
        report(name, "is the image being read; it is left as it was");
        return false;
    }
    std::FILE* f = std::fopen(name, "wb");
    if (!f) {
        report(name, std::strerror(errno));
        return false;
    }
    struct stat ours;
    if (fstat(fileno(f), &ours) != 0)
        ours.st_mode = 0;
    errno = 0;
    bool ok = std::fwrite(data, 1, size_t(length), f) == size_t(length) && std::fflush(f) == 0;
    int error = errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok)
        return true;
    removeIfOurs(name, ours);
    report(name, std::strerror(error ? error : EIO));
    return false;
}

enum class CutResult {
    nothingRead, // the block's first sector is not on the disk: no line, no file
    written,     // the file holds the block, whole or zero-filled after a gap
    writeFailed, // reported; no file left behind
    readFailed,  // the image could not be read; no file for this block
};

CutResult cutFile(const char* name, int track, int c, int h, int r, int n, int skip, int length)
{
    int got = disk.readSectors(track, c, h, r, n, cutBuffer, skip + length);
    // A failed read looks like a missing sector to the run; what it cut is not the disk's.
    if (disk.getReadError() != 0)
        return CutResult::readFailed;
    if (got == 0)
        return CutResult::nothingRead;
    // A run that stopped early leaves zeros, not what an earlier cut or the unfilled step left.
    std::memset(cutBuffer + got, 0, size_t(skip + length - got));
    std::printf("cutting ... %s\n", name);
    if (got < skip + length) {
        const int sectorSize = 128 << n;
        char reason[96];
        std::snprintf(reason, sizeof reason, "cut short: %d of %d sectors read, the rest is zeros",
                      got / sectorSize, (skip + length + sectorSize - 1) / sectorSize);
        report(name, reason);
    }
    return writeOutput(name, cutBuffer + skip, length) ? CutResult::written
                                                       : CutResult::writeFailed;
}

} // namespace

int runD88cut(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s [d88file]\n", argc > 0 ? argv[0] : "d88cut");
        return 1;
    }
    const char* path = argv[1];
    if (!disk.open(path)) {
        std::fputs(openFailure, stderr);
        return 1;
    }
    disk.selectImage(0); // if this fails, every read finds nothing and nothing is cut
    disk.setSectorRange(1, 5);

    bool failed = false;
    // A read that failed, in open or in a cut, ends the cutting: what would follow is not the
    // disk's but the failing medium's.
    auto cut = [&](const char* name, int track, int sector, int length) {
        if (disk.getReadError() == 0 && cutFile(name, track, track >> 1, track & 1, sector, 3, 0,
                                                length) == CutResult::writeFailed)
            failed = true;
    };
    cut("PROG", 2, 1, 30720);
    for (int i = 0; cutTable[i].track != 0; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "MUS%02d", i);
        cut(name, cutTable[i].track, cutTable[i].sector, cutTable[i].length);
    }
    if (disk.getReadError() != 0) {
        report(path, std::strerror(disk.getReadError()));
        failed = true;
    }

    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        report("standard output", std::strerror(errno ? errno : EIO));
        failed = true;
    }
    return failed ? 1 : 0;
}
