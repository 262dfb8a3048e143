/*
 * Puts D88 byte values into words and infers a media byte from a summarised layout. The lookups
 * return string literals, or nullptr for an unlisted value, so test the result before printing it.
 * The inference yields a byte that the media lookup can name, or -1 where the tracks do not settle
 * it.
 */
#include "layout/meaning.h"

#include <cstdint>
#include <cstdio>

namespace d88layout {

const char* mediaName(int mediaType)
{
    switch (mediaType) {
    case 0x00:
        return "2D";
    case 0x10:
        return "2DD";
    case 0x20:
        return "2HD";
    case 0x30:
        return "1D";
    case 0x40:
        return "1DD";
    default:
        return nullptr;
    }
}

const char* writeProtectName(int writeProtect)
{
    switch (writeProtect) {
    case 0x00:
        return "not write-protected";
    case 0x10:
        return "write-protected";
    default:
        return nullptr;
    }
}

const char* densityName(int density)
{
    switch (density) {
    case 0x00:
        return "MFM";
    case 0x40:
        return "FM";
    case 0x01:
        return "high density";
    default:
        return nullptr;
    }
}

const char* statusName(int status)
{
    switch (status) {
    case 0x00:
        return "normal";
    case 0x10:
        return "normal, deleted data";
    case 0xA0:
        return "CRC error in the ID field";
    case 0xB0:
        return "CRC error in the data field";
    case 0xE0:
        return "no address mark";
    case 0xF0:
        return "no data mark";
    default:
        return nullptr;
    }
}

int mediaOfTracks(const Layout& layout)
{
    // What a drive writes in a turn of the disk: about 6,250 bytes of MFM at 250 kbit/s, 10,400 at
    // 500 kbit/s; sector data fill most of it.
    constexpr int64_t doubleDensityBytes = 6250, highDensityBytes = 10500;
    if (!layout.found || layout.cylinderPerSlot || layout.heads != 2 || layout.shape.n > 8)
        return -1;
    // 128 << N bytes a sector: 16 sectors of N 1 give 4096, double density; 8 of N 3 give 8192,
    // high density. The check on N above bounds the shift.
    const int64_t bytes = int64_t(layout.shape.sectors()) << (7 + layout.shape.n);
    const int cylinders = layout.cylinders;
    if (bytes > highDensityBytes)
        return -1;
    if (bytes > doubleDensityBytes)
        return cylinders >= 77 && cylinders <= 84 ? 0x20 : -1;
    // The count comes from the last present slot: slot 79 gives 40 cylinders. Counts from 43 to 79
    // fall through to -1.
    if (cylinders >= 40 && cylinders <= 42)
        return 0x00;
    if (cylinders >= 80 && cylinders <= 84)
        return 0x10;
    return -1;
}

std::string hexByte(int value)
{
    char text[8];
    // The mask keeps two digits, so -1 prints as 0xFF.
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

} // namespace d88layout
