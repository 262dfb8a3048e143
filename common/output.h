// Output files of the commands that take disks apart: written whole or not at all, never the
// input, and never binary data on a terminal.
//
// A regular file (or a new one) is written under a temporary name in its own directory and
// renamed into place only when complete, so a failure leaves an earlier file of that name as it
// was. Standard output, a device or a pipe is written as it is: there is nothing to rename.
#ifndef D88_COMMON_OUTPUT_H
#define D88_COMMON_OUTPUT_H

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace d88common {

class Output {
public:
    Output() = default;
    ~Output(); // a file not committed is removed
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Opens `path` for writing, or standard output when `path` is null. `input` is the file
    // being read, which the output may not be. False with `error` set on failure.
    bool open(const char* path, const struct stat& input, std::string& error);
    // Writes all of `data`; false with `error` set on failure.
    bool write(const void* data, size_t size, std::string& error);
    // Finishes the output: flushes, closes and, for a file, renames it into place.
    bool commit(std::string& error);
    // Gives up: removes what was written under the temporary name.
    void abandon();

    // The name to report the output by: the path, or "standard output".
    const std::string& name() const { return shown; }

private:
    int fd = -1;
    bool ownsFd = false;   // closed by us (not standard output)
    std::string finalPath; // where a committed file goes; empty: written in place
    std::string tempPath;  // the temporary name, while it exists
    std::string shown;
};

} // namespace d88common

#endif
