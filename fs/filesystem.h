// The files on a disk: one interface for every file system the tools know, above the disk's
// sectors (fs/disk.h).
//
// A file system is found by its own evidence (boot sector, BPB, ID sector, FAT and directory
// plausibility), each kind scoring how well the disk fits it. It lists directories, gives a file
// as the chain of sectors its allocation table names, and says what is broken; it never follows a
// damaged table blindly: every walk is bounded by the disk, and what it cannot follow is a
// finding, not a guess.
#ifndef D88_FS_FILESYSTEM_H
#define D88_FS_FILESYSTEM_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/disk.h"
#include "fs/names.h"

namespace d88fs {

// Something wrong with a file system: what it concerns ("FAT", "directory", a file's name) and
// what is wrong, in words for a line of its own.
struct Finding {
    std::string subject;
    std::string problem;
};

// A directory entry as its file system gives it.
struct Entry {
    std::string name;       // as shown and matched: UTF-8, bytes that cannot be shown escaped
    std::string stored;     // the name's bytes as stored, padding removed, the extension after "."
    std::string type;       // in the file system's own words: "ascii", "basic", "binary", ...
    std::string attributes; // single letters, in the order the file system lists them
    int64_t size = 0;       // in bytes, or in sectors where `sizeInSectors`
    bool sizeInSectors = false;
    int64_t load = -1, exec = -1; // addresses where the file system keeps them, -1 otherwise
    std::string date;             // "YYYY-MM-DD HH:MM" or with ":SS"; empty where none
    bool deleted = false;
    bool hidden = false;    // hidden or system: left out of a listing unless all are asked for
    bool directory = false; // a subdirectory, listed by its path
    bool label = false;     // a volume label
    int user = -1;          // the CP/M user number, -1 elsewhere
    int index = 0;          // the entry's place in its directory, from 0
    int64_t first = -1;     // the first cluster, block or sector the entry names, -1 for none
    // What the file system needs to find the file again: the entry's bytes as stored, and for a
    // file of several entries (CP/M extents) their places.
    std::vector<uint8_t> raw;
    std::vector<int> parts;
};

// A file as sectors: its bytes are the sectors' bytes in order, cut to `length`.
struct Chain {
    std::vector<SectorId> sectors;
    int64_t length = -1;    // the file's bytes; -1: all of the sectors'
    bool toEndMark = false; // the file ends at its first 0x1A, which it keeps
};

// What `put` is told of a file besides its name and bytes.
struct PutOptions {
    std::string type;             // one of the file system's type words; "": its default
    int64_t load = -1, exec = -1; // addresses, where the file system keeps them; -1: its default
    int64_t time = -1;            // the file's time (seconds since 1970, UTC), -1 for none
};

struct Space {
    int64_t freeBytes = 0;
    int64_t freeUnits = 0; // free clusters, blocks or groups
    int64_t unitBytes = 0; // the bytes of one
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The name `--fs` takes ("n88", "fat12", ...), and the kind in words with its geometry.
    virtual const char* name() const = 0;
    virtual std::string description() const = 0;
    // How well the disk fits, 0 (not at all) to 100, and the evidence in a few words.
    virtual int score() const = 0;
    virtual std::string evidence() const = 0;
    // The character set of names on the disk.
    virtual Charset charset() const = 0;

    // The entries of the directory at `path` ("" or "/" for the root, "DIR/SUB" below it), every
    // one of them, deleted and hidden included, in directory order. False with `problem` set
    // where there is no such directory.
    virtual bool list(const std::string& path, std::vector<Entry>& entries,
                      std::string& problem) const = 0;
    // The sectors of the file of `entry`, one that `list` gave; what cannot be followed is added
    // to `findings` and the chain ends there.
    virtual Chain chainOf(const Entry& entry, std::vector<Finding>& findings) const = 0;
    // Whether `asked`, a name as a user types it, names `entry` as the file system matches names
    // (case, padding).
    virtual bool matches(const Entry& entry, const std::string& asked) const;
    virtual Space space() const = 0;
    // What is wrong with the file system as a whole and with each entry's chain: tables, their
    // copies, directories, chains that loop, leave the disk, cross or run into free clusters.
    // The sectors a chain reads are not tried here (see checkAll).
    virtual void check(std::vector<Finding>& findings) const = 0;

    // Writing. Each writes sectors of `disk` (Disk::write) and nothing else: the tables, every
    // copy of them, and the directory, as the machine's own DOS writes them, every other byte
    // as it was. On false, with `problem` set, the disk may be partly written and is to be thrown
    // away. After any of them the object no longer describes the disk: it is opened again.
    //
    // Adds a file named `name` (as a user types it, in the file system's character set) to the
    // directory `dir` (as `list` takes it). A name the file system cannot hold (too long, a
    // character outside its set), a name that exists, a full disk or a full directory is refused.
    // `notes` gets what was taken by default ("binary, from its bytes").
    virtual bool put(Disk& disk, const std::string& dir, const std::string& name,
                     const std::vector<uint8_t>& bytes, const PutOptions& options,
                     std::vector<std::string>& notes, std::string& problem) const;
    // Deletes the file or empty directory of `entry`, one that `list` gave, as the machine does.
    virtual bool remove(Disk& disk, const Entry& entry, std::string& problem) const;
    // Names `entry` `name` in its directory.
    virtual bool rename(Disk& disk, const Entry& entry, const std::string& name,
                        std::string& problem) const;
    // Makes the directory `name` in `dir`, where the file system has directories.
    virtual bool makeDirectory(Disk& disk, const std::string& dir, const std::string& name,
                               std::string& problem) const;
};

// The geometry of a disk to format, as the writer lays it out: every track of `cylinders` and
// `heads` holds sectors 1 to `sectors` of size code `n`, in MFM, but for cylinder 0 head 0 in FM at
// size code `fmTrack0N` where that is 0 or more (as many sectors), every byte 0xE5 to begin with.
struct Shape {
    std::string name; // the format's name in d88pack's table
    int cylinders = 0, heads = 2, sectors = 0, n = 0;
    int fmTrack0N = -1;
};

// A file's bytes as read through its chain, and what could not be read.
struct FileData {
    std::vector<uint8_t> bytes;
    std::vector<Finding> findings; // the chain's and the sectors' problems
};

// "DIR/NAME", or NAME in the root.
std::string joined(const std::string& dir, const std::string& name);
// The parts of a path, without empty ones: "/A//B/" is A and B.
std::vector<std::string> partsOf(const std::string& path);
// Finds the live entry `path` names, by the file system's own matching, directory by directory;
// `dir` is set to its directory's path as the disk names it. False with `problem` set where no
// such entry is found ("not a file name" for a path of no parts).
bool findEntry(const FileSystem& fs, const std::string& path, Entry& found, std::string& dir,
               std::string& problem);

// Reads the file of `entry`: its chain's sectors by ID; a sector that is missing or short gives
// zeros in its place, and a finding naming its ID.
FileData readFile(const Disk& disk, const FileSystem& fs, const Entry& entry);

// Every finding of `fs`: its own check, and the sectors of every file (in every directory) that
// could not be read whole.
std::vector<Finding> checkAll(const Disk& disk, const FileSystem& fs);

// A kind of file system.
struct Kind {
    const char* name;
    const char* description;
    std::unique_ptr<FileSystem> (*open)(const Disk& disk);
    // Writes onto `blank`, a disk of `shape`, what the machine's format command writes: an
    // empty file system (its ID sector, system tracks, boot sector and BPB, tables, directory;
    // `label` as the volume's name where it has one). False with `problem` set where the file
    // system was not used on such disks, or the label cannot be held.
    bool (*format)(Disk& blank, const Shape& shape, const std::string& label, std::string& problem);
};

// Every kind, in the order `--help` lists them.
const std::vector<Kind>& kinds();
const Kind* kindNamed(const std::string& name);

// The lowest score a file system is taken at without being named.
constexpr int likelyScore = 50;

// Every kind's reading of the disk, best score first (by the order of `kinds` where equal).
std::vector<std::unique_ptr<FileSystem>> detect(const Disk& disk);

} // namespace d88fs

#endif
