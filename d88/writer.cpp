#include "d88/writer.h"

#include <cstring>

namespace d88 {

namespace {

constexpr size_t maxDataSize = 65535;
// The reader holds offsets as signed 32-bit values: no image may end past that.
constexpr size_t maxFileSize = 0x7FFFFFFF;

static_assert(nameOffset + nameFieldSize + 9 == writeProtectOffset, "reserved bytes 17 to 25");
static_assert(statusOffset + 1 + 5 == dataSizeOffset, "record bytes 9 to 13 are reserved");

void putRecord(const RecordOut& record, uint8_t* at)
{
    std::memset(at, 0, recordHeaderSize);
    at[recordCOffset] = record.c;
    at[recordHOffset] = record.h;
    at[recordROffset] = record.r;
    at[recordNOffset] = record.n;
    writeLE16(at + recordCountOffset, record.count);
    at[densityOffset] = record.density;
    at[deletedMarkOffset] = record.deletedMark;
    at[statusOffset] = record.status;
    std::memcpy(at + statusOffset + 1, record.reserved, sizeof record.reserved);
    writeLE16(at + dataSizeOffset, uint32_t(record.dataSize));
    if (record.dataSize > 0)
        std::memcpy(at + recordHeaderSize, record.data, record.dataSize);
}

// The bytes `image` takes in a file: its header and every record with its data.
size_t imageBytes(const ImageOut& image)
{
    size_t size = imageHeaderSize;
    for (const TrackOut& track : image.tracks)
        for (const RecordOut& record : track.records)
            size += recordHeaderSize + record.dataSize;
    return size;
}

} // namespace

bool appendImage(const ImageOut& image, std::vector<uint8_t>& file)
{
    bool used[trackSlots] = {};
    for (const TrackOut& track : image.tracks) {
        if (track.slot < 0 || track.slot >= trackSlots || used[track.slot])
            return false;
        used[track.slot] = true;
        for (const RecordOut& record : track.records)
            if (record.dataSize > maxDataSize || (record.dataSize > 0 && !record.data))
                return false;
    }
    const size_t size = imageBytes(image);
    if (file.size() > maxFileSize || size > maxFileSize - file.size())
        return false;

    const size_t base = file.size();
    file.resize(base + size);
    uint8_t* header = file.data() + base;
    std::memset(header, 0, imageHeaderSize);
    std::memcpy(header + nameOffset, image.nameField, sizeof image.nameField);
    std::memcpy(header + nameOffset + nameFieldSize, image.reserved, sizeof image.reserved);
    header[writeProtectOffset] = image.writeProtect;
    header[mediaTypeOffset] = image.mediaType;
    writeLE32(header + diskSizeOffset, uint32_t(size));
    size_t at = imageHeaderSize;
    for (const TrackOut& track : image.tracks) {
        // A track of no records is absent: an offset to nothing would be read as the bytes
        // that follow, the next image's header among them.
        if (!track.records.empty())
            writeLE32(header + trackTableOffset + 4 * track.slot, uint32_t(at));
        for (const RecordOut& record : track.records) {
            putRecord(record, file.data() + base + at);
            at += recordHeaderSize + record.dataSize;
        }
    }
    return true;
}

} // namespace d88
