// The usual meanings of the header and record bytes that the reader passes on as stored: what
// the common D88 writers put there. A value without one is shown as its number, not guessed at.
#ifndef D88_LAYOUT_MEANING_H
#define D88_LAYOUT_MEANING_H

#include <string>

#include "layout/layout.h"

namespace d88layout {

// The usual meaning of a media type byte, or nullptr.
const char* mediaName(int mediaType);
// The usual meaning of a write-protect byte, or nullptr.
const char* writeProtectName(int writeProtect);
// The usual meaning of a record's density byte, or nullptr.
const char* densityName(int density);
// The usual meaning of a record's status byte, or nullptr.
const char* statusName(int status);
// The media type byte that a disk of these tracks has: 0x00 (2D) for 40 to 42 cylinders x 2
// heads of up to 6,250 bytes a track, 0x10 (2DD) for 80 to 84 cylinders of as many, 0x20 (2HD)
// for 77 to 84 cylinders x 2 heads of more, up to 10,500 bytes (8 x 1024, 26 x 256, 15 or 18 x
// 512); -1 when the tracks are of none of these, or agree on no layout. The bytes of a track are
// those of the layout's shape: what most tracks hold.
int mediaOfTracks(const Layout& layout);
// A byte as it is shown where it has no meaning: "0x" and two capital hex digits.
std::string hexByte(int value);

} // namespace d88layout

#endif
