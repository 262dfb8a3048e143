#include "common/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace d88common {

const char temporaryMark[] = "unfinished";

namespace {

std::string reason(int error)
{
    return std::strerror(error);
}

// The temporary names that exist, for the signal handler: fixed storage, since the handler may
// only read memory that nothing allocates or frees under it.
constexpr int pendingSlots = 8;
char pendingNames[pendingSlots][PATH_MAX];
volatile sig_atomic_t pendingInUse[pendingSlots];
const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void removePendingAndEnd(int signal)
{
    const int saved = errno;
    for (int i = 0; i < pendingSlots; ++i)
        if (pendingInUse[i])
            unlink(pendingNames[i]);
    // The signal then ends the process as it would have without us.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    errno = saved;
}

// Blocks the ending signals while the list of temporary names changes, so that the handler never
// sees a name half written, nor misses a file just made.
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : endingSignals)
            sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old;
};

void installHandlerOnce()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // A file-size limit (ulimit -f) would end the process by SIGXFSZ part way through a write,
    // its temporary file left behind and nothing said; ignored, the write fails with EFBIG, said
    // and cleaned up as any failed write is.
    std::signal(SIGXFSZ, SIG_IGN);
    for (int s : endingSignals) {
        struct sigaction old = {};
        // A signal the process was started to ignore stays ignored (nohup, a shell's "trap ''").
        if (sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction handler = {};
        handler.sa_handler = removePendingAndEnd;
        sigemptyset(&handler.sa_mask);
        for (int t : endingSignals)
            sigaddset(&handler.sa_mask, t);
        sigaction(s, &handler, nullptr);
    }
}

// Call with the signals held. Returns the slot, or -1 when the name cannot be kept.
int addPending(const std::string& name)
{
    if (name.size() >= size_t(PATH_MAX))
        return -1;
    for (int i = 0; i < pendingSlots; ++i)
        if (!pendingInUse[i]) {
            std::memcpy(pendingNames[i], name.c_str(), name.size() + 1);
            pendingInUse[i] = 1;
            return i;
        }
    return -1;
}

std::string directoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The descriptor that `name` in directory `dir` stands for when `dir` is the process's own
// /proc/PID/fd (or a thread's of it, /proc/PID/task/TID/fd), as /dev/stdout and /dev/fd lead to;
// -1 otherwise.
int ownDescriptor(const std::string& dir, const std::string& name)
{
    if (name.empty() || name.size() > 9 ||
        name.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    char* real = realpath(dir.c_str(), nullptr);
    if (!real)
        return -1;
    const std::string resolved = real;
    std::free(real);
    const std::string proc = "/proc/" + std::to_string(getpid());
    if (resolved.compare(0, proc.size(), proc) != 0 || resolved.size() < proc.size() + 3 ||
        resolved.compare(resolved.size() - 3, 3, "/fd") != 0)
        return -1;
    const std::string middle = resolved.substr(proc.size(), resolved.size() - 3 - proc.size());
    if (!middle.empty() && (middle.compare(0, 6, "/task/") != 0 || middle.size() == 6 ||
                            middle.find_first_not_of("0123456789", 6) != std::string::npos))
        return -1;
    return std::atoi(name.c_str());
}

// Where `path` leads through symbolic links: the name of the file to write (which may not exist
// yet), or in `stream` one of the process's own open files. False with `error` set when a link
// leads nowhere.
bool resolve(const std::string& path, std::string& target, int& stream, std::string& error)
{
    std::string at = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT && hops > 0) {
                error = "is a symbolic link to " + at + ", which does not exist";
                return false;
            }
            if (errno != ENOENT) {
                error = reason(errno);
                return false;
            }
            target = at; // a new file
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            target = at;
            return true;
        }
        if (hops == 40) { // as the kernel gives up
            error = reason(ELOOP);
            return false;
        }
        const std::string dir = directoryOf(at);
        stream = ownDescriptor(dir, baseOf(at));
        if (stream >= 0)
            return true;
        std::string link(size_t(PATH_MAX), '\0');
        const ssize_t length = readlink(at.c_str(), link.data(), link.size());
        if (length < 0 || size_t(length) >= link.size()) {
            error = reason(length < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        link.resize(size_t(length));
        at = link[0] == '/' || at.find('/') == std::string::npos ? link : dir + "/" + link;
    }
}

// The mode a new file gets from open(2) with 0666: what the user's umask allows.
mode_t newFileMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// NAME.unfinished-XXXXXX beside `target`, its NAME cut so that the whole stays a file name.
std::string temporaryPattern(const std::string& target)
{
    const std::string dir = directoryOf(target);
    std::string base = baseOf(target);
    const std::string suffix = std::string(".") + temporaryMark + "-XXXXXX";
    constexpr size_t longestName = 255;
    if (base.size() > longestName - suffix.size())
        base.resize(longestName - suffix.size());
    return (target.find('/') == std::string::npos ? "" : dir + "/") + base + suffix;
}

} // namespace

Output::~Output()
{
    abandon();
}

bool Output::open(const char* path, const IsInput& isInput, std::string& error)
{
    abandon();
    installHandlerOnce();
    if (!path) {
        shown = "standard output";
        if (isatty(STDOUT_FILENO)) {
            error = "is a terminal; give -o FILE or redirect it";
            return false;
        }
        return openStream(STDOUT_FILENO, isInput, error);
    }
    shown = path;
    std::string target;
    int stream = -1;
    if (!resolve(path, target, stream, error))
        return false;
    return stream >= 0 ? openStream(stream, isInput, error) : openFile(target, isInput, error);
}

bool Output::openStream(int stream, const IsInput& isInput, std::string& error)
{
    struct stat st;
    const int flags = fcntl(stream, F_GETFL);
    if (flags < 0 || fstat(stream, &st) != 0) {
        error = reason(errno);
        return false;
    }
    if (isInput(st)) {
        error = "is the input file";
        return false;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        error = reason(EBADF);
        return false;
    }
    if (isatty(stream)) {
        error = "is a terminal";
        return false;
    }
    fd = stream;
    ownsFd = false;
    return true;
}

bool Output::openFile(const std::string& target, const IsInput& isInput, std::string& error)
{
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        error = reason(errno);
        return false;
    }
    if (exists) {
        if (isInput(st)) {
            error = "is the input file";
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            error = reason(EISDIR);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe is written as it is: renaming over it would replace it.
            fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0) {
                error = reason(errno);
                return false;
            }
            ownsFd = true;
            if (isatty(fd)) {
                error = "is a terminal";
                abandon();
                return false;
            }
            return true;
        }
        // As cp, a file the user may not write is not replaced, though its directory allows it.
        if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
            error = reason(errno);
            return false;
        }
    }
    std::string pattern = temporaryPattern(target);
    {
        SignalsHeld held;
        fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            error = reason(errno);
            return false;
        }
        ownsFd = true;
        tempPath = pattern;
        pendingSlot = addPending(tempPath);
    }
    if (pendingSlot < 0) {
        error = reason(ENAMETOOLONG);
        abandon();
        return false;
    }
    finalPath = target;
    if (exists) {
        // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
        if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, uid_t(-1), st.st_gid) != 0) {
            // Kept as the process may: the owner and group are then the user's own.
        }
    }
    if (fchmod(fd, exists ? st.st_mode & 07777 : newFileMode()) != 0) {
        error = reason(errno);
        abandon();
        return false;
    }
    return true;
}

namespace {
constexpr size_t gatherSize = size_t(1) << 16;
}

bool Output::write(const void* data, size_t size, std::string& error)
{
    if (gathered.size() + size > gatherSize && !flush(error))
        return false;
    if (size >= gatherSize)
        return writeOut(data, size, error);
    const auto* p = static_cast<const uint8_t*>(data);
    gathered.insert(gathered.end(), p, p + size);
    return true;
}

bool Output::flush(std::string& error)
{
    const bool ok = writeOut(gathered.data(), gathered.size(), error);
    gathered.clear();
    return ok;
}

bool Output::writeOut(const void* data, size_t size, std::string& error)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = reason(n < 0 ? errno : EIO);
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool Output::commit(std::string& error)
{
    if (fd < 0) {
        error = reason(EBADF);
        return false;
    }
    if (!flush(error)) {
        abandon();
        return false;
    }
    if (ownsFd) {
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) {
            error = reason(errno);
            abandon();
            return false;
        }
    } else {
        fd = -1;
    }
    if (!tempPath.empty()) {
        SignalsHeld held;
        if (std::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
            error = reason(errno);
            abandon();
            return false;
        }
        tempPath.clear();
        if (pendingSlot >= 0)
            pendingInUse[pendingSlot] = 0;
        pendingSlot = -1;
    }
    return true;
}

void Output::abandon()
{
    gathered.clear();
    if (fd >= 0 && ownsFd)
        ::close(fd);
    fd = -1;
    if (!tempPath.empty()) {
        SignalsHeld held;
        ::unlink(tempPath.c_str());
        tempPath.clear();
        if (pendingSlot >= 0)
            pendingInUse[pendingSlot] = 0;
        pendingSlot = -1;
    }
    finalPath.clear();
}

bool makeDirectory(const std::string& dir, std::string& reason)
{
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        reason = std::strerror(ENOTDIR);
        return false;
    }
    if (errno == ENOENT && mkdir(dir.c_str(), 0777) == 0)
        return true;
    reason = std::strerror(errno);
    return false;
}

} // namespace d88common
