// The usual meanings of the header and record bytes that the reader passes on as stored: what
// the common D88 writers put there. A value without one is shown as its number, not guessed at.
#ifndef D88_LAYOUT_MEANING_H
#define D88_LAYOUT_MEANING_H

#include <string>

namespace d88layout {

// The usual meaning of a media type byte, or nullptr.
const char* mediaName(int mediaType);
// The usual meaning of a write-protect byte, or nullptr.
const char* writeProtectName(int writeProtect);
// The usual meaning of a record's density byte, or nullptr.
const char* densityName(int density);
// The usual meaning of a record's status byte, or nullptr.
const char* statusName(int status);
// A byte as it is shown where it has no meaning: "0x" and two capital hex digits.
std::string hexByte(int value);

} // namespace d88layout

#endif
