#include "d88/d88file.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace d88 {

namespace {

constexpr int diskSizeOffset = 28;
constexpr int mediaTypeOffset = 27;
constexpr int trackTableOffset = 32;
constexpr int recordCountOffset = 4;
constexpr int dataSizeOffset = 14;

// No track holds more records than its 16-bit count can say. Records that disagree on the count
// could otherwise carry a walk through the whole file.
constexpr int32_t maxRecords = 65535;

// The one place where a file's unsigned 32-bit value becomes the signed value the reader holds;
// values of 2^31 and above come out negative and are then refused as offsets and sizes.
int32_t toInt32(uint32_t v)
{
    if (v <= uint32_t(INT32_MAX))
        return int32_t(v);
    return int32_t(v - 0x80000000u) - INT32_MAX - 1;
}

bool isDirectory(std::FILE* f)
{
    struct stat st;
    return fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

uint32_t readLE16(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

uint32_t readLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

D88File::~D88File()
{
    if (file)
        std::fclose(file);
}

bool D88File::seekTo(int64_t position)
{
    return position >= 0 && position <= LONG_MAX && std::fseek(file, long(position), SEEK_SET) == 0;
}

bool D88File::readFully(uint8_t* buffer, int32_t size)
{
    return std::fread(buffer, 1, size_t(size), file) == size_t(size);
}

void D88File::resetSelection()
{
    imageBase = -1;
    imageIndex = -1;
    mediaType = -1;
    imageSize = 0;
    name[0] = 0;
}

bool D88File::open(const char* path)
{
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    if (!path) {
        imageCount = 0;
        imageIndex = -1;
        mediaType = -1;
        return true;
    }

    std::FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    // stdio opens a directory for reading here; only its reads fail.
    if (isDirectory(f)) {
        std::fclose(f);
        errno = EISDIR;
        return false;
    }
    file = f;
    // A selection made on an earlier file must not be applied to this one.
    resetSelection();
    // Walks read through the reader's own window; a second buffer below it would only copy.
    std::setvbuf(file, nullptr, _IONBF, 0);

    imageCount = 0;
    int64_t offset = 0;
    uint8_t header[imageHeaderSize];
    while (imageCount < maxImages) {
        if (!seekTo(offset) || !readFully(header, imageHeaderSize))
            break;
        imageOffsets[imageCount++] = int32_t(offset);
        // A disk size of 0 chains an image to itself; the image limit ends that chain.
        int64_t next = offset + int64_t(readLE32(header + diskSizeOffset));
        if (next > INT32_MAX)
            break; // the next image would start beyond the reader's range
        offset = next;
    }
    return true;
}

bool D88File::selectImage(int32_t index)
{
    if (!file)
        return false;
    resetSelection();
    if (index < 0 || index >= imageCount)
        return false;

    uint8_t header[imageHeaderSize];
    if (!seekTo(imageOffsets[index]) || !readFully(header, imageHeaderSize))
        return false; // the file changed since it was opened
    for (int k = 0; k < trackSlots; ++k)
        trackOffsets[k] = toInt32(readLE32(header + trackTableOffset + 4 * k));
    mediaType = header[mediaTypeOffset];
    imageSize = toInt32(readLE32(header + diskSizeOffset));
    // The name field has no terminator of its own: a name of 16 bytes fills it.
    size_t length = 0;
    while (length < size_t(nameSize) && header[length] != 0)
        ++length;
    std::memcpy(name, header, length);
    std::memset(name + length, 0, size_t(nameSize) - length);
    imageBase = imageOffsets[index];
    imageIndex = index;
    return true;
}

void D88File::setSectorRange(int32_t first, int32_t last)
{
    firstSector = first;
    lastSector = last;
}

int64_t D88File::trackStart(int32_t track)
{
    windowLength = 0; // every operation reads the file anew
    if (!file || track < 0 || track >= trackSlots)
        return -1;
    int32_t offset = trackOffsets[track];
    // An offset equal to the disk size is taken: the track is then whatever follows the image.
    if (offset <= 0 || offset > imageSize)
        return -1;
    return int64_t(imageBase) + offset;
}

int32_t D88File::readAt(int64_t position, uint8_t* buffer, int32_t size)
{
    if (position >= windowStart && position - windowStart <= int64_t(windowLength) - size) {
        std::memcpy(buffer, window + (position - windowStart), size_t(size));
        return size;
    }
    if (!seekTo(position))
        return 0;
    if (size > windowSize / 2) // large reads go straight to the caller
        return int32_t(std::fread(buffer, 1, size_t(size), file));
    windowStart = position;
    windowLength = int32_t(std::fread(window, 1, windowSize, file));
    int32_t got = size < windowLength ? size : windowLength;
    std::memcpy(buffer, window, size_t(got));
    return got;
}

bool D88File::nextRecord(int32_t position, int64_t& at, Record& record)
{
    uint8_t header[recordHeaderSize];
    if (position >= maxRecords || readAt(at, header, recordHeaderSize) != recordHeaderSize)
        return false;
    std::memcpy(record.id, header, 4);
    record.count = int32_t(readLE16(header + recordCountOffset));
    record.dataSize = int32_t(readLE16(header + dataSizeOffset));
    record.data = at + recordHeaderSize;
    at = record.data + record.dataSize;
    return true;
}

int32_t D88File::readSector(int32_t track, int32_t c, int32_t h, int32_t r, int32_t n,
                            uint8_t* buffer, int32_t capacity)
{
    int64_t at = trackStart(track);
    if (capacity < 0 || at < 0)
        return 0;
    Record record;
    for (int32_t position = 0; nextRecord(position, at, record); ++position) {
        // A count of 0 is no track at all: the search gives up rather than walk on.
        if (record.count == 0)
            return 0;
        if (record.id[0] == c && record.id[1] == h && record.id[2] == r && record.id[3] == n) {
            int32_t amount = record.dataSize < capacity ? record.dataSize : capacity;
            // What arrived, not what was asked: a file may end inside the data.
            return amount > 0 ? readAt(record.data, buffer, amount) : 0;
        }
        if (position == record.count - 1)
            return 0;
    }
    return 0;
}

int32_t D88File::readSectors(int32_t track, int32_t c, int32_t h, int32_t r, int32_t n,
                             uint8_t* buffer, int32_t length)
{
    if (n < 0 || n > 23 || length <= 0)
        return 0;
    const int32_t sectorSize = 128 << n;
    int32_t total = 0;
    while (total < length) {
        int32_t step = sectorSize < length - total ? sectorSize : length - total;
        if (readSector(track, c, h, r, n, buffer + total, step) < step)
            return total;
        total += step;
        // The read matched c, h and r against bytes, so none of them can overflow here.
        if (r == lastSector) {
            ++track;
            if (h == 0) {
                h = 1;
            } else {
                h = 0;
                ++c;
            }
            r = firstSector;
        } else {
            ++r;
        }
    }
    return total;
}

int32_t D88File::readSectorIds(int32_t track, uint8_t* buffer, int32_t capacity)
{
    int64_t at = trackStart(track);
    if (at < 0)
        return 0;
    // Unlike the search, the listing passes a record count of 0: it shows what is stored.
    int32_t result = 0;
    Record record;
    for (int32_t position = 0; capacity - result >= 4 && nextRecord(position, at, record);
         ++position) {
        std::memcpy(buffer + result, record.id, 4);
        result += 4;
        if (position == record.count - 1)
            break;
    }
    return result;
}

int32_t D88File::getTrackOffset(int32_t track) const
{
    return track >= 0 && track < trackSlots ? trackOffsets[track] : 0;
}

} // namespace d88
