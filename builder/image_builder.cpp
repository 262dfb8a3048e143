#include "builder/image_builder.h"

#include <cstdio>
#include <cstdlib>

#include "d88/writer.h"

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

// A well-formed image is the library writer's; what a test sets by hand to break it is then
// written over it, at offsets of the builder's own.
Bytes Image::bytes() const
{
    d88::ImageOut out;
    for (size_t i = 0; i < name.size() && i < sizeof out.nameField; ++i)
        out.nameField[i] = uint8_t(name[i]);
    out.writeProtect = writeProtect;
    out.mediaType = mediaType;
    for (const auto& [slot, records] : tracks) {
        d88::TrackOut& track = out.tracks.emplace_back();
        track.slot = slot;
        for (const Sector& s : records) {
            d88::RecordOut& record = track.records.emplace_back();
            record.c = s.c;
            record.h = s.h;
            record.r = s.r;
            record.n = s.n;
            record.count = s.count ? *s.count : uint16_t(records.size());
            record.density = s.density;
            record.deletedMark = s.deletedMark;
            record.status = s.status;
            record.data = s.data.data();
            record.dataSize = s.data.size();
        }
    }
    Bytes file;
    if (!d88::appendImage(out, file)) {
        std::fprintf(stderr,
                     "d88build: the writer takes no such image (a slot twice or data too large)\n");
        std::abort();
    }
    size_t at = 688;
    for (const auto& [slot, records] : tracks) {
        if (records.empty()) // the writer leaves such a track absent; the builder points at it
            putLE32(file, 32 + 4 * size_t(slot), uint32_t(at));
        for (const Sector& s : records) {
            if (s.dataSize)
                putLE16(file, at + 14, *s.dataSize);
            at += 16 + s.data.size();
        }
    }
    for (const auto& [slot, offset] : trackOffsets)
        putLE32(file, 32 + 4 * size_t(slot), offset);
    if (diskSize)
        putLE32(file, 28, *diskSize);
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

} // namespace d88build
