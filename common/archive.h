// Disks inside archives (ZIP, LZH, 7z, RAR, tar) and compressed files (gzip, xz, bzip2, zstd, ...),
// read by libarchive: each member read whole into memory, never unpacked to disk.
#ifndef D88_COMMON_ARCHIVE_H
#define D88_COMMON_ARCHIVE_H

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

struct archive;

namespace d88common {

// The largest member read: the reader takes no image that begins 2 GiB or more into its file.
constexpr int64_t largestMember = (int64_t(1) << 31) - 1;

// The largest member ArchiveReader::read takes by default: largestMember unless set lower, for a
// harness that must stay within a fuzzer's memory.
int64_t memberLimit();
void setMemberLimit(int64_t limit);

// An archive read member by member, in the order it stores them.
class ArchiveReader {
public:
    ArchiveReader() = default;
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // Opens `path`: false with `reason` empty when it is no archive, with `reason` set when it
    // cannot be read. A compressed file that is no archive inside is an archive of one member,
    // named as the file is without its compression's extension.
    bool open(const char* path, std::string& reason);
    // Moves on to the next member that is a regular file: false at the end, with `reason` set
    // when the archive is damaged there and no member after it can be found.
    bool next(std::string& reason);
    // The current member's name, as UTF-8 (Shift-JIS names of ZIP and LZH archives converted).
    const std::string& name() const { return memberName; }
    // Reads the current member whole into `bytes`: false with `reason` set when it is damaged
    // (its data or its checksum) or larger than `limit` bytes.
    bool read(std::vector<uint8_t>& bytes, std::string& reason, int64_t limit = memberLimit());
    // What stat gave for the archive file.
    const struct stat& identity() const { return fileStat; }
    // Whether it is a compressed file, not an archive: its one member is the file inside.
    bool isCompressedFile() const { return single; }
    // How many members have been moved to.
    int position() const { return members; }
    void close();

private:
    bool start(const char* path, bool compressedFile, std::string& reason);
    // False, the reader closed and `reason` set, where the compression's own checksums fail.
    bool checkCompression(std::string& reason);

    struct archive* handle = nullptr;
    std::string path;
    std::string memberName;
    std::string singleName; // the member's name for a compressed file
    bool single = false;
    int64_t declaredSize = -1; // the size the current member's header gives, -1 for none
    struct stat fileStat = {};
    int members = 0;
};

// Whether `name` is a D88 file by its extension: .d88, .d77, .d68, .88d, in any case.
bool isDiskName(const std::string& name);

// Whether `path` names a file libarchive reads as an archive or a compressed file (a damaged one
// too).
bool isArchive(const std::string& path);

// Splits `path` into an archive and a member at its last ':' whose left part is an archive
// (that names a file libarchive reads as one), where `path` itself names no file. False when it
// names a file, or no such ':' is found.
bool splitMemberPath(const std::string& path, std::string& archivePath, std::string& member);

} // namespace d88common

#endif
