// Text that is safe to show: names and paths decoded to UTF-8 with what cannot be shown escaped,
// and the forms JSON and hexadecimal give bytes.
#ifndef D88_INFO_DISPLAY_H
#define D88_INFO_DISPLAY_H

#include <cstddef>
#include <string>

namespace d88info {

// Decodes `bytes` from `charset` to UTF-8 that is safe to print: a byte that does not decode, or
// that decodes to a control character or to anything but well-formed UTF-8, is shown as \xNN, a
// backslash as \\, and with `quotes` a double quote as \".
std::string displayText(const std::string& bytes, const char* charset, bool quotes = false);

// Bytes as lower-case hexadecimal digits, two a byte.
std::string hexBytes(const std::string& bytes);

} // namespace d88info

#endif
