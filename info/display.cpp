#include "info/display.h"

#include "common/json.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>

namespace d88info {

using d88common::utf8SequenceLength;

namespace {

void appendEscape(std::string& out, unsigned char byte)
{
    static const char hex[] = "0123456789ABCDEF";
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 15];
}

// Decodes the one character at the front of `in`, of at most 4 bytes; 0 when it does not decode.
size_t decodeOne(iconv_t cd, const char* in, size_t available, std::string& out)
{
    for (size_t length = 1; length <= 4 && length <= available; ++length) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char buffer[16];
        char* src = const_cast<char*>(in);
        char* dst = buffer;
        size_t srcLeft = length, dstLeft = sizeof buffer;
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != size_t(-1) && srcLeft == 0) {
            const auto* b = reinterpret_cast<const unsigned char*>(buffer);
            const size_t made = size_t(dst - buffer);
            // C1 control characters are as unsafe on a terminal as C0 ones; and what a converter
            // passes through as it stands (UTF-8 to UTF-8 keeps sequences above U+10FFFF) must
            // still come out as one well-formed character.
            if ((made == 2 && b[0] == 0xC2 && b[1] < 0xA0) || utf8SequenceLength(b, made) != made)
                return 0;
            out.append(buffer, dst);
            return length;
        }
        if (errno != EINVAL) // not a character cut short: no longer sequence will do
            return 0;
    }
    return 0;
}

} // namespace

std::string hexBytes(const std::string& bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string displayText(const std::string& bytes, const char* charset, bool quotes)
{
    // Opened at the first byte that needs it: most names and paths are plain ASCII.
    iconv_t cd = iconv_t(-1);
    bool opened = false;
    std::string out;
    for (size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F)
                appendEscape(out, byte);
            else if (byte == '\\')
                out += "\\\\";
            else if (byte == '"' && quotes)
                out += "\\\"";
            else
                out += char(byte);
            ++at;
            continue;
        }
        if (!opened) {
            cd = iconv_open("UTF-8", charset);
            opened = true;
        }
        size_t used =
            cd == iconv_t(-1) ? 0 : decodeOne(cd, bytes.data() + at, bytes.size() - at, out);
        if (used == 0) {
            appendEscape(out, byte);
            used = 1;
        }
        at += used;
    }
    if (cd != iconv_t(-1))
        iconv_close(cd);
    return out;
}

} // namespace d88info
