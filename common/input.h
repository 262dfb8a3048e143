// The input of the commands: a D88 file opened by the reader, with the reasons it may fail in
// the words the commands use.
#ifndef D88_COMMON_INPUT_H
#define D88_COMMON_INPUT_H

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/output.h"
#include "d88/d88file.h"

namespace d88common {

struct Input {
    int64_t size = -1;       // -1 when it is not a regular file
    bool moreImages = false; // more images follow the ones the reader takes
    // What fstat gave for the file as given, the named file or standard input itself, and for the
    // file the reader holds open where that is another (a copy of standard input): for isInputOf.
    std::vector<struct stat> identities;
    // The bytes of a disk read out of an archive, which the reader then reads; none for a file.
    std::shared_ptr<const std::vector<uint8_t>> held;
    // What messages call it: the path as given, or ARCHIVE:MEMBER for a disk inside an archive.
    std::string name;
};

// Whether openInput takes disks inside archives: not for a disk that a command changes in place.
enum class Archives { read, refuse };

// Opens `path` with `disk`, standard input for "-": false with `reason` set when it cannot be
// opened or read by offset, a read fails, or it holds no image. Standard input is read from where
// it stands, as cat reads it: unless it is a file at its start, what it holds from there on (all
// of a pipe, the rest of a file a reader before has read into) is first copied into a temporary
// file, removed at once.
//
// A path ARCHIVE:MEMBER that names no file is the member MEMBER of the archive ARCHIVE (split at
// its last ':' whose left part is an archive), read into memory; an archive given whole is the one
// D88 file it holds, and refused when it holds none or several. Members read one after another in
// the order the archive stores them are read in one pass over it.
bool openInput(d88::D88File& disk, const char* path, Input& input, std::string& reason,
               Archives archives = Archives::read);

// The inputs a command of many files reads for `operands`: each as given, except that an archive
// stands for every D88 file inside (.d88, .d77, .d68, .88d), as ARCHIVE:MEMBER in the order
// stored, and a compressed file for the file inside. An archive that cannot be read through is
// said on standard error as `command` says a failure, once for each, and counted in `failures`;
// the members found before the damage are still given.
std::vector<std::string> expandInputs(const char* command, const std::vector<const char*>& operands,
                                      int& failures);

// As readWholeFile, where `path` may also be ARCHIVE:MEMBER or an archive of one file, as openInput
// takes them; `name` is what messages call it.
bool readInputFile(const char* path, std::vector<uint8_t>& bytes, struct stat& identity,
                   std::string& name, std::string& reason);
class FileBytes;
bool readInputFile(const char* path, FileBytes& bytes, struct stat& identity, std::string& name,
                   std::string& reason);

// Selects image `index`: false with `reason` set when the file has no such image.
bool selectInputImage(d88::D88File& disk, int index, const Input& input, std::string& reason);

// Reads all of `path`, standard input for "-", into `bytes`, with `identity` what fstat gave for
// the file: false with `reason` set when it cannot be opened or read.
bool readWholeFile(const char* path, std::vector<uint8_t>& bytes, struct stat& identity,
                   std::string& reason);

// Memory for a file's bytes held whole: in huge pages where the system gives them. Each fresh
// page of memory costs a fault on its first touch, and a disk's megabytes are hundreds of pages:
// most of what a command that holds a disk and its raw image spends past reading them.
class FileBytes {
public:
    FileBytes() = default;
    ~FileBytes() { release(); }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    // Makes room for `n` bytes, what they hold unset; what was held before is gone. False when
    // the memory cannot be had.
    bool resize(size_t n);
    uint8_t* data() { return bytes; }
    const uint8_t* data() const { return bytes; }
    size_t size() const { return held; }
    uint8_t operator[](size_t i) const { return bytes[i]; }

private:
    void release();

    uint8_t* bytes = nullptr;
    size_t held = 0;
    void* mapped = nullptr; // the mapping the bytes lie in, where they were mapped
    size_t mappedSize = 0;
};

// As readWholeFile, into memory of a FileBytes.
bool readWholeFile(const char* path, FileBytes& bytes, struct stat& identity, std::string& reason);

// The one test of a file being an input: whether `input`, what openInput (its identity) or
// readWholeFile gave for an input, is the file `other` (what stat or fstat gave) stands for: the
// same device and inode, whatever kind of file it is (a regular file, a device, a pipe).
bool isSameFile(const struct stat& input, const struct stat& other);

// The test for Output::open of a file being one of `inputs`, by isSameFile.
Output::IsInput isInputOf(std::vector<struct stat> inputs);

// The reason to give for a read of the file that failed, or false when none did.
bool readFailed(const d88::D88File& disk, std::string& reason);

} // namespace d88common

#endif
