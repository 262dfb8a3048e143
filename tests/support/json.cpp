/*
 * Turns JSON text into a tree of Json values for the tests and lets them look things up in it.
 * parseJson runs a recursive descent over the text: value picks a branch by the next character and
 * calls itself for the members of objects and arrays. The Parser methods share one cursor, at,
 * which moves past what they accept; after a failure it gives the byte for the error message.
 * Lookups that miss return a shared null value, so a chain of them needs no check at each step.
 */
#include "tests/support/json.h"

#include <cstdlib>

namespace testsupport {

namespace {

// Returned by reference when a lookup misses. Its own object and array are empty, so a further
// lookup on it yields nullJson again.
const Json nullJson;

// Keeps a reference to the text, not a copy, so the text must outlive the parser. Methods return
// false on the first error, and callers pass that up without trying to recover.
struct Parser {
    const std::string& s;
    size_t at = 0;

    void space()
    {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r'))
            ++at;
    }
    // Moves the cursor only on a full match, so value can try one word after another. Text that
    // ends early, such as "tru", compares unequal. The caller must make sure that at isn't past
    // the end, or compare throws.
    bool literal(const char* word)
    {
        size_t n = std::char_traits<char>::length(word);
        if (s.compare(at, n, word) != 0)
            return false;
        at += n;
        return true;
    }
    // One UTF-8 character of a string, checked for the shortest form and the valid range.
    bool utf8(std::string& out)
    {
        auto b = static_cast<unsigned char>(s[at]);
        // The top bits of the first byte give the length: 110 means 2 bytes, 1110 means 3, 11110
        // means 4. A stray continuation byte gets 0 and is refused.
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || at + n > s.size())
            return false;
        unsigned long cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
        for (size_t i = 1; i < n; ++i) {
            auto c = static_cast<unsigned char>(s[at + i]);
            if ((c >> 6) != 2)
                return false;
            // Each further byte adds six bits: for C3 A9, 3 shifted by 6 is C0, and with 29 added
            // that makes E9.
            cp = cp << 6 | (c & 0x3Fu);
        }
        // The smallest code point that needs n bytes, indexed by n. C0 80 decodes to 0, which is
        // below 0x80, so this longer form of a zero is refused.
        static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.append(s, at, n);
        at += n;
        return true;
    }
    // Appends the decoded text to out without clearing it, so callers pass an empty string. It
    // fails when the closing quote is missing.
    bool string(std::string& out)
    {
        if (at >= s.size() || s[at] != '"')
            return false;
        ++at;
        while (at < s.size() && s[at] != '"') {
            auto c = static_cast<unsigned char>(s[at]);
            // A raw control character isn't allowed inside a JSON string; it has to be written as
            // an escape.
            if (c < 0x20)
                return false;
            if (c != '\\') {
                if (!utf8(out))
                    return false;
                continue;
            }
            if (++at >= s.size())
                return false;
            char e = s[at++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                if (at + 4 > s.size())
                    return false;
                unsigned long cp = 0;
                for (int i = 0; i < 4; ++i) {
                    char h = s[at++];
                    int v = h >= '0' && h <= '9'   ? h - '0'
                            : h >= 'a' && h <= 'f' ? h - 'a' + 10
                            : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                   : -1;
                    if (v < 0)
                        return false;
                    // Each hex digit shifts the value by four bits: 0041 goes 0, 0, 4, 0x41, which
                    // is 'A'.
                    cp = cp << 4 | unsigned(v);
                }
                if (cp >= 0x80) // the tests only need the escapes of control characters
                    return false;
                out += char(cp);
                break;
            }
            default:
                return false;
            }
        }
        if (at >= s.size())
            return false;
        ++at;
        return true;
    }
    bool number(double& out)
    {
        size_t start = at;
        if (at < s.size() && s[at] == '-')
            ++at;
        if (at >= s.size() || s[at] < '0' || s[at] > '9')
            return false;
        // A leading 0 stands alone. For "012" the cursor stops after the 0, and the caller then
        // fails on the 1.
        if (s[at] == '0')
            ++at;
        else
            while (at < s.size() && s[at] >= '0' && s[at] <= '9')
                ++at;
        if (at < s.size() && s[at] == '.') {
            ++at;
            if (at >= s.size() || s[at] < '0' || s[at] > '9')
                return false;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9')
                ++at;
        }
        // strtod gets only the characters checked above. Given the rest of the text, it would take
        // in forms such as hexadecimal.
        out = std::strtod(s.substr(start, at - start).c_str(), nullptr);
        return true;
    }
    // Fills v, which must be a fresh Json, since members are added to what it already holds.
    bool value(Json& v, int depth)
    {
        // The outermost value has depth 0, so 65 nested levels pass and the next fails. This
        // bounds the recursion on deeply nested input.
        if (depth > 64)
            return false;
        space();
        if (at >= s.size())
            return false;
        char c = s[at];
        if (c == '{') {
            v.type = Json::Object;
            ++at;
            space();
            // Empty objects are handled before the loop, which demands a key on each round; that
            // also refuses a comma right before the closing brace.
            if (at < s.size() && s[at] == '}')
                return ++at, true;
            for (;;) {
                std::string key;
                space();
                // A key that appears twice in one object is an error, so no value silently
                // replaces another.
                if (!string(key) || v.object.count(key))
                    return false;
                space();
                if (at >= s.size() || s[at++] != ':' || !value(v.object[key], depth + 1))
                    return false;
                space();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                return at < s.size() && s[at++] == '}';
            }
        }
        if (c == '[') {
            v.type = Json::Array;
            ++at;
            space();
            if (at < s.size() && s[at] == ']')
                return ++at, true;
            for (;;) {
                v.array.emplace_back();
                // The reference to the new element stays valid during the call, as the nested
                // value grows only its own containers.
                if (!value(v.array.back(), depth + 1))
                    return false;
                space();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                return at < s.size() && s[at++] == ']';
            }
        }
        if (c == '"')
            return v.type = Json::String, string(v.string);
        if (literal("true"))
            return v.type = Json::Bool, v.boolean = true, true;
        if (literal("false"))
            return v.type = Json::Bool, true;
        // The type isn't set: the one a fresh Json starts with stands for null.
        if (literal("null"))
            return true;
        // Whatever matched nothing above is tried as a number, and number refuses it unless it
        // starts with a digit or a minus and a digit.
        return v.type = Json::Number, number(v.number);
    }
};

} // namespace

const Json& Json::operator[](const std::string& key) const
{
    // find leaves the map unchanged, and a value that isn't an object has an empty one, so it ends
    // in nullJson too.
    auto it = object.find(key);
    return it == object.end() ? nullJson : it->second;
}

const Json& Json::operator[](size_t index) const
{
    return index < array.size() ? array[index] : nullJson;
}

bool parseJson(const std::string& text, Json& value, std::string& error)
{
    Parser p{text};
    // Clears results of an earlier parse. After a failure, value may hold the part that was read
    // before the error.
    value = Json();
    if (p.value(value, 0)) {
        p.space();
        // Only white space may follow the value: "1 2" stops at byte 2 of 3 and fails.
        if (p.at == text.size())
            return true;
    }
    error = "not JSON at byte " + std::to_string(p.at);
    return false;
}

testing::AssertionResult parsed(const std::string& text, Json& value)
{
    std::string error;
    if (parseJson(text, value, error))
        return testing::AssertionSuccess();
    // Shows the parse error with the start of the text, cut at 2000 bytes to keep the test's
    // output short.
    return testing::AssertionFailure() << error << " of:\n" << text.substr(0, 2000);
}

} // namespace testsupport
