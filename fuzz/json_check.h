// A strict check of JSON text (RFC 8259) for the harnesses: the grammar, and strings of
// well-formed UTF-8 with no raw control character. It builds no values.
#ifndef D88_FUZZ_JSON_CHECK_H
#define D88_FUZZ_JSON_CHECK_H

#include <string>

namespace fuzz {

// Whether `text` is one JSON value with nothing but white space around it.
bool isJson(const std::string& text);

// Whether `text` is well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool isUtf8(const std::string& text);

} // namespace fuzz

#endif
