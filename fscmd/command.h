// The parts of d88fs: its options, the disk opened with its file system, and what its reading and
// its writing commands share.
#ifndef D88_FSCMD_COMMAND_H
#define D88_FSCMD_COMMAND_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/input.h"
#include "d88/d88file.h"
#include "fs/disk.h"
#include "fs/filesystem.h"

namespace d88fscmd {

extern const char command[];
constexpr int ok = 0, failed = 1, damaged = 3;

// Say "d88fs: WHAT: ..." on standard error; fail returns the failure status.
int fail(const std::string& what, const std::string& reason);
void note(const std::string& what, const std::string& message);

enum class Action { ls, get, cat, check, put, rm, mkdir, rename, format };

struct Options {
    Action action = Action::ls;
    const char* disk = nullptr;
    std::vector<std::string> names; // what follows DISK
    bool longForm = false, all = false, json = false, force = false;
    const char* output = nullptr;
    const char* directory = nullptr;
    int image = 0;
    std::string fsName;
    // Writing.
    bool overwrite = false;
    const char* as = nullptr;     // put: the name on the disk
    std::string type;             // put --type
    int64_t load = -1, exec = -1; // put --load, --exec
    const char* format = nullptr; // format --format
    const char* label = nullptr;  // format --name
};

// The disk opened: its reader, the file system read from it, and the name it is reported by.
struct Opened {
    d88::D88File file;
    d88common::Input input;
    d88common::FileBytes whole; // the file's bytes, where it was read whole
    std::unique_ptr<d88fs::Disk> disk;
    std::unique_ptr<d88fs::FileSystem> fs;
    std::string shown; // the disk as messages name it
};

// Opens the disk and finds its file system, reading the file whole where `readAll` (writable
// where `writable`); says why not and returns false where it cannot.
bool openDisk(const Options& o, bool readAll, Opened& d, bool writable = false);
using d88fs::findEntry;
using d88fs::joined;
using d88fs::partsOf;
// Says each finding on standard error; whether there was any.
bool sayFindings(const Opened& d, const std::vector<d88fs::Finding>& findings);
// Writes `bytes` to `path` (standard output where null) by the output rules; the status.
int writeOut(const Opened& d, const char* path, const std::vector<uint8_t>& bytes);

// The writing commands.
int put(const Options& o);
int remove(const Options& o);
int makeDirectory(const Options& o);
int rename(const Options& o);
int format(const Options& o);

} // namespace d88fscmd

#endif
