// Teledisk (TD0), as this reader takes it.
//
// A 12-byte header: the signature ("TD" plain, "td" compressed), volume sequence, check
// sequence, version, data rate (0 250, 1 300, 2 500 kbit/s; bit 7 FM), drive type, stepping
// (bit 7: a comment block follows), DOS allocation flag, sides, and a 16-bit CRC of the ten bytes
// before it. In a compressed file everything after the header is one LZSS stream coded with an
// adaptive Huffman tree (Okumura's LZHUF: a 4096-byte window, matches of 3 to 60 bytes).
//
// Then: the comment block if any (CRC, LE16 length, six bytes of date, the text); the tracks,
// each a header (sector count, cylinder, head with bit 7 for FM, a CRC byte), 0xFF for a count
// ending the image; each sector a header (C, H, R, N, flags, a CRC byte of its data) and, unless
// its flags say it has none, a data block: LE16 length, the method (0 raw, 1 a 2-byte pattern
// repeated a LE16 count of times, 2 runs: blocks of literals or repeated patterns) and its bytes.
//
// Teledisk's CRC is CRC-16 of polynomial 0xA097, from 0, most significant bit first.
#include <algorithm>
#include <array>
#include <cstdio>

#include "formats/formats.h"

namespace d88formats {

namespace {

constexpr size_t headerSize = 12;
constexpr size_t versionOffset = 4, rateOffset = 5, steppingOffset = 7, crcOffset = 10;
constexpr uint8_t commentFlag = 0x80;
constexpr uint8_t fmFlag = 0x80;
constexpr int firstAdvancedVersion = 20;
constexpr uint8_t endOfImage = 0xFF;

// Sector flags.
constexpr uint8_t flagDuplicate = 0x01, flagCrcError = 0x02, flagDeleted = 0x04, flagSkipped = 0x10,
                  flagNoData = 0x20, flagNoId = 0x40;

// No disk's image is larger: 164 tracks (the most a D88 holds) of at most 64 KB of sectors
// each, with their headers. The decompressor stops there, so a small file cannot claim a vast
// output.
constexpr size_t maxImageBytes = 164 * 65536 + 65536 + 4096;

uint16_t teledisk16(const uint8_t* p, size_t n, uint16_t crc = 0)
{
    for (size_t i = 0; i < n; ++i) {
        crc = uint16_t(crc ^ (uint16_t(p[i]) << 8));
        for (int b = 0; b < 8; ++b)
            crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0xA097 : crc << 1);
    }
    return crc;
}

std::string hex4(unsigned v)
{
    char text[8];
    snprintf(text, sizeof text, "%04X", v);
    return text;
}

// Okumura's LZHUF decoder as Teledisk 2.x uses it: literals 0 to 255 and match lengths as 314
// symbols of an adaptive Huffman tree; a match's position as 6 upper bits of a fixed code and 6
// lower bits plain.
class Lzhuf {
public:
    Lzhuf(const uint8_t* in, size_t size) : in_(in), size_(size)
    {
        for (int i = 0; i < symbols; ++i) {
            freq_[size_t(i)] = 1;
            son_[size_t(i)] = i + tableSize;
            parent_[size_t(i + tableSize)] = i;
        }
        for (int i = 0, j = symbols; j <= root; i += 2, ++j) {
            freq_[size_t(j)] = freq_[size_t(i)] + freq_[size_t(i + 1)];
            son_[size_t(j)] = i;
            parent_[size_t(i)] = parent_[size_t(i + 1)] = j;
        }
        freq_[tableSize] = 0xFFFF;
        parent_[root] = 0;
        window_.fill(' ');
    }

    // Decodes all of the stream into `out`: false where it would grow past `limit`.
    bool decode(std::vector<uint8_t>& out, size_t limit)
    {
        size_t r = windowSize - maxMatch;
        while (true) {
            int c = 0;
            if (!decodeSymbol(c))
                return true;
            if (c < 256) {
                if (out.size() >= limit)
                    return false;
                out.push_back(uint8_t(c));
                window_[r] = uint8_t(c);
                r = (r + 1) % windowSize;
                continue;
            }
            size_t position = 0;
            if (!decodePosition(position))
                return true;
            const size_t from = (r + windowSize - position - 1) % windowSize;
            const size_t length = size_t(c - 256 + threshold + 1);
            for (size_t k = 0; k < length; ++k) {
                if (out.size() >= limit)
                    return false;
                const uint8_t b = window_[(from + k) % windowSize];
                out.push_back(b);
                window_[r] = b;
                r = (r + 1) % windowSize;
            }
        }
    }

private:
    static constexpr int windowSize = 4096, maxMatch = 60, threshold = 2;
    static constexpr int symbols = 256 - threshold + maxMatch;
    static constexpr int tableSize = symbols * 2 - 1;
    static constexpr int root = tableSize - 1;
    static constexpr unsigned maxFreq = 0x8000;

    bool bit(int& b)
    {
        if (bitsLeft_ == 0) {
            if (at_ >= size_)
                return false;
            byte_ = in_[at_++];
            bitsLeft_ = 8;
        }
        --bitsLeft_;
        b = (byte_ >> bitsLeft_) & 1;
        return true;
    }

    bool bits(int count, unsigned& v)
    {
        v = 0;
        for (int i = 0; i < count; ++i) {
            int b = 0;
            if (!bit(b))
                return false;
            v = (v << 1) | unsigned(b);
        }
        return true;
    }

    bool decodeSymbol(int& symbol)
    {
        int c = son_[root];
        while (c < tableSize) {
            int b = 0;
            if (!bit(b))
                return false;
            c = son_[size_t(c + b)];
        }
        symbol = c - tableSize;
        update(symbol);
        return true;
    }

    // The upper 6 bits of a position are coded in 3 to 8 bits: 0 by 3, 1 to 3 by 4, 4 to 11 by
    // 5, 12 to 23 by 6, 24 to 47 by 7, 48 to 63 by 8, each group's codes in order.
    bool decodePosition(size_t& position)
    {
        unsigned first = 0;
        if (!bits(8, first))
            return false;
        static const struct {
            unsigned start, upperBase, width;
        } groups[] = {{0x00, 0, 3},  {0x20, 1, 4},  {0x50, 4, 5},
                      {0x90, 12, 6}, {0xC0, 24, 7}, {0xF0, 48, 8}};
        size_t g = 5;
        while (first < groups[g].start)
            --g;
        const unsigned width = groups[g].width;
        const unsigned upper = groups[g].upperBase + ((first - groups[g].start) >> (8 - width));
        unsigned more = 0;
        if (!bits(int(width) - 2, more))
            return false;
        const unsigned low = ((first << (width - 2)) | more) & 0x3F;
        position = size_t(upper << 6 | low);
        return true;
    }

    void rebuild()
    {
        int j = 0;
        for (int i = 0; i < tableSize; ++i)
            if (son_[size_t(i)] >= tableSize) {
                freq_[size_t(j)] = (freq_[size_t(i)] + 1) / 2;
                son_[size_t(j)] = son_[size_t(i)];
                ++j;
            }
        for (int i = 0, k = symbols; k < tableSize; i += 2, ++k) {
            const unsigned f = freq_[size_t(i)] + freq_[size_t(i + 1)];
            int l = k - 1;
            while (f < freq_[size_t(l)])
                --l;
            ++l;
            for (int m = k; m > l; --m) {
                freq_[size_t(m)] = freq_[size_t(m - 1)];
                son_[size_t(m)] = son_[size_t(m - 1)];
            }
            freq_[size_t(l)] = f;
            son_[size_t(l)] = i;
        }
        for (int i = 0; i < tableSize; ++i) {
            const int k = son_[size_t(i)];
            parent_[size_t(k)] = i;
            if (k < tableSize)
                parent_[size_t(k + 1)] = i;
        }
    }

    void update(int symbol)
    {
        if (freq_[root] == maxFreq)
            rebuild();
        int c = parent_[size_t(symbol + tableSize)];
        do {
            const unsigned k = ++freq_[size_t(c)];
            int l = c + 1;
            if (k > freq_[size_t(l)]) {
                while (k > freq_[size_t(l + 1)])
                    ++l;
                freq_[size_t(c)] = freq_[size_t(l)];
                freq_[size_t(l)] = k;
                const int i = son_[size_t(c)];
                parent_[size_t(i)] = l;
                if (i < tableSize)
                    parent_[size_t(i + 1)] = l;
                const int j = son_[size_t(l)];
                son_[size_t(l)] = i;
                parent_[size_t(j)] = c;
                if (j < tableSize)
                    parent_[size_t(j + 1)] = c;
                son_[size_t(c)] = j;
                c = l;
            }
            c = parent_[size_t(c)];
        } while (c != 0);
    }

    const uint8_t* in_;
    size_t size_;
    size_t at_ = 0;
    int bitsLeft_ = 0;
    uint8_t byte_ = 0;
    std::array<unsigned, tableSize + 1> freq_{};
    std::array<int, tableSize + symbols> parent_{};
    std::array<int, tableSize> son_{};
    std::array<uint8_t, windowSize> window_{};
};

// Reads the bytes after the header, whether they came from the file or the decompressor.
class Body {
public:
    Body(const uint8_t* p, size_t size) : p_(p), size_(size) {}
    bool take(size_t n, const uint8_t*& out)
    {
        if (size_ - at_ < n)
            return false;
        out = p_ + at_;
        at_ += n;
        return true;
    }
    size_t at() const { return at_; }
    bool atEnd() const { return at_ == size_; }

private:
    const uint8_t* p_;
    size_t size_;
    size_t at_ = 0;
};

// Expands a sector's data block of `method` into `out`, at most `size` bytes.
bool expand(uint8_t method, const uint8_t* p, size_t length, size_t size, std::vector<uint8_t>& out,
            std::string& reason)
{
    switch (method) {
    case 0:
        if (length > size) {
            reason = "raw data of " + std::to_string(length) + " bytes, more than the sector's";
            return false;
        }
        out.assign(p, p + length);
        return true;
    case 1: {
        if (length != 4) {
            reason = "a repeated pattern block of " + std::to_string(length) + " bytes, not 4";
            return false;
        }
        const size_t count = d88::readLE16(p);
        if (count * 2 > size) {
            reason = "a repeated pattern of " + std::to_string(count * 2) +
                     " bytes, more than the sector's";
            return false;
        }
        for (size_t i = 0; i < count; ++i) {
            out.push_back(p[2]);
            out.push_back(p[3]);
        }
        return true;
    }
    case 2: {
        size_t at = 0;
        while (at < length) {
            if (length - at < 2) {
                reason = "a run block is cut off";
                return false;
            }
            const size_t kind = p[at], count = p[at + 1];
            at += 2;
            // Kind 0: `count` literal bytes; else a pattern of 2 * kind bytes, `count` times.
            const size_t unit = kind == 0 ? count : kind * 2;
            const size_t repeats = kind == 0 ? 1 : count;
            if (length - at < unit) {
                reason = "a run block is cut off";
                return false;
            }
            if (unit * repeats > size - out.size()) {
                reason = "runs that grow past the sector's size";
                return false;
            }
            for (size_t i = 0; i < repeats; ++i)
                out.insert(out.end(), p + at, p + at + unit);
            at += unit;
        }
        return true;
    }
    default:
        reason = "data method " + std::to_string(method) + ", not 0 to 2";
        return false;
    }
}

} // namespace

int sniffTd0(const uint8_t* bytes, size_t size)
{
    if (size < headerSize ||
        !((bytes[0] == 'T' && bytes[1] == 'D') || (bytes[0] == 't' && bytes[1] == 'd')))
        return 0;
    return d88::readLE16(bytes + crcOffset) == teledisk16(bytes, crcOffset) ? 100 : 20;
}

bool readTd0(const uint8_t* bytes, size_t size, const ReadOptions&, Disk& disk, Report& report)
{
    if (sniffTd0(bytes, size) == 0) {
        report.reason = "not a Teledisk file (no \"TD\" or \"td\" signature)";
        return false;
    }
    disk = Disk();
    if (d88::readLE16(bytes + crcOffset) != teledisk16(bytes, crcOffset))
        report.notes.push_back("the header's CRC 0x" + hex4(d88::readLE16(bytes + crcOffset)) +
                               " is not its bytes' 0x" + hex4(teledisk16(bytes, crcOffset)));
    const bool compressed = bytes[0] == 't';
    std::vector<uint8_t> expanded;
    const uint8_t* body = bytes + headerSize;
    size_t bodySize = size - headerSize;
    if (compressed) {
        if (bytes[versionOffset] < firstAdvancedVersion) {
            report.reason = "compressed by Teledisk 1.x, whose compression is not read";
            return false;
        }
        Lzhuf decoder(body, bodySize);
        if (!decoder.decode(expanded, maxImageBytes)) {
            report.reason = "the compressed data grow past " + std::to_string(maxImageBytes) +
                            " bytes, more than any disk";
            return false;
        }
        body = expanded.data();
        bodySize = expanded.size();
    }
    Body in(body, bodySize);
    const uint8_t* p = nullptr;
    if (bytes[steppingOffset] & commentFlag) {
        if (!in.take(10, p)) {
            report.reason = "the comment block is cut off";
            return false;
        }
        const size_t length = d88::readLE16(p + 2);
        const uint16_t crc = uint16_t(d88::readLE16(p));
        const uint8_t* rest = p + 2;
        const uint8_t* text = nullptr;
        if (!in.take(length, text)) {
            report.reason = "the comment of " + std::to_string(length) + " bytes is cut off";
            return false;
        }
        if (teledisk16(text, length, teledisk16(rest, 8)) != crc)
            report.notes.push_back("the comment block's CRC does not match its bytes");
        std::string comment(reinterpret_cast<const char*>(text), length);
        // Lines are separated by NULs; the last may end with one.
        while (!comment.empty() && comment.back() == '\0')
            comment.pop_back();
        std::replace(comment.begin(), comment.end(), '\0', '\n');
        disk.comment = comment;
    }
    const bool diskFm = (bytes[rateOffset] & fmFlag) != 0;
    const int rate = bytes[rateOffset] & 0x03;
    int cylinders = 0;
    while (true) {
        if (!in.take(1, p)) {
            report.notes.push_back("the image ends without its end mark");
            break;
        }
        if (p[0] == endOfImage)
            break;
        const size_t count = p[0];
        if (!in.take(3, p)) {
            report.reason = "a track header is cut off";
            return false;
        }
        if (uint8_t(teledisk16(p - 1, 3)) != p[2])
            report.notes.push_back("the track header of cylinder " + std::to_string(p[0]) +
                                   " does not match its CRC");
        Track track;
        track.cylinder = p[0];
        track.head = p[1] & 0x7F;
        if (track.head > 1) {
            report.reason = "a track of cylinder " + std::to_string(p[0]) + " has head " +
                            std::to_string(track.head);
            return false;
        }
        const bool fm = diskFm || (p[1] & fmFlag);
        const std::string where =
            "cylinder " + std::to_string(track.cylinder) + " head " + std::to_string(track.head);
        for (size_t i = 0; i < count; ++i) {
            if (!in.take(6, p)) {
                report.reason = "a sector header of " + where + " is cut off";
                return false;
            }
            Sector s;
            s.c = p[0];
            s.h = p[1];
            s.r = p[2];
            s.n = p[3];
            s.density = fm ? d88::densityFm : d88::densityMfm;
            const uint8_t flags = p[4];
            const uint8_t dataCrc = p[5];
            const std::string name = sectorName(track, s);
            if (flags & flagDeleted) {
                s.deletedMark = statusDeleted;
                s.status = statusDeleted;
            }
            if (flags & flagCrcError)
                s.status = statusDataCrc;
            if (flags & flagNoId)
                s.status = statusNoAddress;
            (void)flagDuplicate; // a duplicate is simply one more sector of the same ID
            const bool hasData = !(flags & (flagSkipped | flagNoData)) && s.n <= 7;
            if (!hasData) {
                if (flags & flagNoData)
                    s.status = statusNoDataMark;
                else if (flags & flagSkipped) {
                    s.data.assign(size_t(128) << std::min<int>(s.n, 7), 0);
                    report.notes.push_back(name + ": not kept by Teledisk (unused by DOS), "
                                                  "filled with 0x00");
                } else
                    report.notes.push_back(name + ": size code " + std::to_string(s.n) +
                                           ", no data");
                track.sectors.push_back(std::move(s));
                continue;
            }
            if (!in.take(2, p)) {
                report.reason = "the data of " + name + " is cut off";
                return false;
            }
            const size_t length = d88::readLE16(p);
            const uint8_t* block = nullptr;
            if (length == 0 || !in.take(length, block)) {
                report.reason = "the data of " + name + " is cut off";
                return false;
            }
            std::string why;
            const size_t sectorSize = size_t(128) << s.n;
            if (!expand(block[0], block + 1, length - 1, sectorSize, s.data, why)) {
                report.reason = name + ": " + why;
                return false;
            }
            if (s.data.size() != sectorSize)
                report.notes.push_back(name + ": " + std::to_string(s.data.size()) +
                                       " bytes of data, not " + std::to_string(sectorSize));
            if (uint8_t(teledisk16(s.data.data(), s.data.size())) != dataCrc)
                report.notes.push_back(name + ": its data do not match the CRC Teledisk kept");
            track.sectors.push_back(std::move(s));
        }
        cylinders = std::max(cylinders, track.cylinder + 1);
        for (const Track& t : disk.tracks)
            if (t.cylinder == track.cylinder && t.head == track.head) {
                report.reason = where + " is given twice";
                return false;
            }
        disk.tracks.push_back(std::move(track));
    }
    if (!in.atEnd() && !compressed)
        report.notes.push_back(std::to_string(bodySize - in.at()) +
                               " bytes after the end mark are not read");
    disk.mediaType = rate == 2 ? media2hd : cylinders > 42 ? media2dd : media2d;
    std::stable_sort(disk.tracks.begin(), disk.tracks.end(), [](const Track& a, const Track& b) {
        return a.cylinder != b.cylinder ? a.cylinder < b.cylinder : a.head < b.head;
    });
    return true;
}

} // namespace d88formats
