// A disk as every format is read into and written from: its tracks, each the sectors that stand on
// it in the order they stand, each with every field a dump can carry. D88 holds all of them; the
// other formats hold some, and what a format cannot hold is said by its writer, never dropped
// quietly.
#ifndef D88_FORMATS_MODEL_H
#define D88_FORMATS_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "d88/format.h"

namespace d88formats {

// The controller status of the read that made a dump (PC-98 BIOS codes), as D88 stores it.
constexpr uint8_t statusNormal = 0x00;
constexpr uint8_t statusDeleted = 0x10;    // normal, with a deleted-data mark
constexpr uint8_t statusIdCrc = 0xA0;      // CRC error in the ID field
constexpr uint8_t statusDataCrc = 0xB0;    // CRC error in the data field
constexpr uint8_t statusNoAddress = 0xE0;  // no address mark
constexpr uint8_t statusNoDataMark = 0xF0; // no data mark

// D88's media bytes.
constexpr uint8_t media2d = 0x00;
constexpr uint8_t media2dd = 0x10;
constexpr uint8_t media2hd = 0x20;
constexpr uint8_t media1d = 0x30;
constexpr uint8_t media1dd = 0x40;

struct Sector {
    uint8_t c = 0, h = 0, r = 0, n = 0; // the ID as written in its address mark
    uint8_t density = d88::densityMfm;  // d88::densityMfm or d88::densityFm
    uint8_t deletedMark = 0;            // 0x10 for a deleted-data mark
    uint8_t status = statusNormal;
    uint8_t reserved[5] = {};  // D88 record header bytes 9 to 13, for D88 to D88
    std::vector<uint8_t> data; // as read: 128 << n bytes for a sound sector, any size else
};

struct Track {
    int cylinder = 0, head = 0;  // where the track stands on the disk; its D88 slot is
                                 // cylinder * 2 + head
    std::vector<Sector> sectors; // in the order they stand on the track
};

struct Disk {
    uint8_t mediaType = media2d;
    bool writeProtect = false;
    // D88 header fields a conversion between D88 files keeps: the name and its terminating byte,
    // and bytes 17 to 25.
    uint8_t nameField[d88::nameFieldSize] = {};
    uint8_t reserved[9] = {};
    std::string comment;       // an IMD comment, say; "" for none
    std::vector<Track> tracks; // the present ones, by cylinder and then head
};

// What a reader or writer says besides its result: `reason`, when it fails, is the one line
// why; each note is one thing the result does not carry as the source had it (a field the
// target cannot hold, a sector the source gave damaged), naming the sector.
struct Report {
    std::string reason;
    std::vector<std::string> notes;
};

// "C1 H0 R3 N1 (cylinder 1 head 0)": how notes name a sector.
std::string sectorName(const Track& track, const Sector& sector);

} // namespace d88formats

#endif
