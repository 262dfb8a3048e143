// A second reading of the D88 format, over the input's bytes in memory and written as plainly as
// possible, for the reader harness to compare the reader with: the image chain, the header
// fields, the sector search and the ID listing.
#ifndef D88_FUZZ_MODEL_H
#define D88_FUZZ_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "d88/d88file.h"

namespace fuzz {

// A sector as a search finds it: its ID, where its record's header stands, and its data as far
// as the file holds it.
struct Found {
    uint8_t c = 0, h = 0, r = 0, n = 0;
    int64_t header = 0;
    std::vector<uint8_t> data;
};

class Model {
public:
    Model(const uint8_t* data, size_t size);

    const std::vector<int64_t>& images() const { return imageStarts; }
    std::string name(int image) const;
    int mediaType(int image) const;
    int writeProtect(int image) const;
    int64_t diskSize(int image) const;              // as stored, unsigned
    int64_t trackOffset(int image, int slot) const; // as stored, unsigned

    // The data of sector (c, h, r, n) of `slot`, at most `capacity` bytes.
    std::vector<uint8_t> sector(int image, int slot, int c, int h, int r, int n,
                                int capacity) const;
    // The bytes of a run from sector (c, h, r, n) of `slot` on, whole steps of 128 << n bytes
    // (the last one cut to `length`): past R `last` to R `first`, the next head, and after head 1
    // the next cylinder, the slot moving on by one each time.
    std::vector<uint8_t> run(int image, int slot, int c, int h, int r, int n, int first, int last,
                             int length) const;
    // The IDs of `slot`, four bytes each, at most `capacity` bytes.
    std::vector<uint8_t> ids(int image, int slot, int capacity) const;

    // The records of `slot` with every header field, at most `capacity` of them.
    std::vector<d88::Record> records(int image, int slot, int capacity) const;

    // Every sector that a search of a track beginning at file offset `start` can find: the first
    // record of each ID among those the search examines.
    std::vector<Found> searchFrom(int64_t start) const;

    // File offset of the first record of `slot`, or -1 when the track is absent.
    int64_t trackStart(int image, int slot) const;

private:
    uint32_t le16(int64_t at) const;
    uint32_t le32(int64_t at) const;

    const uint8_t* data;
    int64_t size;
    std::vector<int64_t> imageStarts;
};

} // namespace fuzz

#endif
