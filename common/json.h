// Text for JSON: well-formed UTF-8, and the JSON string of it.
#ifndef D88_COMMON_JSON_H
#define D88_COMMON_JSON_H

#include <cstddef>
#include <string>

namespace d88common {

// `bytes` as valid UTF-8: each byte that is not part of a well-formed sequence becomes U+FFFD.
std::string validUtf8(const std::string& bytes);

// The length of the well-formed UTF-8 sequence at the front of `p`, of `available` bytes; 0 when
// there is none (no overlong forms, no surrogates, nothing above U+10FFFF).
size_t utf8SequenceLength(const unsigned char* p, size_t available);

// A JSON string of valid UTF-8 text.
std::string jsonString(const std::string& utf8);

} // namespace d88common

#endif
