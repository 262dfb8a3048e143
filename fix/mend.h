// What d88fix mends in a D88 file, and how: a plan of the bytes of each image to write, with the
// fields to set in them, and a line for each change.
//
// An image is mended in place, field by field: everything not named here stays byte for byte as
// it was (IDs, stored order, densities, marks, statuses, data, the name, media unless asked, write
// protect, reserved bytes, gaps between tracks, slots that share a track).
#ifndef D88_FIX_MEND_H
#define D88_FIX_MEND_H

#include <cstdint>
#include <string>
#include <vector>

#include "d88/d88file.h"

namespace d88fix {

struct Change {
    int image = -1;      // -1: of the file as a whole
    int slot = -1;       // -1: of the image as a whole
    std::string records; // "record 3", "records 1-16", or empty
    const char* kind = "";
    std::string text;
    bool note = false; // said, not mended
};

// A little-endian field of `width` bytes at file offset `at`, set to `value`.
struct FieldPatch {
    int64_t at = 0;
    uint32_t value = 0;
    int width = 0;
};

struct ImagePlan {
    int64_t offset = 0;       // where the image begins in the file
    int64_t size = 0;         // the bytes of the file it is made of
    bool shortHeader = false; // a header of 160 track entries, written with 164
    std::vector<FieldPatch> patches;
};

struct Plan {
    std::vector<ImagePlan> images;
    std::vector<Change> changes; // in the order met, notes among them
    std::vector<Change> remains; // what a reader will still find wrong in what is written
    bool mended() const;
};

// Plans the mends of the file `disk` holds open, `fileSize` bytes long; with `setMedia`, each
// image's media byte is set to the one its tracks make, where they make one. False with
// `reason` set when a read of it fails.
bool planMends(d88::D88File& disk, int64_t fileSize, bool setMedia, Plan& plan,
               std::string& reason);

} // namespace d88fix

#endif
