// Output files of the commands that write them: written whole or not at all, never the input,
// never binary data on a terminal, and never a link or a mode lost.
//
// A regular file (or a new one) is written under a temporary name beside it,
// NAME.unfinished-XXXXXX, and renamed onto it only when complete, so that a failure leaves an
// earlier file of that name as it was. The temporary file takes the mode, owner and group of the
// file it replaces (owner and group where the process may set them); other hard links to that
// file keep the old contents. A name that is a symbolic link stands for its target, which is
// written so, and the link stays; a link to a name that does not exist is refused. A link to one
// of the process's own open files (/dev/stdout, /proc/self/fd/N) is written through that open
// file, as standard output is; so is a device or a pipe, written in place since there is nothing
// to rename. A temporary file is removed when the process is ended by SIGINT, SIGTERM, SIGHUP or
// SIGPIPE. SIGXFSZ is ignored once an output is opened, so that a write past a file-size limit
// fails with EFBIG, and is said and cleaned up as any failed write, rather than ending the process.
#ifndef D88_COMMON_OUTPUT_H
#define D88_COMMON_OUTPUT_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace d88common {

class Output {
public:
    Output() = default;
    ~Output(); // a file not committed is removed
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Whether a file, by what stat or fstat gave for it, is one of the inputs (the commands
    // make it with d88common::isInputOf, common/input.h).
    using IsInput = std::function<bool(const struct stat&)>;
    // Opens `path` for writing, or standard output when `path` is null; the output may not be a
    // file that `isInput` tells is being read. False with `error` set on failure.
    bool open(const char* path, const IsInput& isInput, std::string& error);
    // Writes all of `data`, gathered with what follows into large writes; false with `error`
    // set on failure.
    bool write(const void* data, size_t size, std::string& error);
    // Finishes the output: writes what is gathered, closes and, for a file, renames it into
    // place.
    bool commit(std::string& error);
    // Gives up: removes what was written under the temporary name.
    void abandon();

    // The name to report the output by: the path, or "standard output".
    const std::string& name() const { return shown; }

private:
    bool openStream(int stream, const IsInput& isInput, std::string& error);
    bool openFile(const std::string& target, const IsInput& isInput, std::string& error);
    bool writeOut(const void* data, size_t size, std::string& error);
    bool flush(std::string& error);

    int fd = -1;
    bool ownsFd = false;   // closed by us (not an open file of the process's own)
    std::string finalPath; // where a committed file goes; empty: written in place
    std::string tempPath;  // the temporary name, while it exists
    int pendingSlot = -1;  // where the signal handler finds the temporary name
    std::string shown;
    std::vector<uint8_t> gathered; // written at commit, or when there is enough of it
};

// Makes sure the directory `dir` exists, making it (not its parents) where it does not: false
// with `reason` set when it cannot, or a file of another kind stands there.
bool makeDirectory(const std::string& dir, std::string& reason);

// The temporary names' mark, "unfinished": a file of that name left by a process that was
// killed outright is plainly a leftover.
extern const char temporaryMark[];

} // namespace d88common

#endif
