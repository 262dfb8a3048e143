#include "fs/names.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace d88fs {

namespace {

void appendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

void appendEscape(std::string& out, uint8_t byte)
{
    static const char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

bool isLead(uint8_t b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

bool isTrail(uint8_t b)
{
    return b >= 0x40 && b <= 0xFC && b != 0x7F;
}

// One character, `length` bytes at `in`, through the system's converter `cd`; false where it has
// none. Each thread has converters of its own: a converter keeps state.
bool convertOne(iconv_t cd, const char* in, size_t length, std::string& out)
{
    if (cd == iconv_t(-1))
        return false;
    char source[8];
    if (length > sizeof source)
        return false;
    std::memcpy(source, in, length);
    char buffer[8];
    char* from = source;
    size_t fromLeft = length;
    char* to = buffer;
    size_t toLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &from, &fromLeft, &to, &toLeft) == size_t(-1) || fromLeft != 0)
        return false;
    out.append(buffer, size_t(to - buffer));
    return true;
}

// A double-byte Shift-JIS character as UTF-8.
bool convertDoubleByte(uint8_t lead, uint8_t trail, std::string& out)
{
    thread_local const iconv_t toUtf8 = iconv_open("UTF-8", "CP932");
    const char in[2] = {char(lead), char(trail)};
    return convertOne(toUtf8, in, 2, out);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The UTF-8 character at `at` of `text` and its length; false where none is well formed.
bool decodeUtf8(const std::string& text, size_t at, uint32_t& code, size_t& length)
{
    const auto b = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
    const size_t left = text.size() - at;
    const uint8_t first = b(0);
    if (first < 0x80) {
        code = first;
        length = 1;
    } else if ((first & 0xE0) == 0xC0 && left >= 2 && (b(1) & 0xC0) == 0x80) {
        code = uint32_t(first & 0x1F) << 6 | (b(1) & 0x3F);
        length = 2;
    } else if ((first & 0xF0) == 0xE0 && left >= 3 && (b(1) & 0xC0) == 0x80 &&
               (b(2) & 0xC0) == 0x80) {
        code = uint32_t(first & 0x0F) << 12 | uint32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        length = 3;
    } else if ((first & 0xF8) == 0xF0 && left >= 4 && (b(1) & 0xC0) == 0x80 &&
               (b(2) & 0xC0) == 0x80 && (b(3) & 0xC0) == 0x80) {
        code = uint32_t(first & 0x07) << 18 | uint32_t(b(1) & 0x3F) << 12 |
               uint32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
        length = 4;
    } else {
        return false;
    }
    return true;
}

// A character of UTF-8 as Shift-JIS.
bool convertToShiftJis(const std::string& utf8, std::string& out)
{
    thread_local const iconv_t toShiftJis = iconv_open("CP932", "UTF-8");
    return convertOne(toShiftJis, utf8.data(), utf8.size(), out);
}

} // namespace

bool storedName(const std::string& typed, Charset charset, std::string& bytes, std::string& problem)
{
    bytes.clear();
    for (size_t at = 0; at < typed.size();) {
        const char c = typed[at];
        if (c == '%' && at + 2 < typed.size() && hexDigit(typed[at + 1]) >= 0 &&
            hexDigit(typed[at + 2]) >= 0) {
            bytes += char(hexDigit(typed[at + 1]) * 16 + hexDigit(typed[at + 2]));
            at += 3;
            continue;
        }
        uint32_t code = 0;
        size_t length = 0;
        if (!decodeUtf8(typed, at, code, length)) {
            problem = "the name is not UTF-8";
            return false;
        }
        if (code >= 0x20 && code <= 0x7E && code != '/') {
            bytes += char(code);
        } else if (code >= 0xFF61 && code <= 0xFF9F) {
            bytes += char(0xA1 + (code - 0xFF61)); // half-width katakana
        } else if (charset == Charset::shiftJis && code >= 0x80 &&
                   convertToShiftJis(typed.substr(at, length), bytes)) {
        } else {
            problem = "the character '" + typed.substr(at, length) +
                      "' has no byte in the disk's character set";
            return false;
        }
        at += length;
    }
    return true;
}

std::string showName(const uint8_t* p, size_t n, Charset charset)
{
    // A name of no characters, all padding as stored, is still one to list and to write.
    if (n == 0)
        return "%20";
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (b >= 0x20 && b <= 0x7E && b != '%' && b != '/') {
            // A run of plain characters at once: most names are nothing else.
            size_t end = i + 1;
            while (end < n && p[end] >= 0x20 && p[end] <= 0x7E && p[end] != '%' && p[end] != '/')
                ++end;
            out.append(reinterpret_cast<const char*>(p + i), end - i);
            i = end - 1;
        } else if (b >= 0xA1 && b <= 0xDF) {
            appendUtf8(out, 0xFF61 + uint32_t(b - 0xA1)); // half-width katakana
        } else if (charset == Charset::shiftJis && isLead(b) && i + 1 < n && isTrail(p[i + 1]) &&
                   convertDoubleByte(b, p[i + 1], out)) {
            ++i;
        } else {
            appendEscape(out, b);
        }
    }
    return out;
}

bool hasEscapes(const std::string& shown)
{
    return shown.find('%') != std::string::npos;
}

std::string hostName(const std::string& shown)
{
    if (shown.empty())
        return "%20";
    if (shown == "." || shown == "..")
        return shown == "." ? "%2E" : "%2E%2E";
    return shown;
}

bool sameIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

size_t trimmed(const uint8_t* p, size_t n, uint8_t pad)
{
    while (n > 0 && p[n - 1] == pad)
        --n;
    return n;
}

} // namespace d88fs
