#include "builder/format_images.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace d88build {

namespace {

void put16(Bytes& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v & 0xFF);
    b[at + 1] = uint8_t(v >> 8 & 0xFF);
}

void put32(Bytes& b, size_t at, uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

void append16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v & 0xFF));
    b.push_back(uint8_t(v >> 8 & 0xFF));
}

void appendText(Bytes& b, const std::string& s)
{
    b.insert(b.end(), s.begin(), s.end());
}

bool oneByte(const Bytes& d)
{
    return !d.empty() && std::all_of(d.begin(), d.end(), [&](uint8_t x) { return x == d[0]; });
}

} // namespace

FormatSector markedSector(int c, int h, int r, int n)
{
    FormatSector s;
    s.c = uint8_t(c);
    s.h = uint8_t(h);
    s.r = uint8_t(r);
    s.n = uint8_t(n);
    const size_t size = size_t(128) << n;
    char line[32];
    snprintf(line, sizeof line, "C%03d H%d R%03d N%d ", c, h, r, n);
    for (size_t i = 0; i < size; ++i)
        s.data.push_back(i % 32 < strlen(line) ? uint8_t(line[i % 32]) : uint8_t(i * 7 + 1));
    return s;
}

FormatDisk regularDisk(int cylinders, int heads, int sectors, int n)
{
    FormatDisk disk;
    for (int c = 0; c < cylinders; ++c)
        for (int h = 0; h < heads; ++h) {
            FormatTrack t;
            t.cylinder = c;
            t.head = h;
            for (int r = 1; r <= sectors; ++r)
                t.sectors.push_back(markedSector(c, h, r, n));
            disk.tracks.push_back(t);
        }
    return disk;
}

Bytes imdImage(const FormatDisk& disk, int rate)
{
    Bytes b;
    appendText(b, "IMD 1.18: 24/12/2026 12:00:00\r\n");
    appendText(b, disk.comment);
    b.push_back(0x1A);
    for (const FormatTrack& t : disk.tracks) {
        const FormatSector& first = t.sectors.front();
        bool cMap = false, hMap = false;
        for (const FormatSector& s : t.sectors) {
            cMap = cMap || s.c != t.cylinder;
            hMap = hMap || s.h != t.head;
        }
        b.push_back(uint8_t(rate + (first.fm ? 0 : 3)));
        b.push_back(uint8_t(t.cylinder));
        b.push_back(uint8_t(t.head | (cMap ? 0x80 : 0) | (hMap ? 0x40 : 0)));
        b.push_back(uint8_t(t.sectors.size()));
        b.push_back(first.n);
        for (const FormatSector& s : t.sectors)
            b.push_back(s.r);
        if (cMap)
            for (const FormatSector& s : t.sectors)
                b.push_back(s.c);
        if (hMap)
            for (const FormatSector& s : t.sectors)
                b.push_back(s.h);
        for (const FormatSector& s : t.sectors) {
            if (s.data.empty()) {
                b.push_back(0);
                continue;
            }
            const bool same = oneByte(s.data);
            uint8_t type = same ? 2 : 1;
            if (s.deleted)
                type = uint8_t(type + 2);
            if (s.status == 0xB0)
                type = uint8_t(type + 4);
            b.push_back(type);
            if (same)
                b.push_back(s.data[0]);
            else
                b.insert(b.end(), s.data.begin(), s.data.end());
        }
    }
    return b;
}

Bytes rawSectors(int cylinders, int heads, int sectors, int n)
{
    Bytes b;
    for (const FormatTrack& t : regularDisk(cylinders, heads, sectors, n).tracks)
        for (const FormatSector& s : t.sectors)
            b.insert(b.end(), s.data.begin(), s.data.end());
    return b;
}

Bytes fdiImage(int cylinders, int heads, int sectors, int n, uint32_t fddType)
{
    Bytes b(4096, 0);
    const Bytes body = rawSectors(cylinders, heads, sectors, n);
    put32(b, 4, fddType);
    put32(b, 8, 4096);
    put32(b, 12, uint32_t(body.size()));
    put32(b, 16, uint32_t(128) << n);
    put32(b, 20, uint32_t(sectors));
    put32(b, 24, uint32_t(heads));
    put32(b, 28, uint32_t(cylinders));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes hdmImage()
{
    return rawSectors(77, 2, 8, 3);
}

Bytes dimImage(uint8_t media, const std::vector<bool>& present, int sectors, int n)
{
    Bytes b(256, 0);
    b[0] = media;
    const char signature[] = "DIFC HEADER  ";
    memcpy(b.data() + 0xAB, signature, 13);
    for (size_t t = 0; t < present.size() && t < 160; ++t) {
        if (!present[t])
            continue;
        b[1 + t] = 1;
        for (int r = 1; r <= sectors; ++r) {
            const FormatSector s = markedSector(int(t / 2), int(t % 2), r, n);
            b.insert(b.end(), s.data.begin(), s.data.end());
        }
    }
    return b;
}

namespace {

void nfdHead(Bytes& b, const char* id, const FormatDisk& disk)
{
    memcpy(b.data(), id, 14);
    memcpy(b.data() + 0x10, disk.comment.data(), std::min<size_t>(disk.comment.size(), 0xFF));
    b[0x115] = 2;
}

void nfdEntry(Bytes& b, size_t at, const FormatSector& s, uint8_t pda)
{
    b[at] = s.c;
    b[at + 1] = s.h;
    b[at + 2] = s.r;
    b[at + 3] = s.n;
    b[at + 4] = s.fm ? 0 : 1;
    b[at + 5] = s.deleted ? 1 : 0;
    b[at + 6] = s.status;
    b[at + 7] = uint8_t(s.h ? 0x04 : 0x00); // ST0 with its head bit
    b[at + 11] = pda;
}

Bytes sectorBytes(const FormatSector& s)
{
    Bytes d = s.data;
    d.resize(size_t(128) << s.n, 0);
    return d;
}

} // namespace

Bytes nfdR0Image(const FormatDisk& disk, uint8_t pda)
{
    const size_t headerSize = 0x120 + 163 * 26 * 16 + 0x10;
    Bytes b(headerSize, 0);
    nfdHead(b, "T98FDDIMAGE.R0", disk);
    put32(b, 0x110, uint32_t(headerSize));
    for (size_t i = 0; i < 163 * 26; ++i)
        b[0x120 + i * 16] = 0xFF;
    Bytes data;
    std::vector<const FormatTrack*> bySlot(163, nullptr);
    for (const FormatTrack& t : disk.tracks)
        bySlot[size_t(t.cylinder * 2 + t.head)] = &t;
    for (size_t slot = 0; slot < 163; ++slot) {
        if (!bySlot[slot])
            continue;
        const auto& sectors = bySlot[slot]->sectors;
        for (size_t i = 0; i < sectors.size() && i < 26; ++i) {
            nfdEntry(b, 0x120 + (slot * 26 + i) * 16, sectors[i], pda);
            const Bytes d = sectorBytes(sectors[i]);
            data.insert(data.end(), d.begin(), d.end());
        }
    }
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes nfdR1Image(const FormatDisk& disk, uint8_t pda)
{
    Bytes b(0x3C0, 0);
    nfdHead(b, "T98FDDIMAGE.R1", disk);
    Bytes data;
    for (const FormatTrack& t : disk.tracks) {
        const size_t at = b.size();
        put32(b, 0x120 + size_t(t.cylinder * 2 + t.head) * 4, uint32_t(at));
        b.resize(at + 16 + t.sectors.size() * 16, 0);
        put16(b, at, uint32_t(t.sectors.size()));
        for (size_t i = 0; i < t.sectors.size(); ++i) {
            const FormatSector& s = t.sectors[i];
            nfdEntry(b, at + 16 + i * 16, s, pda);
            b[at + 16 + i * 16 + 10] = uint8_t(s.copies);
            Bytes d = sectorBytes(s);
            data.insert(data.end(), d.begin(), d.end());
            // Later copies differ from the first, as unstable reads do.
            d[0] ^= 0xFF;
            for (int copy = 1; copy <= s.copies; ++copy)
                data.insert(data.end(), d.begin(), d.end());
        }
    }
    put32(b, 0x110, uint32_t(b.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

uint16_t td0Crc(const uint8_t* p, size_t n, uint16_t crc)
{
    for (size_t i = 0; i < n; ++i) {
        crc = uint16_t(crc ^ (p[i] << 8));
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0xA097) : uint16_t(crc << 1);
    }
    return crc;
}

namespace {

// The shortest of Teledisk's codings of a sector's data: method, then its bytes.
Bytes td0Block(const Bytes& d)
{
    Bytes raw{0};
    raw.insert(raw.end(), d.begin(), d.end());
    if (d.size() % 2 == 0 && d.size() / 2 <= 0xFFFF) {
        bool pattern = true;
        for (size_t i = 2; i < d.size() && pattern; ++i)
            pattern = d[i] == d[i - 2];
        if (pattern) {
            Bytes b{1};
            append16(b, uint32_t(d.size() / 2));
            b.push_back(d[0]);
            b.push_back(d[1]);
            return b;
        }
    }
    // Runs: a pair repeated where it is, else literals up to 255 at a time.
    Bytes rle{2};
    size_t i = 0;
    while (i < d.size()) {
        size_t repeats = 1;
        while (i + 2 * repeats + 1 < d.size() && repeats < 255 && d[i + 2 * repeats] == d[i] &&
               d[i + 2 * repeats + 1] == d[i + 1])
            ++repeats;
        if (repeats >= 3 && i + 1 < d.size()) {
            rle.push_back(1);
            rle.push_back(uint8_t(repeats));
            rle.push_back(d[i]);
            rle.push_back(d[i + 1]);
            i += 2 * repeats;
            continue;
        }
        size_t length = 1;
        while (i + length < d.size() && length < 255) {
            const size_t j = i + length;
            if (j + 5 < d.size() && d[j] == d[j + 2] && d[j] == d[j + 4] && d[j + 1] == d[j + 3] &&
                d[j + 1] == d[j + 5])
                break;
            ++length;
        }
        rle.push_back(0);
        rle.push_back(uint8_t(length));
        rle.insert(rle.end(), d.begin() + long(i), d.begin() + long(i + length));
        i += length;
    }
    return rle.size() < raw.size() ? rle : raw;
}

} // namespace

Bytes td0Image(const FormatDisk& disk, const Td0Options& options)
{
    Bytes header(12, 0);
    header[0] = options.compressed ? 't' : 'T';
    header[1] = options.compressed ? 'd' : 'D';
    header[4] = options.version;
    header[5] = options.rate;
    header[6] = 2;
    header[7] = disk.comment.empty() ? 0 : 0x80;
    header[9] = 2;
    put16(header, 10, td0Crc(header.data(), 10) ^ (options.wrongHeaderCrc ? 1 : 0));

    Bytes body;
    if (!disk.comment.empty()) {
        Bytes block(10, 0);
        put16(block, 2, uint32_t(disk.comment.size()));
        block[4] = 126; // 2026
        block[5] = 11;
        block[6] = 24;
        for (char ch : disk.comment)
            block.push_back(ch == '\n' ? 0 : uint8_t(ch));
        put16(block, 0, td0Crc(block.data() + 2, block.size() - 2));
        body.insert(body.end(), block.begin(), block.end());
    }
    for (const FormatTrack& t : disk.tracks) {
        const bool fm = !t.sectors.empty() && t.sectors.front().fm;
        const size_t at = body.size();
        body.push_back(uint8_t(t.sectors.size()));
        body.push_back(uint8_t(t.cylinder));
        body.push_back(uint8_t(t.head | (fm ? 0x80 : 0)));
        body.push_back(uint8_t(td0Crc(body.data() + at, 3) & 0xFF));
        for (const FormatSector& s : t.sectors) {
            uint8_t flags = 0;
            if (s.status == 0xB0)
                flags |= 0x02;
            if (s.deleted)
                flags |= 0x04;
            if (s.data.empty())
                flags |= 0x20;
            body.push_back(s.c);
            body.push_back(s.h);
            body.push_back(s.r);
            body.push_back(s.n);
            body.push_back(flags);
            body.push_back(uint8_t(td0Crc(s.data.data(), s.data.size()) & 0xFF));
            if (s.data.empty())
                continue;
            const Bytes block = td0Block(s.data);
            append16(body, uint32_t(block.size()));
            body.insert(body.end(), block.begin(), block.end());
        }
    }
    body.push_back(0xFF);
    if (options.compressed)
        body = lzhufCompress(body);
    header.insert(header.end(), body.begin(), body.end());
    return header;
}

namespace {

// The adaptive Huffman tree of LZHUF: 314 symbols (256 literals, 58 match lengths) as leaves,
// kept ordered by frequency, a leaf's count raised after each use and the tree halved at 0x8000.
class AdaptiveTree {
public:
    static constexpr int leaves = 314;
    static constexpr int nodes = leaves * 2 - 1;
    static constexpr int top = nodes - 1;

    AdaptiveTree()
    {
        for (int i = 0; i < leaves; ++i) {
            count_[idx(i)] = 1;
            child_[idx(i)] = i + nodes;
            up_[idx(i + nodes)] = i;
        }
        int pair = 0;
        for (int node = leaves; node < nodes; ++node, pair += 2) {
            count_[idx(node)] = count_[idx(pair)] + count_[idx(pair + 1)];
            child_[idx(node)] = pair;
            up_[idx(pair)] = node;
            up_[idx(pair + 1)] = node;
        }
        count_[idx(nodes)] = 0xFFFF;
        up_[idx(top)] = 0;
    }

    // The bits from the top down to the leaf of `symbol`.
    std::vector<int> path(int symbol) const
    {
        std::vector<int> bits;
        for (int node = up_[idx(symbol + nodes)]; node != top; node = up_[idx(node)])
            bits.push_back(node & 1);
        std::reverse(bits.begin(), bits.end());
        return bits;
    }

    void count(int symbol)
    {
        if (count_[idx(top)] == 0x8000)
            halve();
        int node = up_[idx(symbol + nodes)];
        do {
            const unsigned raised = ++count_[idx(node)];
            int swap = node;
            while (raised > count_[idx(swap + 1)])
                ++swap;
            if (swap != node) {
                count_[idx(node)] = count_[idx(swap)];
                count_[idx(swap)] = raised;
                const int a = child_[idx(node)], b = child_[idx(swap)];
                child_[idx(node)] = b;
                child_[idx(swap)] = a;
                relink(a, swap);
                relink(b, node);
                node = swap;
            }
            node = up_[idx(node)];
        } while (node != 0);
    }

private:
    static size_t idx(int i) { return size_t(i); }

    void relink(int child, int parent)
    {
        up_[idx(child)] = parent;
        if (child < nodes)
            up_[idx(child + 1)] = parent;
    }

    void halve()
    {
        int kept = 0;
        for (int i = 0; i < nodes; ++i)
            if (child_[idx(i)] >= nodes) {
                count_[idx(kept)] = (count_[idx(i)] + 1) / 2;
                child_[idx(kept)] = child_[idx(i)];
                ++kept;
            }
        for (int pair = 0, node = leaves; node < nodes; pair += 2, ++node) {
            const unsigned sum = count_[idx(pair)] + count_[idx(pair + 1)];
            int place = node;
            while (count_[idx(place - 1)] > sum)
                --place;
            for (int m = node; m > place; --m) {
                count_[idx(m)] = count_[idx(m - 1)];
                child_[idx(m)] = child_[idx(m - 1)];
            }
            count_[idx(place)] = sum;
            child_[idx(place)] = pair;
        }
        for (int i = 0; i < nodes; ++i)
            relink(child_[idx(i)], i);
    }

    std::array<unsigned, nodes + 1> count_{};
    std::array<int, nodes> child_{};
    std::array<int, nodes + leaves> up_{};
};

class BitWriter {
public:
    void put(unsigned value, int width)
    {
        for (int i = width - 1; i >= 0; --i) {
            acc_ = uint8_t(acc_ << 1 | ((value >> i) & 1));
            if (++filled_ == 8) {
                out.push_back(acc_);
                acc_ = 0;
                filled_ = 0;
            }
        }
    }
    void finish()
    {
        if (filled_)
            out.push_back(uint8_t(acc_ << (8 - filled_)));
        filled_ = 0;
    }
    Bytes out;

private:
    uint8_t acc_ = 0;
    int filled_ = 0;
};

} // namespace

Bytes lzhufCompress(const Bytes& input)
{
    AdaptiveTree tree;
    BitWriter w;
    auto symbol = [&](int s) {
        for (int b : tree.path(s))
            w.put(unsigned(b), 1);
        tree.count(s);
    };
    // The upper 6 bits of a match's distance less one, by groups of code width.
    struct Group {
        unsigned first, base, width;
    };
    const Group groups[] = {{0x00, 0, 3},  {0x20, 1, 4},  {0x50, 4, 5},
                            {0x90, 12, 6}, {0xC0, 24, 7}, {0xF0, 48, 8}};
    // Candidates by their first three bytes, the latest first, a few of them tried.
    const size_t maxDistance = 4096 - 60;
    std::vector<long> latest(1 << 16, -1), previous(input.size(), -1);
    auto key = [&](size_t at) {
        return size_t((input[at] << 8 ^ input[at + 1] << 4 ^ input[at + 2]) & 0xFFFF);
    };
    auto remember = [&](size_t at) {
        if (at + 2 < input.size()) {
            previous[at] = latest[key(at)];
            latest[key(at)] = long(at);
        }
    };
    size_t i = 0;
    while (i < input.size()) {
        size_t bestLength = 0, bestDistance = 0;
        const size_t limit = std::min<size_t>(60, input.size() - i);
        if (limit >= 3) {
            long candidate = latest[key(i)];
            for (int tries = 0; candidate >= 0 && tries < 64; ++tries) {
                const size_t from = size_t(candidate);
                if (i - from > maxDistance)
                    break;
                size_t l = 0;
                while (l < limit && input[from + l] == input[i + l])
                    ++l;
                if (l > bestLength) {
                    bestLength = l;
                    bestDistance = i - from;
                    if (l == limit)
                        break;
                }
                candidate = previous[from];
            }
        }
        if (bestLength < 3) {
            symbol(input[i]);
            remember(i);
            ++i;
            continue;
        }
        symbol(int(bestLength + 253));
        const unsigned position = unsigned(bestDistance - 1);
        const unsigned upper = position >> 6;
        size_t g = 5;
        while (upper < groups[g].base)
            --g;
        const unsigned code = (groups[g].first >> (8 - groups[g].width)) + (upper - groups[g].base);
        w.put(code, int(groups[g].width));
        w.put(position & 0x3F, 6);
        for (size_t k = 0; k < bestLength; ++k)
            remember(i + k);
        i += bestLength;
    }
    w.finish();
    return w.out;
}

} // namespace d88build
