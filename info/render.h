// d88info's two forms of output: lines for people, and a JSON document a line for scripts.
#ifndef D88_INFO_RENDER_H
#define D88_INFO_RENDER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "info/facts.h"

namespace d88info {

// Decodes `bytes` from `charset` to UTF-8 that is safe to print: a byte that does not decode, or
// that decodes to a control character, is shown as \xNN, a backslash as \\, and with `quotes` a
// double quote as \".
std::string displayText(const std::string& bytes, const char* charset, bool quotes = false);

// `bytes` as valid UTF-8: each byte that is not part of a well-formed sequence becomes U+FFFD.
std::string validUtf8(const std::string& bytes);

// Both write the report of `file` to `out`; false when a write failed.
bool printText(std::FILE* out, const FileFacts& file);
bool printJson(std::FILE* out, const FileFacts& file);

} // namespace d88info

#endif
