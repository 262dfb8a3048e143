#include "info/render.h"

#include <iconv.h>

#include <cerrno>
#include <charconv>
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
    Out& operator<<(char c) { return put(&c, 1); }
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
    Out& operator<<(T value)
    {
        if (size - used < 24)
            spill();
        used = size_t(std::to_chars(buffer + used, buffer + size, value).ptr - buffer);
        return *this;
    }
    bool finish()
    {
        spill();
        return ok;
    }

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
    std::map<int, std::vector<std::string>> densities, statuses;
    std::map<int32_t, std::vector<std::string>> sizes;
    std::vector<std::string> deleted;
    for (const Record& r : track.listing->records) {
        // Normal with deleted data is the status that a deleted-data mark gives.
        const bool oddStatus = r.status != 0 && !(r.status == 0x10 && r.deletedMark != 0);
        if (r.density == density && r.deletedMark == 0 && !oddStatus &&
            r.dataSize == sectorBytes(r))
            continue;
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
        const std::vector<Record>& records = t.listing->records;
        out << counted(int64_t(records.size()), "record");
        if (!records.empty())
            out << ": " << compactIds(records) << unusualText(t, layout);
        out << '\n';
    }
    for (const Warning& w : image.warnings)
        out << "  warning: " << w.message << '\n';
}

void jsonRecord(Out& out, const Record& r)
{
    out << "{\"c\":" << r.c << ",\"h\":" << r.h << ",\"r\":" << r.r << ",\"n\":" << r.n
        << ",\"count\":" << r.count << ",\"density\":" << r.density
        << ",\"deletedMark\":" << r.deletedMark << ",\"status\":" << r.status
        << ",\"dataSize\":" << r.dataSize << ",\"dataOffset\":" << r.dataOffset << '}';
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
        const std::vector<Record>& records = t.listing->records;
        out << ",\"overrun\":" << (t.listing->overrun ? "true" : "false") << ",\"ids\":[";
        for (size_t j = 0; j < records.size(); ++j)
            out << (j ? ",[" : "[") << records[j].c << ',' << records[j].h << ',' << records[j].r
                << ',' << records[j].n << ']';
        out << "],\"records\":[";
        for (size_t j = 0; j < records.size(); ++j) {
            if (j)
                out << ',';
            jsonRecord(out, records[j]);
        }
        out << "]}";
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
    iconv_t cd = iconv_open("UTF-8", charset);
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

std::string compactIds(const std::vector<Record>& ids)
{
    std::string out;
    auto number = [&out](int value) {
        char digits[12];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    for (size_t group = 0; group < ids.size();) {
        const Record& first = ids[group];
        size_t end = group;
        while (end < ids.size() && ids[end].c == first.c && ids[end].h == first.h &&
               ids[end].n == first.n)
            ++end;
        if (!out.empty())
            out += "; ";
        out += 'C';
        number(first.c);
        out += " H";
        number(first.h);
        out += " N";
        number(first.n);
        out += " R";
        // Runs of three or more ascending numbers become ranges.
        for (size_t i = group; i < end;) {
            size_t run = i + 1;
            while (run < end && ids[run].r == ids[run - 1].r + 1)
                ++run;
            if (i > group)
                out += ',';
            number(ids[i].r);
            if (run - i >= 3) {
                out += '-';
                number(ids[run - 1].r);
                i = run;
            } else {
                ++i;
            }
        }
        group = end;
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
        << ",\"moreImages\":" << (facts.moreImages ? "true" : "false") << ",\"images\":[";
    for (size_t i = 0; i < facts.images.size(); ++i) {
        if (i)
            out << ',';
        jsonImage(out, facts.images[i]);
    }
    out << "]}\n";
    return out.finish();
}

} // namespace d88info
