#include "builder/image_builder.h"

#include <cstdio>

namespace d88build {

void putLE16(Bytes& b, size_t at, uint32_t v)
{
    if (b.size() < at + 2)
        b.resize(at + 2);
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void putLE32(Bytes& b, size_t at, uint32_t v)
{
    putLE16(b, at, v & 0xffff);
    putLE16(b, at + 2, v >> 16);
}

Bytes Image::bytes() const
{
    Bytes out(688, 0);
    for (size_t i = 0; i < name.size() && i < 17; ++i)
        out[i] = uint8_t(name[i]);
    out[26] = writeProtect;
    out[27] = mediaType;
    for (const auto& [slot, records] : tracks) {
        putLE32(out, 32 + 4 * size_t(slot), uint32_t(out.size()));
        for (const Sector& s : records) {
            size_t at = out.size();
            out.resize(at + 16, 0);
            out[at] = s.c;
            out[at + 1] = s.h;
            out[at + 2] = s.r;
            out[at + 3] = s.n;
            putLE16(out, at + 4, s.count ? *s.count : uint32_t(records.size()));
            out[at + 6] = s.density;
            out[at + 7] = s.deletedMark;
            out[at + 8] = s.status;
            putLE16(out, at + 14, s.dataSize ? *s.dataSize : uint32_t(s.data.size()));
            out.insert(out.end(), s.data.begin(), s.data.end());
        }
    }
    for (const auto& [slot, offset] : trackOffsets)
        putLE32(out, 32 + 4 * size_t(slot), offset);
    putLE32(out, 28, diskSize ? *diskSize : uint32_t(out.size()));
    return out;
}

Bytes labelledData(int slot, int c, int h, int r, int n)
{
    Bytes out(size_t(128) << n);
    for (size_t at = 0; at < out.size(); at += 32) {
        char line[80];
        std::snprintf(line, sizeof line, "slot %03d C%02d H%d R%d +%04u%*s\n", slot % 1000, c % 100,
                      h % 10, r % 10, unsigned(at % 10000), 7, "");
        for (size_t i = 0; i < 32 && at + i < out.size(); ++i)
            out[at + i] = uint8_t(line[i]);
    }
    return out;
}

Sector filledSector(int c, int h, int r, int n, size_t size, uint8_t fill)
{
    Sector s;
    s.c = uint8_t(c);
    s.h = uint8_t(h);
    s.r = uint8_t(r);
    s.n = uint8_t(n);
    s.data.assign(size, fill);
    return s;
}

Sector labelledSector(int slot, int r, int n)
{
    Sector s;
    s.c = uint8_t(slot / 2);
    s.h = uint8_t(slot % 2);
    s.r = uint8_t(r);
    s.n = uint8_t(n);
    s.data = labelledData(slot, slot / 2, slot % 2, r, n);
    return s;
}

Image labelledDisk(int slots, int sectors, int n)
{
    Image image;
    for (int slot = 0; slot < slots; ++slot)
        for (int r = 1; r <= sectors; ++r)
            image.tracks[slot].push_back(labelledSector(slot, r, n));
    return image;
}

Image fiveSectorDisk(int slots)
{
    Image image = labelledDisk(slots, 5, 3);
    image.name = "D88CUT DEMO";
    return image;
}

Bytes concat(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool writeFile(const std::string& path, const Bytes& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace d88build
