/*
 * Runs commands in forked children and gathers what they leave: exit status, output, resource use
 * and files. `run` waits for its command, with output sent to files in a temporary directory that
 * are read back before it goes. The two shell wrappers only build an `sh` command line and pass it
 * to `run`. `start` returns at once, so the caller must later hand its process ID to `waitFor`,
 * which also reaps the child.
 */
#include "tests/support/run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "d88test.XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error code, a failed removal is not thrown out of the destructor, which would end
    // the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> filesIn(const std::string& dir)
{
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out[e.path().filename().string()] = readFile(e.path().string());
    return out;
}

std::string asString(const d88build::Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

namespace {

// In a child: becomes argv[0] with its arguments, or ends with 127.
[[noreturn]] void execute(const std::vector<std::string>& argv)
{
    // The pointers borrow from `argv`. execv searches no PATH, and a relative `argv[0]` is
    // resolved after the caller's chdir.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
}

} // namespace

Result run(const std::vector<std::string>& argv, const std::string& dir, long fileSizeLimit,
           long memoryLimit)
{
    // Files, unlike pipes, cannot fill up and block the command while the parent waits.
    TempDir capture;
    std::string outPath = capture / "out", errPath = capture / "err";
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        // The limit also covers the captured output. An ignored signal stays ignored across execv.
        if (fileSizeLimit >= 0) {
            struct rlimit limit = {rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
            signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(127);
        }
        if (memoryLimit >= 0) {
            struct rlimit limit = {rlim_t(memoryLimit), rlim_t(memoryLimit)};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(127);
        }
        execute(argv);
    }
    int wstatus = 0;
    struct rusage usage = {};
    while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    Result r;
    // For example, 1 s 250000 us user plus 0 s 500000 us system gives 1.75.
    r.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.peakKiB = usage.ru_maxrss;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

Result runUnderUlimit(const std::vector<std::string>& argv, const std::string& dir, int blocks)
{
    // The last "sh" becomes $0, so "$@" is exactly `argv`. The second exec replaces the shell, so
    // the status is the command's own.
    std::vector<std::string> shell{"/bin/sh", "-c",
                                   "ulimit -f " + std::to_string(blocks) + " && exec \"$@\"", "sh"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return run(shell, dir);
}

Result runWithDescriptor3(const std::vector<std::string>& argv, const std::string& dir,
                          const std::string& redirection, long fileSizeLimit)
{
    // An exec with only a redirection changes the shell itself, and the command inherits the
    // descriptor.
    std::vector<std::string> shell{"/bin/sh", "-c", "exec " + redirection + " && exec \"$@\"",
                                   "sh"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return run(shell, dir, fileSizeLimit);
}

int start(const std::vector<std::string>& argv, const std::string& dir, int out, int err)
{
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(dir.c_str()) != 0)
            _exit(127);
        execute(argv);
    }
    // The parent's `out` and `err` stay open; a pipe's reader sees the end only once those are
    // closed too.
    return pid;
}

int waitFor(int pid)
{
    int wstatus = 0;
    // A signal can interrupt the wait, which is then retried.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return wstatus;
}

} // namespace testsupport
