// A disk's sectors as a file system reaches them: by ID, through the reader, the way the machine's
// controller finds them. A file system names a sector by cylinder, head, sector number and size
// code; the disk looks it up in the track of that cylinder and head, as a search would (the first
// record of that ID the search examines), never by its place in the file. An interleaved track
// reads in sector order, and a sector the search does not find is said to be missing.
#ifndef D88_FS_DISK_H
#define D88_FS_DISK_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "d88/d88file.h"

namespace d88fs {

struct SectorId {
    int c = 0, h = 0, r = 1, n = 1;
    bool operator==(const SectorId& o) const
    {
        return c == o.c && h == o.h && r == o.r && n == o.n;
    }
};

// "C0 H1 R16 N1", as messages name a sector.
std::string describe(const SectorId& id);

// How a sector read went.
enum class SectorState {
    found,   // whole, with no error status and no deleted-data mark
    missing, // the search does not find it: its bytes are zeros
    short_,  // its record holds fewer bytes than its size code: the rest are zeros
    damaged, // found whole, but the dump says its read failed (a status) or its data is deleted
};

struct SectorRead {
    SectorState state = SectorState::missing;
    uint8_t status = 0;      // the record's status byte, where found
    uint8_t deletedMark = 0; // the record's deleted-data mark, where found
    int32_t bytes = 0;       // bytes of data the record holds, up to the sector's size
};

class Disk {
public:
    // The selected image of `file`, which stays open and selected while the disk is used.
    explicit Disk(d88::D88File& file);
    // The same, writable: `bytes` are the whole file as the reader reads it (D88File::readFrom
    // serves its reads from them), and writes change them in place.
    Disk(d88::D88File& file, uint8_t* bytes, int64_t size);

    // Writes `data`, 128 << id.n bytes, over the data of the record that a search finds for sector
    // `id`: that record's bytes and nothing else, so that every other byte of the file, every
    // field of every record and the tracks' order stay as they were. False with `problem` set
    // where the search does not find the sector, its record holds fewer bytes than its size code
    // (its size is not the disk's to change), its data holds a header of the image or of another
    // record (a damaged table lays tracks over each other), or the disk is not writable.
    bool write(const SectorId& id, const uint8_t* data, std::string& problem);
    bool writable() const { return held != nullptr; }

    // Reads sector `id` into `out`, which has room for 128 << id.n bytes: its data, and zeros
    // where it has none.
    SectorRead read(const SectorId& id, uint8_t* out) const;
    // Whether the search finds sector `id`.
    bool has(const SectorId& id) const;

    // The records a search of the track of cylinder `c`, head `h` examines, in the order it walks
    // them: what a file system looks at to tell a disk's geometry.
    const std::vector<d88::Record>& track(int c, int h) const;
    // The number of different sector numbers of size code `n` on the track of `c`, `h`.
    int sectorsOf(int c, int h, int n) const;

    int mediaType() const { return file.getMediaType(); }
    // The track slot of cylinder `c`, head `h`.
    static int slotOf(int c, int h) { return c * 2 + h; }
    // Whether any track lies at or after cylinder `c`.
    bool reaches(int c) const;

    d88::D88File& reader() const { return file; }

private:
    // Whether file bytes `start` to `end` hold any of the image's record headers or its header.
    bool overlapsHeaders(int64_t start, int64_t end) const;

    d88::D88File& file;
    uint8_t* held = nullptr; // the file's bytes, where the disk is writable
    int64_t heldSize = 0;
    // The searched records of each slot, read when a file system first asks for the slot.
    mutable std::vector<std::vector<d88::Record>> tracks;
    mutable std::vector<bool> read_;
    mutable std::vector<d88::Record> walked; // where a track is walked before it is kept
    mutable bool headersKnown = false;
    mutable std::vector<std::pair<int64_t, int64_t>> headers; // file offsets, sorted
    int lastSlot = -1;                                        // the last slot with a track
};

} // namespace d88fs

#endif
