// What the fuzz harnesses share: a check that aborts, so that libFuzzer and the replay driver
// both report it, and a place for the input as a file, since the reader opens paths.
#ifndef D88_FUZZ_CHECK_H
#define D88_FUZZ_CHECK_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace fuzz {

// memcmp that takes empty ranges, whose pointers may be null.
inline bool sameBytes(const uint8_t* a, const uint8_t* b, size_t size)
{
    return size == 0 || std::memcmp(a, b, size) == 0;
}

// A fresh directory of this process's own, made once.
const std::string& scratchDir();

// Writes the `size` bytes at `data` to file `path`, whole.
void writeFile(const std::string& path, const uint8_t* data, size_t size);
// Writes the input to a file in the scratch directory and returns its path.
std::string writeInput(const uint8_t* data, size_t size);

// Runs a command's whole in process with its messages kept out of the fuzzer's log (kept where
// FUZZ_VERBOSE is set, to see what a failing input makes it say); returns its exit status.
int runQuietly(int (*command)(int, char**), std::vector<std::string> args);

// Runs a command as runQuietly does, and returns what it writes on standard output and on
// standard error in `out` and `err`.
int runCapturing(int (*command)(int, char**), std::vector<std::string> args, std::string& out,
                 std::string& err);

// The bytes of file `name`, and whether there is one.
std::vector<uint8_t> readBack(const std::string& name, bool& exists);

} // namespace fuzz

#endif
