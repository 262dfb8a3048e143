#include "fuzz/model.h"

#include <algorithm>
#include <unordered_set>

#include "d88/d88file.h"

namespace fuzz {

namespace {
constexpr int64_t headerSize = 688, recordSize = 16, maxImages = 64;
constexpr int64_t maxRecords = d88::maxRecords;
constexpr int64_t int32Max = 0x7FFFFFFF;
} // namespace

Model::Model(const uint8_t* d, size_t n) : data(d), size(int64_t(n))
{
    int64_t start = 0;
    while (int64_t(imageStarts.size()) < maxImages && start + headerSize <= size) {
        imageStarts.push_back(start);
        start += le32(start + 28);
        if (start > int32Max)
            break;
    }
}

uint32_t Model::le16(int64_t at) const
{
    return uint32_t(data[at]) + 256u * data[at + 1];
}

uint32_t Model::le32(int64_t at) const
{
    return le16(at) + 65536u * le16(at + 2);
}

std::string Model::name(int image) const
{
    const uint8_t* p = data + imageStarts[size_t(image)];
    return std::string(p, std::find(p, p + 16, 0));
}

int Model::mediaType(int image) const
{
    return data[imageStarts[size_t(image)] + 27];
}

int Model::writeProtect(int image) const
{
    return data[imageStarts[size_t(image)] + 26];
}

int64_t Model::diskSize(int image) const
{
    return le32(imageStarts[size_t(image)] + 28);
}

int64_t Model::trackOffset(int image, int slot) const
{
    return le32(imageStarts[size_t(image)] + 32 + 4 * slot);
}

int64_t Model::trackStart(int image, int slot) const
{
    if (slot < 0 || slot > 163)
        return -1;
    int64_t offset = trackOffset(image, slot), disk = diskSize(image);
    // Values of 2^31 and more stand for negative ones: such a track, or such a disk, has none.
    if (offset == 0 || offset > int32Max || disk > int32Max || offset > disk)
        return -1;
    return imageStarts[size_t(image)] + offset;
}

std::vector<uint8_t> Model::sector(int image, int slot, int c, int h, int r, int n,
                                   int capacity) const
{
    int64_t at = trackStart(image, slot);
    if (at < 0 || capacity < 0)
        return {};
    for (int64_t position = 0; position < maxRecords && at + recordSize <= size; ++position) {
        const uint8_t* header = data + at;
        int64_t count = le16(at + 4), length = le16(at + 14);
        if (count == 0)
            return {};
        if (header[0] == c && header[1] == h && header[2] == r && header[3] == n) {
            int64_t amount = std::min<int64_t>(length, capacity);
            amount = std::max<int64_t>(0, std::min(amount, size - (at + recordSize)));
            return std::vector<uint8_t>(header + recordSize, header + recordSize + amount);
        }
        at += recordSize + length;
        if (position == count - 1)
            return {};
    }
    return {};
}

std::vector<Found> Model::searchFrom(int64_t start) const
{
    std::vector<Found> out;
    std::unordered_set<uint32_t> seen;
    int64_t at = start;
    for (int64_t position = 0; position < maxRecords && at >= 0 && at + recordSize <= size;
         ++position) {
        const uint8_t* header = data + at;
        const int64_t count = le16(at + 4), length = le16(at + 14);
        if (count == 0)
            break;
        const uint32_t id = uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 |
                            uint32_t(header[2]) << 8 | header[3];
        if (seen.insert(id).second) {
            const int64_t held = std::max<int64_t>(0, std::min(length, size - (at + recordSize)));
            out.push_back({header[0], header[1], header[2], header[3], at,
                           std::vector<uint8_t>(header + recordSize, header + recordSize + held)});
        }
        at += recordSize + length;
        if (position == count - 1)
            break;
    }
    return out;
}

std::vector<uint8_t> Model::run(int image, int slot, int c, int h, int r, int n, int first,
                                int last, int length) const
{
    std::vector<uint8_t> out;
    if (n < 0 || n > 23)
        return out;
    const int64_t step = int64_t(128) << n;
    while (int64_t(out.size()) < length) {
        const int want = int(std::min<int64_t>(step, length - int64_t(out.size())));
        std::vector<uint8_t> bytes = sector(image, slot, c, h, r, n, want);
        if (int(bytes.size()) < want)
            break;
        out.insert(out.end(), bytes.begin(), bytes.end());
        if (r == last) {
            // Head 0 goes on to head 1; any other head, a foreign one too, to the next cylinder.
            ++slot;
            c += h == 0 ? 0 : 1;
            h = h == 0 ? 1 : 0;
            r = first;
        } else {
            ++r;
        }
    }
    return out;
}

std::vector<d88::Record> Model::records(int image, int slot, int capacity) const
{
    std::vector<d88::Record> out;
    int64_t at = trackStart(image, slot);
    if (at < 0)
        return out;
    for (int64_t position = 0;
         position < maxRecords && at + recordSize <= size && int64_t(out.size()) < capacity;
         ++position) {
        d88::Record record;
        record.c = data[at];
        record.h = data[at + 1];
        record.r = data[at + 2];
        record.n = data[at + 3];
        record.count = int32_t(le16(at + 4));
        record.density = data[at + 6];
        record.deletedMark = data[at + 7];
        record.status = data[at + 8];
        record.dataSize = int32_t(le16(at + 14));
        record.dataOffset = at + recordSize;
        out.push_back(record);
        at += recordSize + record.dataSize;
        if (position == record.count - 1)
            break;
    }
    return out;
}

std::vector<uint8_t> Model::ids(int image, int slot, int capacity) const
{
    std::vector<uint8_t> out;
    int64_t at = trackStart(image, slot);
    if (at < 0)
        return out;
    for (int64_t position = 0;
         position < maxRecords && at + recordSize <= size && int64_t(out.size()) + 4 <= capacity;
         ++position) {
        out.insert(out.end(), data + at, data + at + 4);
        int64_t count = le16(at + 4);
        at += recordSize + le16(at + 14);
        if (position == count - 1)
            break;
    }
    return out;
}

} // namespace fuzz
