// Output gathered in a buffer and written in large pieces, for d88info's reports: a failed write
// is remembered. The JSON of a disk is mostly numbers and short names, so both are put in place
// without a copy.
#ifndef D88_INFO_OUT_H
#define D88_INFO_OUT_H

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace d88info {

class Out {
public:
    // The most that `reserve` may ask for.
    static constexpr size_t capacity = size_t(1) << 16;

    explicit Out(std::FILE* f) : file(f) {}
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    // Literals, strings and names alike: a literal's length is known where it is written.
    Out& operator<<(std::string_view s) { return put(s.data(), s.size()); }
    Out& operator<<(char c)
    {
        if (used == capacity)
            spill();
        buffer[used++] = c;
        return *this;
    }
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
    Out& operator<<(T value)
    {
        char* p = reserve(maxDigits);
        commit(number(p, p + maxDigits, value));
        return *this;
    }

    // Room for `n` bytes, at most `capacity`, to be written in place up to the pointer given to
    // commit.
    char* reserve(size_t n)
    {
        if (capacity - used < n)
            spill();
        return buffer + used;
    }
    void commit(char* end) { used = size_t(end - buffer); }

    // Writes `value` in decimal at `p`, before `limit`, which leaves room for it and for four
    // bytes; returns the end.
    template <typename T> static char* number(char* p, char* limit, T value)
    {
        if (value >= 0 && value < 256)
            return number(p, uint8_t(value));
        return std::to_chars(p, limit, value).ptr;
    }
    // Writes byte `value` in decimal at `p`, which has room for four bytes; returns the end.
    // Most numbers of a disk's JSON are bytes of an ID or a record, so their digits are made
    // once, by to_chars, and then copied: a copy of four bytes, whatever the count.
    static char* number(char* p, uint8_t value)
    {
        static const ByteDigits digits;
        std::memcpy(p, digits.text[value], 4);
        return p + digits.length[value];
    }
    // The longest decimal number written: a sign and the digits of a 64-bit value.
    static constexpr size_t maxDigits = 20;

    bool finish()
    {
        spill();
        return ok;
    }

private:
    struct ByteDigits {
        char text[256][4] = {};
        uint8_t length[256] = {};
        ByteDigits()
        {
            for (int v = 0; v < 256; ++v)
                length[v] = uint8_t(std::to_chars(text[v], text[v] + 4, v).ptr - text[v]);
        }
    };

    Out& put(const char* p, size_t n)
    {
        if (capacity - used < n) {
            spill();
            if (n > capacity) {
                ok = std::fwrite(p, 1, n, file) == n && ok;
                return *this;
            }
        }
        std::memcpy(buffer + used, p, n);
        used += n;
        return *this;
    }
    void spill()
    {
        if (used > 0 && std::fwrite(buffer, 1, used, file) != used)
            ok = false;
        used = 0;
    }

    std::FILE* file;
    char buffer[capacity];
    size_t used = 0;
    bool ok = true;
};

} // namespace d88info

#endif
