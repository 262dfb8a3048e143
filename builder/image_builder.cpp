#include "builder/image_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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

namespace {

constexpr size_t headerSize = 688, recordSize = 16, slots = 164, maxData = 65535;

// Stops the test program where a test asks for an image that cannot be written as told.
[[noreturn]] void refuse(const char* why)
{
    std::fprintf(stderr, "d88build: no such image can be written: %s\n", why);
    std::abort();
}

} // namespace

// The header (name 0 to 16, write protect 26, media 27, disk size 28, the track table from 32),
// then each track's records end to end: C, H, R, N, count at 4, density 6, deleted mark 7, status
// 8, reserved bytes 9 to 13, data size at 14, and the data.
Bytes Image::bytes() const
{
    Bytes file(headerSize, 0);
    for (size_t i = 0; i < name.size() && i < 17; ++i) // 16 bytes and the terminating byte
        file[i] = uint8_t(name[i]);
    file[26] = writeProtect;
    file[27] = mediaType;
    for (const auto& [slot, records] : tracks) {
        if (slot < 0 || size_t(slot) >= slots)
            refuse("a slot outside the track table");
        // A track of no records still points where it would begin, at what follows.
        putLE32(file, 32 + 4 * size_t(slot), uint32_t(file.size()));
        for (const Sector& s : records) {
            if (s.data.size() > maxData)
                refuse("more data than a record's 16-bit size can say");
            const size_t at = file.size();
            file.resize(at + recordSize + s.data.size(), 0);
            file[at] = s.c;
            file[at + 1] = s.h;
            file[at + 2] = s.r;
            file[at + 3] = s.n;
            putLE16(file, at + 4, s.count ? *s.count : uint32_t(records.size()));
            file[at + 6] = s.density;
            file[at + 7] = s.deletedMark;
            file[at + 8] = s.status;
            putLE16(file, at + 14, s.dataSize ? *s.dataSize : uint32_t(s.data.size()));
            std::copy(s.data.begin(), s.data.end(), file.begin() + long(at + recordSize));
        }
    }
    if (file.size() > 0x7FFFFFFF)
        refuse("an image of 2 GiB or more");
    putLE32(file, 28, diskSize ? *diskSize : uint32_t(file.size()));
    for (const auto& [slot, offset] : trackOffsets) {
        if (slot < 0 || size_t(slot) >= slots)
            refuse("a slot outside the track table");
        putLE32(file, 32 + 4 * size_t(slot), offset);
    }
    return file;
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

Image commonDisk(int cylinders, int heads, int sectors, int n, uint8_t media, bool fmTrack0)
{
    Image image;
    image.mediaType = media;
    for (int c = 0; c < cylinders; ++c)
        for (int h = 0; h < heads; ++h) {
            const int slot = c * 2 + h;
            const bool fm = fmTrack0 && slot == 0;
            for (int r = 1; r <= sectors; ++r) {
                Sector s = labelledSector(slot, r, fm ? 0 : n);
                s.density = fm ? 0x40 : 0x00;
                image.tracks[slot].push_back(s);
            }
        }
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

Sector* findSector(Image& image, int c, int h, int r)
{
    auto track = image.tracks.find(c * 2 + h);
    if (track == image.tracks.end())
        return nullptr;
    for (Sector& s : track->second)
        if (s.c == c && s.h == h && s.r == r)
            return &s;
    return nullptr;
}

bool removeSector(Image& image, int c, int h, int r)
{
    auto track = image.tracks.find(c * 2 + h);
    if (track == image.tracks.end())
        return false;
    std::vector<Sector>& records = track->second;
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&](const Sector& s) { return s.c == c && s.h == h && s.r == r; });
    if (it == records.end())
        return false;
    records.erase(it);
    return true;
}

} // namespace d88build
