// A writer of D88 images: the header, the track table and the records of each track, every field
// as the caller gives it, at the places d88/format.h describes for the reader too.
#ifndef D88_WRITER_H
#define D88_WRITER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "d88/format.h"

namespace d88 {

// A record to write: its sector ID, the other fields of its header as they are to be stored, and
// its data.
struct RecordOut {
    uint8_t c = 0, h = 0, r = 0, n = 0;
    uint16_t count = 0; // the track's record count as this record gives it
    uint8_t density = densityMfm;
    uint8_t deletedMark = 0;
    uint8_t status = 0;
    uint8_t reserved[5] = {}; // header bytes 9 to 13
    const uint8_t* data = nullptr;
    size_t dataSize = 0; // the bytes at `data`, at most 65535: the header's data size
};

struct TrackOut {
    int32_t slot = 0;
    std::vector<RecordOut> records; // in stored order
};

struct ImageOut {
    uint8_t nameField[nameFieldSize] = {}; // the name, zero-padded, and its terminating byte
    uint8_t reserved[9] = {};              // header bytes 17 to 25
    uint8_t writeProtect = 0;
    uint8_t mediaType = 0;
    std::vector<TrackOut> tracks; // in the order the image stores them
};

// Appends `image` to `file` as one D88 image: the header with the disk size of its bytes and the
// table of where each track begins, then the tracks in the order given (a track of no records
// is absent from the table). False, with `file` as it
// was, when the image cannot be written so that the reader takes it: a slot outside the table
// or given twice, data of more than 65535 bytes, or an image ending at 2 GiB or more into the
// file.
bool appendImage(const ImageOut& image, std::vector<uint8_t>& file);

} // namespace d88

#endif
