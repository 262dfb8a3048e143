#include "fuzz/json_check.h"

#include <cstdint>

namespace fuzz {

namespace {

// The length of the well-formed UTF-8 sequence at `at`, 0 when there is none. Decoded to its
// code point and checked against the ranges, apart from the way the commands check it.
size_t sequenceAt(const std::string& text, size_t at)
{
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80)
        return 1;
    const size_t length = (b & 0xE0) == 0xC0   ? 2
                          : (b & 0xF0) == 0xE0 ? 3
                          : (b & 0xF8) == 0xF0 ? 4
                                               : 0;
    if (length == 0 || text.size() - at < length)
        return 0;
    uint32_t code = b & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[at + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (c & 0x3F);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

class Parser {
public:
    explicit Parser(const std::string& t) : text(t) {}

    bool document()
    {
        space();
        if (!value(0))
            return false;
        space();
        return at == text.size();
    }

private:
    bool value(int depth)
    {
        if (depth > 64 || at >= text.size())
            return false;
        switch (text[at]) {
        case '{':
            return object(depth);
        case '[':
            return array(depth);
        case '"':
            return string();
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            return number();
        }
    }
    bool object(int depth)
    {
        ++at;
        space();
        if (peek('}'))
            return ++at, true;
        for (;;) {
            space();
            if (!string())
                return false;
            space();
            if (!peek(':'))
                return false;
            ++at;
            space();
            if (!value(depth + 1))
                return false;
            space();
            if (peek('}'))
                return ++at, true;
            if (!peek(','))
                return false;
            ++at;
        }
    }
    bool array(int depth)
    {
        ++at;
        space();
        if (peek(']'))
            return ++at, true;
        for (;;) {
            space();
            if (!value(depth + 1))
                return false;
            space();
            if (peek(']'))
                return ++at, true;
            if (!peek(','))
                return false;
            ++at;
        }
    }
    bool string()
    {
        if (!peek('"'))
            return false;
        ++at;
        while (at < text.size()) {
            const auto c = static_cast<unsigned char>(text[at]);
            if (c == '"')
                return ++at, true;
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (++at >= text.size())
                    return false;
                const char e = text[at++];
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k, ++at)
                        if (at >= text.size() || !isHex(text[at]))
                            return false;
                } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
                    return false;
                }
                continue;
            }
            const size_t length = sequenceAt(text, at);
            if (length == 0)
                return false;
            at += length;
        }
        return false;
    }
    bool number()
    {
        if (peek('-'))
            ++at;
        if (peek('0')) {
            ++at;
        } else if (!digits()) {
            return false;
        }
        if (peek('.')) {
            ++at;
            if (!digits())
                return false;
        }
        if (peek('e') || peek('E')) {
            ++at;
            if (peek('+') || peek('-'))
                ++at;
            if (!digits())
                return false;
        }
        return true;
    }
    bool digits()
    {
        const size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at > from;
    }
    bool word(const char* w)
    {
        for (; *w; ++w, ++at)
            if (at >= text.size() || text[at] != *w)
                return false;
        return true;
    }
    static bool isHex(char c)
    {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    bool peek(char c) const { return at < text.size() && text[at] == c; }
    void space()
    {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    }

    const std::string& text;
    size_t at = 0;
};

} // namespace

bool isJson(const std::string& text)
{
    return Parser(text).document();
}

bool isUtf8(const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        const size_t length = sequenceAt(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

} // namespace fuzz
