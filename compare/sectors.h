// What d88diff and d88merge compare: the sectors of each track slot of an image as a search finds
// them, the first record of each ID among those D88File::readSearchedRecords lists, read whole into
// memory with every field of its header. Two dumps of a disk are matched by slot and ID, never by
// where the records stand.
#ifndef D88_COMPARE_SECTORS_H
#define D88_COMPARE_SECTORS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "d88/d88file.h"

namespace d88compare {

struct Sector {
    uint8_t c = 0, h = 0, r = 0, n = 0;
    uint8_t density = 0, deletedMark = 0, status = 0;
    uint8_t reserved[5] = {};  // record header bytes 9 to 13, kept by a merge
    int32_t dataSize = 0;      // as the header gives it
    std::vector<uint8_t> data; // as far as the file holds it

    // The ID as one number, C H R N from the high byte down: what sectors are matched and sorted
    // by.
    uint32_t id() const { return uint32_t(c) << 24 | uint32_t(h) << 16 | uint32_t(r) << 8 | n; }
};

struct Slot {
    int slot = 0;
    uint32_t offset = 0;         // the track table entry, for the order the tracks are stored in
    std::vector<Sector> sectors; // in the order the search meets them
};

struct Dump {
    uint8_t nameField[d88::nameFieldSize] = {};
    uint8_t reserved[9] = {}; // header bytes 17 to 25
    int writeProtect = 0;
    int mediaType = 0;
    std::vector<Slot> slots; // the slots with a table entry, in slot order

    std::string name() const; // the name field up to its first zero byte
    const Slot* find(int slot) const;
};

// Reads the selected image of `disk`: false with `reason` set when a read of the file fails.
bool readDump(d88::D88File& disk, Dump& dump, std::string& reason);

// Whether the read that made a sector failed: a status other than normal (0x00) and normal with a
// deleted-data mark (0x10).
inline bool isErrorRead(const Sector& s)
{
    return s.status != 0x00 && s.status != 0x10;
}

// Whether two reads of a sector give the same bytes and the same header fields.
bool sameRead(const Sector& a, const Sector& b);

// "slot 3 (C1 H1 N1) R1-16", or "... R5" for one sector: how both commands name a run of sectors.
std::string runName(int slot, int c, int h, int n, int firstR, int lastR);

// A name field's bytes up to its first zero, with every byte that is not printable ASCII, the
// backslash and the double quote shown as \xNN: for a message line.
std::string shownName(const std::string& name);

// Something said of one sector, to be said once for a run of them: sectors of one slot, C, H and
// N, of consecutive R, of the same `kind` and `key`. `payload` is the caller's, for what a run's
// line adds up.
struct Mark {
    int slot = 0;
    uint8_t c = 0, h = 0, n = 0, r = 0;
    int kind = 0;
    std::string key;
    size_t payload = 0;
};

// Sorts `marks` and returns the runs they form, as [begin, end) ranges of the sorted marks: by
// slot, C, H and N, then by the first R of each run, then by kind.
std::vector<std::pair<size_t, size_t>> runsOf(std::vector<Mark>& marks);

} // namespace d88compare

#endif
