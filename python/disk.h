// What the Python module calls: a D88 file held in memory and the library's answers about it, in
// plain C++ types, with every failure an exception naming the file and the reason. The module
// only converts; this is what the fuzz harness runs on any bytes.
//
// The file's bytes are held here for as long as the disk lives: the reader, the file systems and
// the records all point into them. Once closed, every call raises Closed.
#ifndef D88_PYTHON_DISK_H
#define D88_PYTHON_DISK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "d88/d88file.h"
#include "fs/filesystem.h"

namespace d88py {

using Bytes = std::vector<uint8_t>;

// Bytes the disk holds, valid until its next call.
struct View {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// A file that cannot be read, an argument out of range, a file system that says no.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// No sector, image, file or directory of that name.
class NotFound : public Error {
public:
    using Error::Error;
};
// The disk was closed.
class Closed : public Error {
public:
    using Error::Error;
};

struct Image {
    int index = 0;
    int32_t offset = 0, diskSize = 0;
    std::string name;      // the header's bytes up to the first zero byte
    std::string nameField; // all 17 bytes as stored
    int media = 0, writeProtect = 0;
    std::vector<std::string> notD88; // why its header cannot be a D88 header; empty when it can
};

struct Track {
    int slot = 0;
    int32_t offset = 0;                // the track table entry
    std::vector<d88::Record> records;  // the track's own, in stored order
    std::vector<d88::Record> searched; // what a search examines, in the order it walks them
};

struct Layout {
    bool found = false;
    int first = 0, last = 0, n = 0, density = 0; // the shape most tracks have
    int agreeing = 0;
    std::vector<int> differing;
    bool cylinderPerSlot = false;
    int cylinders = 0, heads = 0;
};

struct Warning {
    int image = 0;
    std::string kind; // as d88info --json names it
    int slot = -1;    // -1 for the whole image
    std::string text, message;
    std::vector<std::string> reasons;
    std::vector<int> slots;
};

struct FileSystemInfo {
    std::string name, description, evidence;
    int score = 0;
    d88fs::Space space;
};

struct FileRead {
    Bytes bytes;
    std::vector<d88fs::Finding> findings; // what could not be read; zeros stand in for it
};

// A record to write, and an image of them (the writer's fields, the data held here).
struct NewSector {
    uint8_t c = 0, h = 0, r = 1, n = 1;
    uint8_t density = 0, deletedMark = 0, status = 0;
    int count = -1; // -1: the number of records on its track
    Bytes data;
};

struct NewImage {
    std::string name; // at most 16 bytes
    uint8_t media = 0;
    bool writeProtect = false;
    std::vector<std::pair<int, std::vector<NewSector>>> tracks; // slot and records, in order
};

// The D88 file of `images`, one after another.
Bytes pack(const std::vector<NewImage>& images);

class Disk {
public:
    // Reads the whole file at `path`.
    static std::unique_ptr<Disk> openFile(const std::string& path);
    // Takes `bytes` as the file, named `name` in messages.
    static std::unique_ptr<Disk> openBytes(Bytes bytes, const std::string& name);

    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    void close();
    bool closed() const { return isClosed; }
    const std::string& name() const { return shown; }
    // The file as it stands, with what put wrote.
    const Bytes& bytes() const;

    int imageCount() const;
    Image image(int index);
    std::vector<Track> tracks(int image);
    // The data of `record`, one of the file's: its bytes as stored, fewer where the file ends.
    Bytes data(const d88::Record& record) const;
    // The data of the sector of ID (c, h, r, n) as a search of slot `slot` finds it, whole as
    // its record holds it; NotFound where the search finds none.
    View readSector(int image, int slot, int c, int h, int r, int n);
    // `length` bytes read a sector at a time from sector (c, h, r, n) of slot `slot` on, moving
    // on through R `first` to `last`, then the next head and cylinder; fewer where a sector is
    // missing.
    Bytes readSectors(int image, int slot, int c, int h, int r, int n, int first, int last,
                      int64_t length);
    Layout layout(int image);
    // Every warning of d88info, of every image, in the order it tells them.
    std::vector<Warning> warnings();
    // The raw sector image of `image`, as d88raw writes it: sectors by the layout, `fill` where
    // one is not found. Where `notes` is given, what was not a clean copy, a line for each track
    // as d88raw says it ("C2 H0 (slot 4): R3 ... not a clean read").
    Bytes raw(int image, int fill, std::vector<std::string>* notes = nullptr);

    // The file system of `image`: named by `kind` ("n88", "fat12", ...), or found when "".
    FileSystemInfo fileSystem(int image, const std::string& kind);
    // The entries of the directory `path` ("" the root): deleted and hidden ones with `all`.
    std::vector<d88fs::Entry> list(int image, const std::string& kind, const std::string& path,
                                   bool all);
    FileRead readFile(int image, const std::string& kind, const std::string& path);
    // Adds the file `path` (in a directory where it names one), changing the held bytes; what
    // was taken by default is returned.
    std::vector<std::string> put(int image, const std::string& kind, const std::string& path,
                                 const Bytes& data, const d88fs::PutOptions& options);

private:
    Disk(Bytes bytes, const std::string& name);
    void check() const;
    // Selects `index`, raising where there is no such image.
    void select(int index);
    [[noreturn]] void fail(const std::string& reason) const;
    [[noreturn]] void notFound(const std::string& reason) const;

    struct Mounted {
        std::unique_ptr<d88fs::Disk> disk;
        std::unique_ptr<d88fs::FileSystem> fs;
    };
    Mounted mount(int image, const std::string& kind);
    // The entry `path` names, and the directory that holds it.
    d88fs::Entry find(const d88fs::FileSystem& fs, const std::string& path, std::string& dir) const;

    Bytes held;
    std::string shown;
    d88::D88File file;
    bool isClosed = false;
    Bytes scratch; // where a sector is read
};

} // namespace d88py

#endif
