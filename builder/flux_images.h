// Writes HFE (v1 and v3) and DMK files for the tests, with an FM and MFM encoder and a CRC of its
// own: nothing of the library's track code, so that a mistake in it shows against these bytes.
// The layout is the IBM one with gaps of its own choosing, not the library's.
#ifndef D88_BUILDER_FLUX_IMAGES_H
#define D88_BUILDER_FLUX_IMAGES_H

#include <cstdint>
#include <vector>

#include "builder/image_builder.h"

namespace d88build {

struct FluxSector {
    uint8_t c = 0, h = 0, r = 1, n = 1;
    bool fm = false;
    bool deleted = false;    // F8 data mark
    bool badIdCrc = false;   // the ID's CRC written wrong
    bool badDataCrc = false; // the data's CRC written wrong
    bool noData = false;     // an ID with no data field
    Bytes data;              // written as given
};

struct FluxTrack {
    int cylinder = 0, head = 0;
    std::vector<FluxSector> sectors;
};

struct FluxDisk {
    int cylinders = 0, heads = 2;
    int bitRate = 250, rpm = 300; // kbit/s of MFM; the cells run at twice the rate
    bool writeProtect = false;
    uint8_t interfaceMode = 0x07;
    bool doubleStep = false;
    std::vector<FluxTrack> tracks; // absent ones are unformatted
};

// CRC-CCITT, initial 0xFFFF, over `bytes`.
uint16_t fluxCrc(const Bytes& bytes);

// The cells of one track, 0 or 1 each, a revolution long (longer where the sectors need it).
std::vector<uint8_t> fluxCells(const FluxDisk& disk, const FluxTrack& track);

// HFE v1; v3 with the same cells and NOP, index, bit-rate, skip and weak-cell opcodes among them
// (the weak cells over the last byte of each track, in its gap).
Bytes hfeV1(const FluxDisk& disk);
Bytes hfeV3(const FluxDisk& disk);

// DMK, FM bytes doubled.
Bytes dmk(const FluxDisk& disk);

// A disk of `cylinders` by `heads` of `sectors` labelled sectors R 1 up of size code `n`, in
// MFM; with `fmTrack0`, cylinder 0 head 0 holds as many of 128 bytes in FM.
FluxDisk fluxDisk(int cylinders, int heads, int sectors, int n, int bitRate, int rpm,
                  bool fmTrack0 = false);

} // namespace d88build

#endif
