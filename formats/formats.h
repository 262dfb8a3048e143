// The disk image formats d88conv converts between, each by one reader and, where it has one, one
// writer, over the disk of formats/model.h.
#ifndef D88_FORMATS_FORMATS_H
#define D88_FORMATS_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/model.h"

namespace d88formats {

struct ReadOptions {
    int image = 0; // the image of a file that chains several (D88)
};

struct WriteOptions {
    // HFE: the interface mode and track step; -1 chooses them from the disk.
    int interfaceMode = -1;
    int doubleStep = -1;
};

// Reads a whole file: false, with `report.reason` set, when it is not of the format or cannot be
// read at all.
using ReadFunction = bool (*)(const uint8_t* bytes, size_t size, const ReadOptions& options,
                              Disk& disk, Report& report);
// Appends the file of `disk` to `out`: false, with `report.reason` set and `out` as it was, when
// the disk cannot be written in the format at all.
using WriteFunction = bool (*)(const Disk& disk, const WriteOptions& options,
                               std::vector<uint8_t>& out, Report& report);
// How surely `bytes` are a file of the format by their content: 0 not at all, 100 by a signature,
// less by sizes alone.
using SniffFunction = int (*)(const uint8_t* bytes, size_t size);

// What a format's files hold of a disk besides its tracks.
enum Holds : unsigned { holdsName = 1, holdsWriteProtect = 2, holdsComment = 4 };

struct Format {
    const char* name;       // as --input-format and --output-format take it
    const char* extensions; // ".hfe", ".d88 .d77 .d68 .88d": by which file names are taken to be it
    const char* description; // for the help and the man page
    ReadFunction read;
    WriteFunction write; // null where only read
    SniffFunction sniff;
    unsigned holds; // of Holds
};

// Writes `disk` in format `f` as its writer does, and notes what of the disk besides its tracks
// (its name, write protection, comment) the format does not hold: the one way to write a disk
// that says all it loses.
bool writeDisk(const Format& f, const Disk& disk, const WriteOptions& options,
               std::vector<uint8_t>& out, Report& report);

extern const Format formats[];
extern const size_t formatCount;

// The format named `name`, in any case; null for none.
const Format* formatNamed(const char* name);
// The format a file name's extension says, in any case; null for none.
const Format* formatOfName(const std::string& path);
// The format the content says most surely, null for none.
const Format* formatOfContent(const uint8_t* bytes, size_t size);

// Each format's own, as the table lists them.
bool readD88(const uint8_t*, size_t, const ReadOptions&, Disk&, Report&);
bool writeD88(const Disk&, const WriteOptions&, std::vector<uint8_t>&, Report&);
int sniffD88(const uint8_t*, size_t);
bool readHfe(const uint8_t*, size_t, const ReadOptions&, Disk&, Report&);
bool writeHfe(const Disk&, const WriteOptions&, std::vector<uint8_t>&, Report&);
int sniffHfe(const uint8_t*, size_t);
bool readDmk(const uint8_t*, size_t, const ReadOptions&, Disk&, Report&);
bool writeDmk(const Disk&, const WriteOptions&, std::vector<uint8_t>&, Report&);
int sniffDmk(const uint8_t*, size_t);
bool readImd(const uint8_t*, size_t, const ReadOptions&, Disk&, Report&);
bool writeImd(const Disk&, const WriteOptions&, std::vector<uint8_t>&, Report&);
int sniffImd(const uint8_t*, size_t);
bool readFdi(const uint8_t*, size_t, const ReadOptions&, Disk&, Report&);
bool writeFdi(const Disk&, const WriteOptions&, std::vector<uint8_t>&, Report&);
int sniffFdi(const uint8_t*, size_t);
bool readHdm(const uint8_t*, size_t, const ReadOptions&, Disk&, Report&);
bool writeHdm(const Disk&, const WriteOptions&, std::vector<uint8_t>&, Report&);
int sniffHdm(const uint8_t*, size_t);
bool readNfd(const uint8_t*, size_t, const ReadOptions&, Disk&, Report&);
int sniffNfd(const uint8_t*, size_t);
bool readDim(const uint8_t*, size_t, const ReadOptions&, Disk&, Report&);
int sniffDim(const uint8_t*, size_t);
bool readTd0(const uint8_t*, size_t, const ReadOptions&, Disk&, Report&);
int sniffTd0(const uint8_t*, size_t);

} // namespace d88formats

#endif
