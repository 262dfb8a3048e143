// Names as the disks store them, shown as UTF-8 and made safe as host file names.
//
// The directories store raw bytes in the machine's character set: JIS X 0201 on the disk BASICs
// and CP/M (ASCII and half-width katakana), Shift-JIS on FAT12. What has no character there, or
// could not stand in a path (a control byte, "/"), is shown as %XX, its byte in hexadecimal, and
// "%" itself as %25, so that a shown name is one line, one path component, and tells its bytes
// back.
#ifndef D88_FS_NAMES_H
#define D88_FS_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace d88fs {

enum class Charset { jisX0201, shiftJis };

// The name stored as `n` bytes at `p`, as UTF-8 with %XX escapes; "%20" for a name of none (a
// name all padding).
std::string showName(const uint8_t* p, size_t n, Charset charset);

// The bytes that name `typed` (UTF-8, as a user types it or showName shows it: %XX for a byte) in
// the character set; false with `problem` set where a character has no byte there.
bool storedName(const std::string& typed, Charset charset, std::string& bytes,
                std::string& problem);

// Whether showing the bytes escaped any of them.
bool hasEscapes(const std::string& shown);

// A shown name as one host file name: as shown, except that the names a path gives a meaning
// ("", ".", "..") are escaped too.
std::string hostName(const std::string& shown);

// Whether `a` and `b` are the same but for the case of ASCII letters: how the DOSes and the
// BASICs that fold case match names.
bool sameIgnoringCase(const std::string& a, const std::string& b);

// The length of `p`'s `n` bytes without the trailing `pad` bytes.
size_t trimmed(const uint8_t* p, size_t n, uint8_t pad = 0x20);

} // namespace d88fs

#endif
