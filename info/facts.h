// What d88info tells of an image: the facts the reader gathers, and the warnings that explain
// why a read of it would find nothing.
#ifndef D88_INFO_FACTS_H
#define D88_INFO_FACTS_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "d88/d88file.h"

namespace d88info {

using SectorId = std::array<uint8_t, 4>; // C, H, R, N

struct TrackFacts {
    int slot = 0;
    int32_t offset = 0;
    std::vector<SectorId> ids; // as stored
};

struct Warning {
    std::string kind; // a stable name for scripts
    int slot = -1;    // -1 when it concerns the whole image
    std::string message;
};

struct ImageFacts {
    int index = 0;
    int32_t offset = 0;
    std::string name; // raw bytes
    int mediaType = 0;
    int32_t diskSize = 0;
    std::vector<TrackFacts> tracks; // the present ones, in slot order
    std::vector<Warning> warnings;
};

// Listings already made, by the file offset of the track. A listing depends only on the bytes from
// there on, and hostile files point many slots, or many images, at the same place.
using Listings = std::map<int64_t, std::vector<SectorId>>;

// Selects image `index` and gathers its facts. `fileSize` is -1 when the file's size is unknown;
// `last` tells that no image of the chain follows this one.
bool gatherImage(d88::D88File& disk, int index, int64_t fileSize, bool last, Listings& listings,
                 ImageFacts& facts);

// An offset or size as the file stores it: the reader holds values of 2^31 and more negative.
std::string storedText(int32_t value);

// The usual meaning of a media type byte, or nullptr.
const char* mediaName(int mediaType);

} // namespace d88info

#endif
