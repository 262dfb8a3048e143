// The D88 format as both the reader and the writer see it: where each field of an image header
// and of a record header stands, and the little-endian integers they are stored as.
//
// Image header, 688 bytes: the name (bytes 0 to 15, zero-padded, and a terminating byte 16),
// reserved bytes 17 to 25, write protect (26), media type (27), disk size (28 to 31: the bytes
// from this header to the next image), and a table of 164 offsets (32 to 687), one per track
// slot, slot = cylinder * 2 + head, counted from the start of the image; 0 means absent.
//
// Record header, 16 bytes, before each sector's data: C, H, R, N of its ID (0 to 3), the track's
// record count (4 to 5), density (6), deleted-data mark (7), controller status (8), reserved
// bytes 9 to 13, and the data size (14 to 15).
#ifndef D88_FORMAT_H
#define D88_FORMAT_H

#include <cstdint>

namespace d88 {

constexpr int32_t maxImages = 64;
constexpr int32_t trackSlots = 164;
constexpr int32_t imageHeaderSize = 688;
constexpr int32_t recordHeaderSize = 16;
constexpr int32_t nameSize = 16;
// The name's 16 bytes and the terminating byte after them, as the header stores them.
constexpr int32_t nameFieldSize = 17;
// No track holds more records than its 16-bit count can say; every walk along a track ends after
// this many, so records that disagree on their count cannot carry it through the whole file.
constexpr int32_t maxRecords = 65535;

// Image header fields.
constexpr int32_t nameOffset = 0;
constexpr int32_t writeProtectOffset = 26;
constexpr int32_t mediaTypeOffset = 27;
constexpr int32_t diskSizeOffset = 28;
constexpr int32_t trackTableOffset = 32;

// Record header fields.
constexpr int32_t recordCOffset = 0;
constexpr int32_t recordHOffset = 1;
constexpr int32_t recordROffset = 2;
constexpr int32_t recordNOffset = 3;
constexpr int32_t recordCountOffset = 4;
constexpr int32_t densityOffset = 6;
constexpr int32_t deletedMarkOffset = 7;
constexpr int32_t statusOffset = 8;
constexpr int32_t dataSizeOffset = 14;

// The values the common writers give the bytes the reader passes on as stored.
constexpr uint8_t densityMfm = 0x00;
constexpr uint8_t densityFm = 0x40;
constexpr uint8_t writeProtected = 0x10;

// Unsigned little-endian integers assembled byte by byte, so the host's byte order does not
// matter.
uint32_t readLE16(const uint8_t* p);
uint32_t readLE32(const uint8_t* p);
void writeLE16(uint8_t* p, uint32_t v);
void writeLE32(uint8_t* p, uint32_t v);

} // namespace d88

#endif
