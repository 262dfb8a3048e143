// Runs a built command as a user would, and gives the tests fresh directories to run it in.
#ifndef D88_TESTS_SUPPORT_RUN_H
#define D88_TESTS_SUPPORT_RUN_H

#include <map>
#include <string>
#include <vector>

#include "builder/image_builder.h"

namespace testsupport {

// A new empty directory, removed with all it holds when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // The names of the entries in the directory, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

struct Result {
    int status = -1; // the exit status, or -1 when the command did not exit by itself
    std::string out;
    std::string err;
    double cpuSeconds = 0; // user and system time of the command: other load does not change it
    long peakKiB = 0;      // the most memory the command held at once (its peak resident size)
};

// Runs argv[0] with the given arguments in directory `dir`, standard input empty. A
// `fileSizeLimit` of 0 or more caps the size of every file the command writes (RLIMIT_FSIZE), so
// that its writes fail part way.
// A `memoryLimit` of 0 or more caps the command's address space (RLIMIT_AS).
Result run(const std::vector<std::string>& argv, const std::string& dir, long fileSizeLimit = -1,
           long memoryLimit = -1);

// Runs argv[0] as `run` does, through sh under `ulimit -f BLOCKS` (blocks of 512 bytes in a POSIX
// sh), as a user limits the size of the files a command writes: SIGXFSZ is not ignored for it, so
// a write past the limit ends the command by that signal unless the command ignores it itself.
Result runUnderUlimit(const std::vector<std::string>& argv, const std::string& dir, int blocks);

// Runs argv[0] as `run` does, through sh with descriptor 3 open as `redirection` makes it
// ("3>/dev/full"): a test writes to a system device through a link of its own to /proc/self/fd/3,
// never through a link to the device itself, which a faulty build could rename a file over.
// `fileSizeLimit` as for `run`.
Result runWithDescriptor3(const std::vector<std::string>& argv, const std::string& dir,
                          const std::string& redirection, long fileSizeLimit = -1);

// Starts argv[0] with the given arguments in directory `dir`, standard input empty, standard
// output and standard error on the descriptors given; returns its process ID.
int start(const std::vector<std::string>& argv, const std::string& dir, int out, int err);
// Waits for the process `pid` to end; returns its wait status (as waitpid gives it).
int waitFor(int pid);

// How many times slower than usual the commands run in this build: the sanitizers slow
// everything down several times over. Time limits in tests are multiplied by it.
#if defined(__SANITIZE_ADDRESS__)
constexpr double slowdown = 5.0;
#else
constexpr double slowdown = 1.0;
#endif

std::string readFile(const std::string& path);
// Every file of directory `dir`, by name, with its bytes.
std::map<std::string, std::string> filesIn(const std::string& dir);
std::string asString(const d88build::Bytes& bytes);

} // namespace testsupport

#endif
