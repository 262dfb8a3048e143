#include "info/render.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <type_traits>

namespace d88info {

namespace {

using d88::Record;
using d88layout::ImageTracks;
using d88layout::Layout;
using d88layout::Shape;
using d88layout::Track;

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
            // C1 control characters are as unsafe on a terminal as C0 ones.
            if (dst - buffer == 2 && b[0] == 0xC2 && b[1] < 0xA0)
                return 0;
            out.append(buffer, dst);
            return length;
        }
        if (errno != EINVAL) // not a character cut short: no longer sequence will do
            return 0;
    }
    return 0;
}

std::string jsonString(const std::string& utf8)
{
    std::string out = "\"";
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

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

const char digitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233"
                          "34353637383940414243444546474849505152535455565758596061626364656667"
                          "6869707172737475767778798081828384858687888990919293949596979899";

// Writes the four digits of `value`, below 10,000, at `p`.
inline void fourDigits(char* p, uint32_t value)
{
    const uint32_t high = value / 100, low = value % 100;
    p[0] = digitPairs[2 * high];
    p[1] = digitPairs[2 * high + 1];
    p[2] = digitPairs[2 * low];
    p[3] = digitPairs[2 * low + 1];
}

// Writes `value`, of four or more digits, in decimal at `p`; returns the end. File offsets of
// up to seven digits, the most common, take no loop.
char* longDecimal(char* p, uint64_t value)
{
    if (value < 10000) {
        fourDigits(p, uint32_t(value));
        return p + 4;
    }
    if (value < 10000000) {
        const uint32_t high = uint32_t(value / 10000), low = uint32_t(value % 10000);
        char* at = p;
        if (high < 10) {
            *at++ = char('0' + high);
        } else if (high < 100) {
            *at++ = digitPairs[2 * high];
            *at++ = digitPairs[2 * high + 1];
        } else {
            *at++ = char('0' + high / 100);
            *at++ = digitPairs[2 * (high % 100)];
            *at++ = digitPairs[2 * (high % 100) + 1];
        }
        fourDigits(at, low);
        return at + 4;
    }
    char digits[20];
    char* at = digits + sizeof digits;
    while (value >= 100) {
        const size_t pair = 2 * size_t(value % 100);
        value /= 100;
        *--at = digitPairs[pair + 1];
        *--at = digitPairs[pair];
    }
    if (value >= 10) {
        *--at = digitPairs[2 * value + 1];
        *--at = digitPairs[2 * value];
    } else {
        *--at = char('0' + value);
    }
    const size_t length = size_t(digits + sizeof digits - at);
    for (size_t i = 0; i < length; ++i)
        p[i] = at[i];
    return p + length;
}

// The decimal digits of each byte value, and how many there are.
struct ByteDigits {
    char text[256][4];
    uint8_t length[256];
    constexpr ByteDigits() : text(), length()
    {
        for (int v = 0; v < 256; ++v) {
            const char d[3] = {char('0' + v / 100), char('0' + v / 10 % 10), char('0' + v % 10)};
            const int n = v >= 100 ? 3 : v >= 10 ? 2 : 1;
            for (int i = 0; i < n; ++i)
                text[v][i] = d[3 - n + i];
            length[v] = uint8_t(n);
        }
    }
};
constexpr ByteDigits byteDigits;

// Writes a byte's value in decimal at `p`, which has room for four bytes; returns the end.
inline char* decimal(char* p, uint8_t value)
{
    std::memcpy(p, byteDigits.text[value], 4); // one store, whatever the count
    return p + byteDigits.length[value];
}

// Writes `value` in decimal at `p`; returns the end. Two digits at a time from a table, in
// place: most numbers of a disk have one to three digits, and those take no call.
inline char* decimal(char* p, uint64_t value)
{
    if (value < 10) {
        *p = char('0' + value);
        return p + 1;
    }
    if (value < 100) {
        p[0] = digitPairs[2 * value];
        p[1] = digitPairs[2 * value + 1];
        return p + 2;
    }
    if (value < 1000) {
        p[0] = char('0' + value / 100);
        p[1] = digitPairs[2 * (value % 100)];
        p[2] = digitPairs[2 * (value % 100) + 1];
        return p + 3;
    }
    if (value < 1000000) { // four to six digits: most file offsets
        const uint32_t high = uint32_t(value / 10000), low = uint32_t(value % 10000);
        if (high >= 10) {
            p[0] = digitPairs[2 * high];
            p[1] = digitPairs[2 * high + 1];
            p += 2;
        } else if (high > 0) {
            *p++ = char('0' + high);
        }
        fourDigits(p, low);
        return p + 4;
    }
    return longDecimal(p, value);
}

// Output gathered in a buffer and written in large pieces; a failed write is remembered. The
// JSON of a disk is mostly numbers and short names, so both are put in place without a copy.
class Out {
public:
    explicit Out(std::FILE* f) : file(f) {}
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    Out& operator<<(const std::string& s) { return put(s.data(), s.size()); }
    // For string literals only: a char array is taken whole, as a literal is.
    template <size_t N> Out& operator<<(const char (&s)[N])
    {
        static_assert(N <= 256, "a literal that fits the reserve");
        if (size - used < N)
            spill();
        std::memcpy(buffer + used, s, N - 1); // of a known length: no call
        used += N - 1;
        return *this;
    }
    Out& operator<<(const char* s) { return put(s, std::strlen(s)); }
    Out& operator<<(char c)
    {
        if (used == size)
            spill();
        buffer[used++] = c;
        return *this;
    }
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
    Out& operator<<(T value)
    {
        if (size - used < 24)
            spill();
        if (value < 0) {
            buffer[used++] = '-';
            used = size_t(decimal(buffer + used, 0 - uint64_t(value)) - buffer);
        } else {
            used = size_t(decimal(buffer + used, uint64_t(value)) - buffer);
        }
        return *this;
    }
    bool finish()
    {
        spill();
        return ok;
    }

    // Room for `n` bytes to be written in place, up to the pointer given to commit.
    char* reserve(size_t n)
    {
        if (size - used < n)
            spill();
        return buffer + used;
    }
    void commit(char* end) { used = size_t(end - buffer); }

private:
    Out& put(const char* p, size_t n)
    {
        if (size - used < n) {
            spill();
            if (n > size) {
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

    static constexpr size_t size = 1 << 16;
    std::FILE* file;
    char buffer[size];
    size_t used = 0;
    bool ok = true;
};

std::string hexByte(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

// "4, 7-9": slot numbers, runs of three or more as ranges.
std::string slotList(const std::vector<int>& slots)
{
    std::string out;
    for (size_t i = 0; i < slots.size();) {
        size_t run = i + 1;
        while (run < slots.size() && slots[run] == slots[run - 1] + 1)
            ++run;
        if (!out.empty())
            out += ", ";
        if (run - i >= 3) {
            out += std::to_string(slots[i]) + "-" + std::to_string(slots[run - 1]);
            i = run;
        } else {
            out += std::to_string(slots[i]);
            ++i;
        }
    }
    return out;
}

std::string sizeText(int n)
{
    return n <= 23 ? std::to_string(int64_t(128) << n) : "128 << " + std::to_string(n);
}

std::string densityText(int density)
{
    const char* name = densityName(density);
    return name ? name : "density " + hexByte(density);
}

std::string layoutText(const ImageTracks& image)
{
    const Layout& layout = image.layout;
    const size_t tracks = image.tracks.size();
    if (tracks == 0)
        return "no tracks";
    std::string out;
    if (layout.cylinderPerSlot)
        out += "one cylinder per slot (slot k is cylinder k, head 0); ";
    if (!layout.found)
        return out + "no track holds one run of sector numbers of one size";
    const Shape& shape = layout.shape;
    if (size_t(layout.agreeing) < tracks)
        out += std::to_string(layout.agreeing) + " of ";
    out += counted(int64_t(tracks), "track") + " x " + counted(shape.sectors(), "sector") + " of " +
           sizeText(shape.n) + " bytes (N " + std::to_string(shape.n) + "), R " +
           std::to_string(shape.first) +
           (shape.last > shape.first ? "-" + std::to_string(shape.last) : "") + ", " +
           densityText(shape.density) + ", " + counted(layout.cylinders, "cylinder") + " x " +
           counted(layout.heads, "head");
    if (!layout.differing.empty())
        out += "; slot" + std::string(layout.differing.size() == 1 ? " " : "s ") +
               slotList(layout.differing) + (layout.differing.size() == 1 ? " differs" : " differ");
    return out;
}

// What sets a track's records apart from the ordinary case, naming the sectors concerned:
// another density than the disk's, deleted-data marks, a status other than normal, and data
// sizes other than 128 << N.
std::string unusualText(const Track& track, const Layout& layout)
{
    const int density = layout.found ? layout.shape.density : 0x00;
    // Normal with deleted data is the status that a deleted-data mark gives.
    auto oddStatusOf = [](const Record& r) {
        return r.status != 0 && !(r.status == 0x10 && r.deletedMark != 0);
    };
    auto ordinary = [&](const Record& r) {
        return r.density == density && r.deletedMark == 0 && !oddStatusOf(r) &&
               r.dataSize == sectorBytes(r);
    };
    const d88layout::Records& records = track.listing->records;
    if ((track.listing->ordinary && track.listing->shape.density == density) ||
        std::all_of(records.begin(), records.end(), ordinary))
        return {};
    std::map<int, std::vector<std::string>> densities, statuses;
    std::map<int32_t, std::vector<std::string>> sizes;
    std::vector<std::string> deleted;
    for (const Record& r : records) {
        if (ordinary(r))
            continue;
        const bool oddStatus = oddStatusOf(r);
        const std::string name = sectorName(r, layout, track.slot);
        if (r.density != density)
            densities[r.density].push_back(name);
        if (r.deletedMark != 0)
            deleted.push_back(name);
        if (oddStatus)
            statuses[r.status].push_back(name);
        if (r.dataSize != sectorBytes(r))
            sizes[r.dataSize].push_back(name);
    }
    auto names = [](const std::vector<std::string>& list) { return nameList(list, ","); };
    std::string out;
    for (const auto& [value, list] : densities)
        out += "; " + densityText(value) + ": " + names(list);
    if (!deleted.empty())
        out += "; deleted data: " + names(deleted);
    for (const auto& [value, list] : statuses) {
        const char* meaning = statusName(value);
        out += "; status " + hexByte(value) + " (" + (meaning ? meaning : "unknown") +
               "): " + names(list);
    }
    for (const auto& [value, list] : sizes)
        out += "; data size " + std::to_string(value) + ": " + names(list);
    return out;
}

// The R numbers of a run of IDs, grouped by C, H and N, e.g. "C0 H0 N3 R1-5; C9 H9 N1 R7".
void compactIds(Out& out, const d88layout::Records& ids)
{
    for (size_t group = 0; group < ids.size();) {
        const Record& first = ids[group];
        size_t end = group;
        while (end < ids.size() && ids[end].c == first.c && ids[end].h == first.h &&
               ids[end].n == first.n)
            ++end;
        if (group > 0)
            out << "; ";
        out << 'C' << first.c << " H" << first.h << " N" << first.n << " R";
        // Runs of three or more ascending numbers become ranges.
        for (size_t i = group; i < end;) {
            size_t run = i + 1;
            while (run < end && ids[run].r == ids[run - 1].r + 1)
                ++run;
            if (i > group)
                out << ',';
            out << ids[i].r;
            if (run - i >= 3) {
                out << '-' << ids[run - 1].r;
                i = run;
            } else {
                ++i;
            }
        }
        group = end;
    }
}

void textImage(Out& out, const ImageFacts& image)
{
    const char* media = mediaName(image.mediaType);
    const char* protect = writeProtectName(image.writeProtect);
    const size_t tracks = image.tracks.tracks.size();
    out << "image " << image.index << ": offset " << image.offset << ", disk size "
        << storedText(image.diskSize) << ", media " << hexByte(image.mediaType) << " ("
        << (media ? media : "unknown") << "), "
        << (protect ? std::string(protect)
                    : "write protect " + hexByte(image.writeProtect) + " (unknown)")
        << ", " << counted(int64_t(tracks), "track") << ", name \""
        << displayText(image.name, "CP932", true) << "\"\n";
    const Layout& layout = image.tracks.layout;
    out << "  layout: " << layoutText(image.tracks) << '\n';
    for (const Track& t : image.tracks.tracks) {
        out << "  slot "
            << (t.slot < 10    ? "  "
                : t.slot < 100 ? " "
                               : "")
            << t.slot << " (C" << layout.cylinderOf(t.slot) << " H" << layout.headOf(t.slot)
            << "): ";
        if (t.sameAs >= 0) {
            out << "the same records as slot " << t.sameAs << '\n';
            continue;
        }
        const d88layout::Records& records = t.listing->records;
        out << records.size() << (records.size() == 1 ? " record" : " records");
        if (!records.empty()) {
            out << ": ";
            compactIds(out, records);
            out << unusualText(t, layout);
        }
        out << '\n';
    }
    for (const Warning& w : image.warnings)
        out << "  warning: " << w.message << '\n';
}

// A record's fields past its ID as an array, in the order of "recordFields": a disk holds
// thousands, and their names once per document keep the JSON a few times smaller.
const char recordFields[] =
    "[\"count\",\"density\",\"deletedMark\",\"status\",\"dataSize\",\"dataOffset\"]";

// The IDs of the records, and their other fields, as arrays in stored order; the most of a
// disk's JSON.
void jsonRecords(Out& out, const d88layout::Records& records)
{
    // Room for the longest array of either kind is made for a run of records at a time.
    constexpr size_t run = 256, idBytes = 18, recordBytes = 48;
    out << "\"ids\":[";
    for (size_t j = 0; j < records.size(); j += run) {
        const size_t end = std::min(records.size(), j + run);
        char* p = out.reserve((end - j) * idBytes);
        for (size_t k = j; k < end; ++k) {
            const Record& r = records[k];
            if (k)
                *p++ = ',';
            *p++ = '[';
            p = decimal(p, r.c);
            *p++ = ',';
            p = decimal(p, r.h);
            *p++ = ',';
            p = decimal(p, r.r);
            *p++ = ',';
            p = decimal(p, r.n);
            *p++ = ']';
        }
        out.commit(p);
    }
    out << "],\"records\":[";
    for (size_t j = 0; j < records.size(); j += run) {
        const size_t end = std::min(records.size(), j + run);
        char* p = out.reserve((end - j) * recordBytes);
        for (size_t k = j; k < end; ++k) {
            const Record& r = records[k];
            if (k)
                *p++ = ',';
            *p++ = '[';
            p = decimal(p, uint64_t(r.count));
            *p++ = ',';
            p = decimal(p, r.density);
            *p++ = ',';
            p = decimal(p, r.deletedMark);
            *p++ = ',';
            p = decimal(p, r.status);
            *p++ = ',';
            p = decimal(p, uint64_t(r.dataSize));
            *p++ = ',';
            p = decimal(p, uint64_t(r.dataOffset));
            *p++ = ']';
        }
        out.commit(p);
    }
    out << ']';
}

void jsonLayout(Out& out, const ImageTracks& image)
{
    const Layout& layout = image.layout;
    out << "{\"tracks\":" << image.tracks.size() << ",\"agreeing\":" << layout.agreeing
        << ",\"cylinderPerSlot\":" << (layout.cylinderPerSlot ? "true" : "false")
        << ",\"cylinders\":" << layout.cylinders << ",\"heads\":" << layout.heads << ",\"shape\":";
    if (layout.found) {
        const Shape& s = layout.shape;
        out << "{\"first\":" << s.first << ",\"last\":" << s.last << ",\"sectors\":" << s.sectors()
            << ",\"n\":" << s.n << ",\"sectorSize\":";
        if (s.n <= 23)
            out << (int64_t(128) << s.n);
        else
            out << "null";
        out << ",\"density\":" << s.density << '}';
    } else {
        out << "null";
    }
    out << ",\"differing\":[";
    for (size_t i = 0; i < layout.differing.size(); ++i)
        out << (i ? "," : "") << layout.differing[i];
    out << "]}";
}

void jsonImage(Out& out, const ImageFacts& image)
{
    out << "{\"index\":" << image.index << ",\"offset\":" << image.offset;
    if (image.sameAs >= 0) {
        out << ",\"sameAs\":" << image.sameAs << '}';
        return;
    }
    const char* media = mediaName(image.mediaType);
    const char* protect = writeProtectName(image.writeProtect);
    out << ",\"name\":" << jsonString(displayText(image.name, "CP932")) << ",\"nameHex\":\""
        << hexBytes(image.name) << "\",\"mediaType\":" << image.mediaType
        << ",\"media\":" << (media ? jsonString(media) : "null")
        << ",\"writeProtect\":" << image.writeProtect << ",\"writeProtected\":"
        << (protect ? (image.writeProtect == 0x10 ? "true" : "false") : "null")
        << ",\"diskSize\":" << storedText(image.diskSize)
        << ",\"trackCount\":" << image.tracks.tracks.size() << ",\"layout\":";
    jsonLayout(out, image.tracks);
    out << ",\"tracks\":[";
    const Layout& layout = image.tracks.layout;
    for (size_t k = 0; k < image.tracks.tracks.size(); ++k) {
        const Track& t = image.tracks.tracks[k];
        out << (k ? "," : "") << "{\"slot\":" << t.slot
            << ",\"cylinder\":" << layout.cylinderOf(t.slot)
            << ",\"head\":" << layout.headOf(t.slot) << ",\"offset\":" << t.offset;
        if (t.sameAs >= 0) {
            out << ",\"sameAs\":" << t.sameAs << '}';
            continue;
        }
        out << ",\"overrun\":" << (t.listing->overrun ? "true," : "false,");
        jsonRecords(out, t.listing->records);
        out << '}';
    }
    out << "],\"warnings\":[";
    for (size_t k = 0; k < image.warnings.size(); ++k) {
        const Warning& w = image.warnings[k];
        out << (k ? "," : "") << "{\"kind\":\"" << w.kind << "\",\"slot\":";
        if (w.slot >= 0)
            out << w.slot;
        else
            out << "null";
        out << ",\"message\":" << jsonString(w.message) << '}';
    }
    out << "]}";
}

} // namespace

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

std::string validUtf8(const std::string& bytes)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    for (size_t at = 0; at < size;) {
        const unsigned char b = p[at];
        size_t length = b < 0x80                 ? 1
                        : b >= 0xC2 && b <= 0xDF ? 2
                        : b >= 0xE0 && b <= 0xEF ? 3
                        : b >= 0xF0 && b <= 0xF4 ? 4
                                                 : 0;
        bool ok = length > 0 && at + length <= size;
        for (size_t i = 1; ok && i < length; ++i)
            ok = (p[at + i] & 0xC0) == 0x80;
        // No overlong forms, no surrogates, nothing above U+10FFFF.
        if (ok && length >= 3) {
            const unsigned char c = p[at + 1];
            ok = !(b == 0xE0 && c < 0xA0) && !(b == 0xED && c >= 0xA0) &&
                 !(b == 0xF0 && c < 0x90) && !(b == 0xF4 && c >= 0x90);
        }
        if (ok) {
            out.append(bytes, at, length);
            at += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++at;
        }
    }
    return out;
}

bool printText(std::FILE* file, const FileFacts& facts)
{
    Out out(file);
    out << displayText(facts.path, "UTF-8") << ": " << counted(facts.imageCount, "image");
    if (facts.size >= 0)
        out << " in " << counted(facts.size, "byte");
    if (facts.moreImages)
        out << ", and more follow: the reader takes the first 64";
    out << '\n';
    const std::vector<ImageFacts>& images = facts.images;
    for (size_t i = 0; i < images.size(); ++i) {
        if (images[i].sameAs < 0) {
            textImage(out, images[i]);
            continue;
        }
        // A run of images at one offset, as a disk size of 0 makes, is told in one line.
        size_t last = i;
        while (last + 1 < images.size() && images[last + 1].sameAs == images[i].sameAs &&
               images[last + 1].index == images[last].index + 1)
            ++last;
        if (last == i)
            out << "image " << images[i].index;
        else
            out << "images " << images[i].index << " to " << images[last].index;
        out << ": offset " << images[i].offset << ", the same bytes as image " << images[i].sameAs
            << '\n';
        i = last;
    }
    return out.finish();
}

bool printJson(std::FILE* file, const FileFacts& facts)
{
    Out out(file);
    out << "{\"file\":" << jsonString(validUtf8(facts.path)) << ",\"fileSize\":";
    if (facts.size >= 0)
        out << facts.size;
    else
        out << "null";
    out << ",\"imageCount\":" << facts.imageCount
        << ",\"moreImages\":" << (facts.moreImages ? "true" : "false")
        << ",\"recordFields\":" << recordFields << ",\"images\":[";
    for (size_t i = 0; i < facts.images.size(); ++i) {
        if (i)
            out << ',';
        jsonImage(out, facts.images[i]);
    }
    out << "]}\n";
    return out.finish();
}

} // namespace d88info
