#include "d88/d88file.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Offsets past 2 GiB need a 64-bit off_t on every host, 32-bit ones included.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64");

namespace d88 {

namespace {

// The one place where a file's unsigned 32-bit value becomes the signed value the reader holds;
// values of 2^31 and above come out negative and are then refused as offsets and sizes.
int32_t toInt32(uint32_t v)
{
    if (v <= uint32_t(INT32_MAX))
        return int32_t(v);
    return int32_t(v - 0x80000000u) - INT32_MAX - 1;
}

// Why the open file cannot serve as an image, or 0. stdio opens a directory for reading, and
// only its reads fail; a pipe, a socket or a terminal reads, but the reader seeks to every image
// and every track, and those cannot seek.
int unreadableByOffset(std::FILE* f, struct stat& st)
{
    if (fstat(fileno(f), &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(fileno(f)) ||
        lseek(fileno(f), 0, SEEK_CUR) < 0)
        return ESPIPE;
    return 0;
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

void writeLE16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void writeLE32(uint8_t* p, uint32_t v)
{
    writeLE16(p, v & 0xFFFF);
    writeLE16(p + 2, v >> 16);
}

D88File::~D88File()
{
    if (file)
        std::fclose(file);
}

// Each read names its absolute offset, as one system call: a seek and a read would be two, and
// a walk along a disk's tracks makes hundreds of reads.
void D88File::readFrom(const uint8_t* bytes, int64_t size)
{
    if (!bytes && memory) {
        bytes = memory;
        size = memorySize;
    }
    held = bytes;
    heldSize = bytes ? size : 0;
    forgetWindow();
}

size_t D88File::readFile(int64_t offset, uint8_t* buffer, size_t size)
{
    if (offset < 0)
        return 0;
    if (held) {
        if (offset >= heldSize)
            return 0;
        const size_t got = size_t(std::min<int64_t>(int64_t(size), heldSize - offset));
        std::memcpy(buffer, held + offset, got);
        return got;
    }
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fileno(file), buffer + got, size - got, off_t(offset) + off_t(got));
        if (n > 0) {
            got += size_t(n);
        } else if (n == 0) {
            break; // the end of the file
        } else if (errno != EINTR) {
            if (readError == 0)
                readError = errno;
            break;
        }
    }
    return got;
}

bool D88File::readWhole(int64_t offset, uint8_t* buffer, int32_t size)
{
    return readFile(offset, buffer, size_t(size)) == size_t(size);
}

void D88File::resetSelection()
{
    imageBase = -1;
    imageIndex = -1;
    mediaType = -1;
    imageSize = 0;
    name[0] = 0;
    std::memset(headerBytes, 0, sizeof headerBytes);
}

// Closing leaves the selected image's fields as they are; with no image selected, the accessors
// no longer show them.
void D88File::close()
{
    held = nullptr;
    heldSize = 0;
    memory = nullptr;
    memorySize = 0;
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    readError = 0;
    imageCount = 0;
    imageIndex = -1;
    mediaType = -1;
    fileSize = -1;
    std::memset(headerBytes, 0, sizeof headerBytes);
}

bool D88File::isOpenFile(const char* path) const
{
    struct stat theirs;
    return file && stat(path, &theirs) == 0 && isOpenFile(theirs);
}

bool D88File::isOpenFile(const struct stat& other) const
{
    return file && fileStat.st_dev == other.st_dev && fileStat.st_ino == other.st_ino;
}

bool D88File::open(const char* path)
{
    close();
    if (!path)
        return true;
    std::FILE* f = std::fopen(path, "rb");
    return f && adopt(f);
}

bool D88File::openMemory(const uint8_t* bytes, int64_t size)
{
    close();
    if (size < 0 || (!bytes && size > 0)) {
        errno = EINVAL;
        return false;
    }
    // An empty disk held nowhere still needs bytes to point at, so that an open reader always
    // has a source.
    static const uint8_t none = 0;
    memory = bytes ? bytes : &none;
    memorySize = size;
    held = memory;
    heldSize = size;
    fileStat = {};
    fileStat.st_mode = S_IFREG;
    fileStat.st_size = off_t(size);
    fileSize = size;
    resetSelection();
    countImages();
    return true;
}

bool D88File::openDescriptor(int fd)
{
    close();
    std::FILE* f = fdopen(fd, "rb");
    if (!f) {
        const int fault = errno;
        ::close(fd);
        errno = fault;
        return false;
    }
    return adopt(f);
}

bool D88File::adopt(std::FILE* f)
{
    if (int fault = unreadableByOffset(f, fileStat)) {
        std::fclose(f);
        errno = fault;
        return false;
    }
    file = f;
    fileSize = S_ISREG(fileStat.st_mode) ? int64_t(fileStat.st_size) : -1;
    // A selection made on an earlier file must not be applied to this one.
    resetSelection();
    // The reader reads through its own window, by offset; a stream buffer would only copy.
    std::setvbuf(file, nullptr, _IONBF, 0);
    countImages();
    return true;
}

void D88File::countImages()
{
    int64_t offset = 0;
    uint8_t header[imageHeaderSize];
    while (imageCount < maxImages) {
        if (!readWhole(offset, header, imageHeaderSize))
            break;
        imageOffsets[imageCount++] = int32_t(offset);
        // A disk size of 0 chains an image to itself; the image limit ends that chain.
        int64_t next = offset + int64_t(readLE32(header + diskSizeOffset));
        if (next > INT32_MAX)
            break; // the next image would start beyond the reader's range
        offset = next;
    }
}

bool D88File::selectImage(int32_t index)
{
    if (!isOpen())
        return false;
    resetSelection();
    if (index < 0 || index >= imageCount)
        return false;
    return loadImage(imageOffsets[index], index);
}

bool D88File::selectImageAt(int32_t offset, int32_t size)
{
    if (!isOpen())
        return false;
    resetSelection();
    if (offset < 0)
        return false;
    int32_t index = maxImages;
    for (int32_t i = 0; i < imageCount; ++i)
        if (imageOffsets[i] == offset) {
            index = i;
            break;
        }
    if (!loadImage(offset, index))
        return false;
    if (size >= 0) {
        imageSize = size;
        setTrackEnds();
    }
    return true;
}

bool D88File::loadImage(int32_t offset, int32_t index)
{
    uint8_t header[imageHeaderSize];
    if (!readWhole(offset, header, imageHeaderSize))
        return false; // the file changed since it was opened, or no header lies there
    for (int k = 0; k < trackSlots; ++k)
        trackOffsets[k] = toInt32(readLE32(header + trackTableOffset + 4 * k));
    mediaType = header[mediaTypeOffset];
    writeProtect = header[writeProtectOffset];
    imageSize = toInt32(readLE32(header + diskSizeOffset));
    // The name field has no terminator of its own: a name of 16 bytes fills it.
    size_t length = 0;
    while (length < size_t(nameSize) && header[length] != 0)
        ++length;
    std::memcpy(name, header, length);
    std::memset(name + length, 0, size_t(nameSize) - length);
    std::memcpy(headerBytes, header, sizeof headerBytes);
    imageBase = offset;
    imageIndex = index;
    setTrackEnds();
    return true;
}

void D88File::setTrackEnds()
{
    // Where each track is likely to end: the next offset of the table, or the end of the image.
    // The present tracks mostly stand in ascending order already, which the sort is then spared.
    int32_t sorted[trackSlots];
    int32_t present = 0;
    for (int k = 0; k < trackSlots; ++k)
        if (trackOffsets[k] > 0 && trackOffsets[k] <= imageSize)
            sorted[present++] = trackOffsets[k];
    if (!std::is_sorted(sorted, sorted + present))
        std::sort(sorted, sorted + present);
    for (int k = 0; k < trackSlots; ++k) {
        const int32_t* next = std::upper_bound(sorted, sorted + present, trackOffsets[k]);
        trackEnds[k] = next < sorted + present ? *next : imageSize;
    }
}

void D88File::setSectorRange(int32_t first, int32_t last)
{
    firstSector = first;
    lastSector = last;
}

int64_t D88File::trackStart(int32_t track) const
{
    if (!isOpen() || track < 0 || track >= trackSlots)
        return -1;
    int32_t offset = trackOffsets[track];
    // An offset equal to the disk size is taken: the track is then whatever follows the image.
    if (offset <= 0 || offset > imageSize)
        return -1;
    return int64_t(imageBase) + offset;
}

void D88File::expectTrack(int32_t track)
{
    expectedEnd = track >= 0 && track < trackSlots ? int64_t(imageBase) + trackEnds[track] : 0;
}

int32_t D88File::readWindowed(int64_t offset, uint8_t* buffer, int32_t size)
{
    if (offset >= windowStart && offset - windowStart <= int64_t(windowLength) - size) {
        std::memcpy(buffer, window + (offset - windowStart), size_t(size));
        return size;
    }
    if (size > windowSize / 2) // large reads go straight to the caller
        return int32_t(readFile(offset, buffer, size_t(size)));
    // To the end of the track where that is known and near, and the header that stands there:
    // the listings look that one record past a track's bytes and stop. Past it, a whole window.
    int64_t fill = windowSize;
    if (expectedEnd - offset >= size && expectedEnd - offset <= fill - recordHeaderSize)
        fill = expectedEnd - offset + recordHeaderSize;
    windowStart = offset;
    windowLength = int32_t(readFile(offset, window, size_t(fill)));
    int32_t got = size < windowLength ? size : windowLength;
    std::memcpy(buffer, window, size_t(got));
    return got;
}

bool D88File::nextRecord(int32_t index, int64_t& at, Record& record)
{
    uint8_t header[recordHeaderSize];
    if (index >= maxRecords || readWindowed(at, header, recordHeaderSize) != recordHeaderSize)
        return false;
    record.c = header[recordCOffset];
    record.h = header[recordHOffset];
    record.r = header[recordROffset];
    record.n = header[recordNOffset];
    record.count = int32_t(readLE16(header + recordCountOffset));
    record.density = header[densityOffset];
    record.deletedMark = header[deletedMarkOffset];
    record.status = header[statusOffset];
    record.dataSize = int32_t(readLE16(header + dataSizeOffset));
    record.dataOffset = at + recordHeaderSize;
    at = record.dataOffset + record.dataSize;
    return true;
}

int32_t D88File::readSector(int32_t track, int32_t c, int32_t h, int32_t r, int32_t n,
                            uint8_t* buffer, int32_t capacity)
{
    int32_t size = 0;
    readTrack(track, c, h, r, r, n, buffer, capacity, &size);
    return size;
}

int32_t D88File::readTrack(int32_t track, int32_t c, int32_t h, int32_t first, int32_t last,
                           int32_t n, uint8_t* buffer, int32_t capacity, int32_t* sizes,
                           Record* used)
{
    if (first > last)
        return 0;
    for (int64_t i = 0; i <= int64_t(last) - first; ++i)
        sizes[i] = 0;
    forgetWindow();
    expectTrack(track);
    int64_t at = trackStart(track);
    if (capacity < 0 || at < 0)
        return 0;
    // One walk answers every search of the track: each would walk the same records from the
    // start and end where this one ends for it, at its first match.
    bool found[256] = {};
    int64_t left = int64_t(last) - first + 1;
    Record record;
    for (int32_t index = 0; left > 0 && nextRecord(index, at, record); ++index) {
        // A count of 0 is no track at all: the search gives up rather than walk on.
        if (record.count == 0)
            break;
        if (record.c == c && record.h == h && record.n == n && record.r >= first &&
            record.r <= last && !found[record.r]) {
            found[record.r] = true;
            --left;
            const size_t place = size_t(record.r - first);
            if (used)
                used[place] = record;
            const int32_t amount = record.dataSize < capacity ? record.dataSize : capacity;
            // What arrived, not what was asked: a file may end inside the data.
            if (amount > 0)
                sizes[place] =
                    readWindowed(record.dataOffset, buffer + place * size_t(capacity), amount);
        }
        if (index == record.count - 1)
            break;
    }
    return int32_t(int64_t(last) - first + 1 - left);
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
        nextSector(track, c, h, r);
    }
    return total;
}

template <typename Take> int32_t D88File::walkTrack(int32_t track, Take take)
{
    forgetWindow();
    expectTrack(track);
    int64_t at = trackStart(track);
    if (at < 0)
        return 0;
    // Unlike the search, the listings pass a record count of 0: they show what is stored.
    int32_t taken = 0;
    for (Record record; nextRecord(taken, at, record);) {
        const bool more = take(taken, record);
        ++taken;
        if (!more || taken == record.count)
            break;
    }
    return taken;
}

template <typename Take>
int32_t D88File::walkLaid(int64_t at, int64_t expected, Take take, bool& ended)
{
    forgetWindow();
    expectedEnd = expected;
    ended = false;
    if (!isOpen() || at < 0) {
        ended = true;
        return 0;
    }
    int32_t taken = 0;
    Record record;
    for (;;) {
        if (!nextRecord(taken, at, record)) {
            ended = taken < maxRecords;
            break;
        }
        const bool more = take(taken, record);
        ++taken;
        if (!more)
            break;
    }
    return taken;
}

int32_t D88File::readLaidRecords(int32_t track, Record* records, int32_t capacity, int64_t stopAt,
                                 bool* ended)
{
    const int64_t start = trackStart(track);
    return readLaidRecordsAt(start, records, capacity, stopAt, ended);
}

int32_t D88File::readLaidRecordsAt(int64_t start, Record* records, int32_t capacity, int64_t stopAt,
                                   bool* ended)
{
    bool walkEnded = false;
    int32_t got = 0;
    if (capacity > 0)
        got = walkLaid(
            start, stopAt,
            [&](int32_t index, const Record& record) {
                records[index] = record;
                return index + 1 < capacity && record.dataOffset - recordHeaderSize < stopAt;
            },
            walkEnded);
    if (ended)
        *ended = walkEnded;
    return got;
}

int32_t D88File::readSearchedRecords(int32_t track, Record* records, int32_t capacity)
{
    if (capacity <= 0)
        return 0;
    int32_t got = 0;
    walkTrack(track, [&](int32_t index, const Record& record) {
        // The search gives up at a count of 0 before it looks at the record.
        if (record.count == 0)
            return false;
        records[index] = record;
        got = index + 1;
        return got < capacity;
    });
    return got;
}

int32_t D88File::readBytes(int64_t offset, uint8_t* buffer, int32_t size)
{
    if (!isOpen() || size <= 0)
        return 0;
    return int32_t(readFile(offset, buffer, size_t(size)));
}

void D88File::nextSector(int32_t& track, int32_t& c, int32_t& h, int32_t& r) const
{
    // The numbers start as bytes and move on once a step, so none of them can overflow.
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

int32_t D88File::readSectorIds(int32_t track, uint8_t* buffer, int32_t capacity)
{
    const int32_t entries = capacity < 0 ? 0 : capacity / 4;
    if (entries == 0)
        return 0;
    return 4 * walkTrack(track, [&](int32_t index, const Record& record) {
               uint8_t* entry = buffer + 4 * index;
               entry[0] = record.c;
               entry[1] = record.h;
               entry[2] = record.r;
               entry[3] = record.n;
               return index + 1 < entries;
           });
}

int32_t D88File::readRecords(int32_t track, Record* records, int32_t capacity, int64_t stopAt)
{
    if (capacity <= 0)
        return 0;
    return walkTrack(track, [&](int32_t index, const Record& record) {
        records[index] = record;
        return index + 1 < capacity && record.dataOffset - recordHeaderSize < stopAt;
    });
}

int32_t D88File::getTrackOffset(int32_t track) const
{
    return imageIndex >= 0 && track >= 0 && track < trackSlots ? trackOffsets[track] : 0;
}

} // namespace d88
