#include "info/render.h"

#include <iconv.h>

#include <cerrno>
#include <cinttypes>

namespace d88info {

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

} // namespace

std::string displayText(const std::string& bytes, const char* charset)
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

std::string compactIds(const std::vector<SectorId>& ids)
{
    std::string out;
    for (size_t group = 0; group < ids.size();) {
        const SectorId& first = ids[group];
        size_t end = group;
        while (end < ids.size() && ids[end][0] == first[0] && ids[end][1] == first[1] &&
               ids[end][3] == first[3])
            ++end;
        if (!out.empty())
            out += "; ";
        out += "C" + std::to_string(first[0]) + " H" + std::to_string(first[1]) + " N" +
               std::to_string(first[3]) + " R";
        // Runs of three or more ascending numbers become ranges.
        for (size_t i = group; i < end;) {
            size_t run = i + 1;
            while (run < end && ids[run][2] == ids[run - 1][2] + 1)
                ++run;
            if (i > group)
                out += ",";
            if (run - i >= 3) {
                out += std::to_string(ids[i][2]) + "-" + std::to_string(ids[run - 1][2]);
                i = run;
            } else {
                out += std::to_string(ids[i][2]);
                ++i;
            }
        }
        group = end;
    }
    return out;
}

void printText(std::FILE* out, const FileFacts& file)
{
    std::fprintf(out, "%s: %d image%s", displayText(file.path, "UTF-8").c_str(), file.imageCount,
                 file.imageCount == 1 ? "" : "s");
    if (file.size >= 0)
        std::fprintf(out, " in %" PRId64 " bytes", file.size);
    std::fputc('\n', out);
    for (const ImageFacts& image : file.images) {
        const char* media = mediaName(image.mediaType);
        std::fprintf(out,
                     "image %d: offset %" PRId32 ", disk size %s, media 0x%02X (%s), "
                     "%zu track%s, name \"%s\"\n",
                     image.index, image.offset, storedText(image.diskSize).c_str(), image.mediaType,
                     media ? media : "unknown", image.tracks.size(),
                     image.tracks.size() == 1 ? "" : "s", displayText(image.name, "CP932").c_str());
        for (const TrackFacts& t : image.tracks)
            std::fprintf(out, "  slot %3d (C%d H%d): %zu record%s%s%s\n", t.slot, t.slot / 2,
                         t.slot % 2, t.ids.size(), t.ids.size() == 1 ? "" : "s",
                         t.ids.empty() ? "" : ": ", compactIds(t.ids).c_str());
        for (const Warning& w : image.warnings)
            std::fprintf(out, "  warning: %s\n", w.message.c_str());
    }
}

void printJson(std::FILE* out, const FileFacts& file)
{
    std::fprintf(out, "{\n  \"file\": %s,\n  \"fileSize\": ",
                 jsonString(displayText(file.path, "UTF-8")).c_str());
    if (file.size >= 0)
        std::fprintf(out, "%" PRId64, file.size);
    else
        std::fputs("null", out);
    std::fprintf(out, ",\n  \"imageCount\": %d,\n  \"images\": [", file.imageCount);
    for (size_t i = 0; i < file.images.size(); ++i) {
        const ImageFacts& image = file.images[i];
        const char* media = mediaName(image.mediaType);
        std::fprintf(out,
                     "%s\n    {\n      \"index\": %d,\n      \"offset\": %" PRId32 ",\n"
                     "      \"name\": %s,\n      \"nameHex\": \"%s\",\n"
                     "      \"mediaType\": %d,\n      \"media\": %s,\n"
                     "      \"diskSize\": %s,\n      \"trackCount\": %zu,\n      \"tracks\": [",
                     i ? "," : "", image.index, image.offset,
                     jsonString(displayText(image.name, "CP932")).c_str(),
                     hexBytes(image.name).c_str(), image.mediaType,
                     media ? jsonString(media).c_str() : "null", storedText(image.diskSize).c_str(),
                     image.tracks.size());
        for (size_t k = 0; k < image.tracks.size(); ++k) {
            const TrackFacts& t = image.tracks[k];
            std::fprintf(out,
                         "%s\n        {\"slot\": %d, \"cylinder\": %d, \"head\": %d, "
                         "\"offset\": %" PRId32 ", \"ids\": [",
                         k ? "," : "", t.slot, t.slot / 2, t.slot % 2, t.offset);
            for (size_t j = 0; j < t.ids.size(); ++j)
                std::fprintf(out, "%s[%d, %d, %d, %d]", j ? ", " : "", t.ids[j][0], t.ids[j][1],
                             t.ids[j][2], t.ids[j][3]);
            std::fputs("]}", out);
        }
        std::fputs(image.tracks.empty() ? "],\n      \"warnings\": ["
                                        : "\n      ],\n      \"warnings\": [",
                   out);
        for (size_t k = 0; k < image.warnings.size(); ++k) {
            const Warning& w = image.warnings[k];
            std::fprintf(out, "%s\n        {\"kind\": \"%s\", \"slot\": ", k ? "," : "",
                         w.kind.c_str());
            if (w.slot >= 0)
                std::fprintf(out, "%d", w.slot);
            else
                std::fputs("null", out);
            std::fprintf(out, ", \"message\": %s}", jsonString(w.message).c_str());
        }
        std::fputs(image.warnings.empty() ? "]\n    }" : "\n      ]\n    }", out);
    }
    std::fputs(file.images.empty() ? "]\n}\n" : "\n  ]\n}\n", out);
}

} // namespace d88info
