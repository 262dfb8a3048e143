// A reader of D88 floppy-disk image files.
//
// A D88 file is a chain of images, each the dump of one disk. The first image begins at offset 0;
// every image begins with a 688-byte header whose disk size (bytes 28 to 31) counts from that
// header to the next image. There is no signature and no image count: the chain ends where a whole
// header can no longer be read, and at most 64 images are taken.
//
// Where each field of a header and of a record stands is in d88/format.h. A track is a run of
// records laid end to end, each a 16-byte header and then its data.
// Sectors are found by their ID, never by position: records stand in any order, and an ID's C and H
// need not match the slot that holds it (copy-protected disks rely on both).
//
// Integers are little-endian in the file and are held here as signed 32-bit values, so offsets
// and sizes stay below 2 GiB; the file itself is read with 64-bit offsets. The reader reports
// only through its results and its error state: a read that fails is told from the end of the
// file by `getReadError`.
#ifndef D88_D88FILE_H
#define D88_D88FILE_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "d88/format.h"

namespace d88 {

// A record of a track as stored: its sector ID, the fields of its header, and where its data lies.
struct Record {
    uint8_t c = 0, h = 0, r = 0, n = 0; // the sector's ID
    int32_t count = 0;                  // the track's record count as this record gives it
    uint8_t density = 0;                // 0x00 MFM, 0x40 FM, as the dump's writer set it
    uint8_t deletedMark = 0;            // 0x10 for a deleted-data mark
    uint8_t status = 0;                 // the controller status of the read that made the dump
    int32_t dataSize = 0;               // bytes of data after the header
    int64_t dataOffset = 0;             // file offset of the data
};

class D88File {
public:
    D88File() = default;
    ~D88File();
    D88File(const D88File&) = delete;
    D88File& operator=(const D88File&) = delete;

    // Opens the file and counts its images; with no path, closes. False when the file cannot be
    // opened or cannot be read by offset (a directory, a pipe, a socket, a terminal), with errno
    // telling why; the reader is then closed.
    bool open(const char* path);
    // Opens the file that descriptor `fd` is open on, as open does; the reader owns `fd` from
    // then on and closes it, also when this fails.
    bool openDescriptor(int fd);
    // Opens the `size` bytes at `bytes` as the file: a disk read into memory (from an archive,
    // say). The caller keeps the bytes until the reader is closed or opens another file. False,
    // with errno EINVAL, only for a size below 0 or bytes of no address.
    bool openMemory(const uint8_t* bytes, int64_t size);
    // Whether a file is open, on disk or in memory.
    bool isOpen() const { return file || memory; }
    // Loads the header of image `index`. On failure no image is selected and every read finds
    // nothing.
    bool selectImage(int32_t index);
    // Loads the header at file offset `offset` as the selected image, wherever the chain of disk
    // sizes goes, and with a disk size of `size` where that is 0 or more: for a tool that mends
    // them. Its index is its place in the chain where it has one, otherwise `maxImages`. False,
    // with no image selected, when no whole header lies there.
    bool selectImageAt(int32_t offset, int32_t size = -1);
    // The sector numbers that begin and end every track, for the runs of readSectors.
    void setSectorRange(int32_t first, int32_t last);

    // Reads the sector with ID (c, h, r, n) from track slot `track`: at most `capacity` bytes of
    // its data. Returns the bytes placed in `buffer`, 0 when the sector is not found.
    int32_t readSector(int32_t track, int32_t c, int32_t h, int32_t r, int32_t n, uint8_t* buffer,
                       int32_t capacity);
    // Reads the sectors of track slot `track` with IDs C `c`, H `h`, N `n` and R `first` to
    // `last`, each as readSector would find it, in one walk of the track: the data of R
    // `first` + i, at most `capacity` bytes, at `buffer` + i * `capacity`, and its size in
    // `sizes[i]` (0 when not found). Where `used` is given, `used[i]` is the record read for R
    // `first` + i (its fields are left as they were when not found). Returns the number of
    // sectors found.
    int32_t readTrack(int32_t track, int32_t c, int32_t h, int32_t first, int32_t last, int32_t n,
                      uint8_t* buffer, int32_t capacity, int32_t* sizes, Record* used = nullptr);
    // Reads `length` bytes in steps of one sector, moving the ID on after each step by the sector
    // range: past the last sector number to the first, the next head, and after head 1 the next
    // cylinder, with the track slot moving on by one each time. Returns the bytes of the steps that
    // were filled in full: `length`, or less where a sector is missing.
    int32_t readSectors(int32_t track, int32_t c, int32_t h, int32_t r, int32_t n, uint8_t* buffer,
                        int32_t length);
    // Moves a sector ID and its track slot on to the next sector of a run, as readSectors does.
    void nextSector(int32_t& track, int32_t& c, int32_t& h, int32_t& r) const;

    // Lists the IDs of the records of track slot `track` as they are stored: C, H, R and N, four
    // bytes a record, as many whole entries as `capacity` holds. Returns the bytes written.
    int32_t readSectorIds(int32_t track, uint8_t* buffer, int32_t capacity);
    // The records of track slot `track` as they are stored, by the same walk as readSectorIds: at
    // most `capacity` of them, and none after the first whose header begins at file offset
    // `stopAt` or later. Returns the number of records written.
    int32_t readRecords(int32_t track, Record* records, int32_t capacity,
                        int64_t stopAt = INT64_MAX);

    // The records laid end to end from track slot `track`'s offset, whatever their counts say:
    // at most `capacity` of them, and none after the first whose header begins at file offset
    // `stopAt` or later. What a track's records are is judged from these (d88/track.h). Returns
    // the number written; `ended` is set where the walk stopped because no further header could
    // be read whole.
    int32_t readLaidRecords(int32_t track, Record* records, int32_t capacity, int64_t stopAt,
                            bool* ended = nullptr);
    // As readLaidRecords, from file offset `start` of the open file, whatever the table says: for
    // a tool that looks where a lost table entry's track should begin.
    int32_t readLaidRecordsAt(int64_t start, Record* records, int32_t capacity, int64_t stopAt,
                              bool* ended = nullptr);
    // The records that a search of track slot `track` examines, in the order it walks them: the
    // first of each ID is what readSector finds. At most `capacity` of them; returns the number
    // written.
    int32_t readSearchedRecords(int32_t track, Record* records, int32_t capacity);

    // Serves every later read of the open file from `bytes`, the file's first `size` bytes as the
    // caller read them: for a command that reads the whole file anyway, which then reads it once.
    // The caller keeps the bytes until the reader is closed or this is called again with none.
    void readFrom(const uint8_t* bytes, int64_t size);

    // Reads `size` bytes of the file as they are stored, from file offset `offset`: for copying
    // an image whole. Returns the bytes placed in `buffer`, fewer where the file ends.
    int32_t readBytes(int64_t offset, uint8_t* buffer, int32_t size);

    int32_t getImageCount() const { return imageCount; }
    // The errno of the first read of the file that failed since `open` (EIO from a failing
    // medium, say), 0 when none did. Reads still return what arrived; a failed read looks like
    // the end of the file to them, and this tells the two apart.
    int getReadError() const { return readError; }
    // True when `path` names the open file itself, through links too.
    bool isOpenFile(const char* path) const;
    // True when `other` (what stat or fstat gave) is the open file itself: the same device and
    // inode as the file the reader holds open, whatever name it was opened by.
    bool isOpenFile(const struct stat& other) const;
    // What fstat gave for the open file when it was opened: for a test of a file being it.
    const struct stat& getFileStat() const { return fileStat; }
    // The size of the open file, -1 when it is not a regular file or none is open.
    int64_t getFileSize() const { return fileSize; }

    // The accessors of the selected image answer as for no selection when none is selected.
    // The selected image's index, -1 when none is selected.
    int32_t getImageIndex() const { return imageIndex; }
    // The selected image's name: the header's 16 bytes up to the first zero byte.
    const char* getName() const { return imageIndex < 0 ? "" : name; }
    // The selected image's name field as stored, its 16 bytes and the terminating byte;
    // all zero when none is selected.
    const uint8_t* getNameField() const { return headerBytes; }
    // The selected image's header as stored, all `imageHeaderSize` bytes; all zero when none is
    // selected. For what the reader does not read: the reserved bytes 17 to 25, and the tests of
    // whether a header can be a D88 header at all.
    const uint8_t* getHeaderBytes() const { return headerBytes; }
    // The selected image's media type byte, -1 when none is selected.
    int32_t getMediaType() const { return mediaType; }
    // The selected image's write-protect byte (header byte 26), -1 when none is selected.
    int32_t getWriteProtect() const { return imageIndex < 0 ? -1 : writeProtect; }
    // The selected image's file offset and disk size, as its header and the chain give them;
    // -1 and 0 when none is selected.
    int32_t getImageOffset() const { return imageIndex < 0 ? -1 : imageBase; }
    int32_t getImageSize() const { return imageIndex < 0 ? 0 : imageSize; }
    // The selected image's track table entry for `track` as stored (negative: 2^31 or more);
    // 0 for a slot outside the table, or when no image is selected.
    int32_t getTrackOffset(int32_t track) const;

private:
    // Reads the header at `offset` as the selected image, of index `index`.
    bool loadImage(int32_t offset, int32_t index);
    // Where each track of the selected image is likely to end, by its table and disk size.
    void setTrackEnds();
    // File offset of `track`'s first record; -1 when the track is absent or lies beyond the image.
    int64_t trackStart(int32_t track) const;
    // Reads the header of the record at file offset `at`, the `index`th of its walk, and moves
    // `at` past its data. False when the header cannot be read whole, or when the walk has passed
    // as many records as a track can hold.
    bool nextRecord(int32_t index, int64_t& at, Record& record);
    // Walks the records of `track` for the listings, calling `take` for each until it returns
    // false or the track ends; returns the records taken.
    template <typename Take> int32_t walkTrack(int32_t track, Take take);
    // Walks the records laid from file offset `at`, whatever their counts say, reading ahead as
    // far as `expected`; `ended` as for readLaidRecords.
    template <typename Take> int32_t walkLaid(int64_t at, int64_t expected, Take take, bool& ended);
    // Reads `size` bytes at file offset `offset` through the window; returns the bytes that
    // arrived.
    int32_t readWindowed(int64_t offset, uint8_t* buffer, int32_t size);
    // Reads `size` bytes at file offset `offset` from the file itself, or as many as it holds; a
    // failure, unlike the end of the file, is remembered.
    size_t readFile(int64_t offset, uint8_t* buffer, size_t size);
    // Whether all `size` bytes at `offset` could be read.
    bool readWhole(int64_t offset, uint8_t* buffer, int32_t size);
    // Every operation reads the file anew, so that none depends on what an earlier one read.
    void forgetWindow() { windowLength = 0; }
    // A walk of `track` fills its window up to where the track's bytes are likely to end, the
    // start of the next track of the image, so that it reads the track once and little more.
    void expectTrack(int32_t track);
    void resetSelection();
    void close();
    // Takes `f`, just opened, as the file, and counts its images.
    bool adopt(std::FILE* f);
    // Finds where each image of the chain begins.
    void countImages();

    std::FILE* file = nullptr;
    const uint8_t* held = nullptr; // the file's bytes as a caller holds them, or none
    int64_t heldSize = 0;
    const uint8_t* memory = nullptr; // the bytes of a file opened in memory, or none
    int64_t memorySize = 0;
    struct stat fileStat = {}; // the open file's own, from the open stream
    int64_t fileSize = -1;
    int readError = 0;
    int32_t imageIndex = -1; // the selected image, -1 when none is
    int32_t imageCount = 0;
    int32_t firstSector = 1;
    int32_t lastSector = 16;
    int32_t imageOffsets[maxImages] = {};
    int32_t imageSize = 0;
    int32_t imageBase = 0;
    int32_t trackOffsets[trackSlots] = {};
    int32_t mediaType = -1;
    int32_t writeProtect = 0;
    char name[nameSize + 1] = {};
    uint8_t headerBytes[imageHeaderSize] = {};

    // The bytes of the file around the records being walked, read a window at a time rather
    // than a system call for each record skipped. A track of 8 records of 1024 bytes fits in one.
    static constexpr int32_t windowSize = 16384;
    uint8_t window[windowSize] = {};
    int64_t windowStart = 0;
    int32_t windowLength = 0;
    int64_t expectedEnd = 0;            // file offset where the track being walked should end
    int32_t trackEnds[trackSlots] = {}; // the selected image's next track offset after each one
};

} // namespace d88

#endif
