#include "common/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace d88common {

namespace {

std::string reason(int error)
{
    return std::strerror(error);
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The mode a new file gets from open(2) with 0666: what the user's umask allows.
mode_t newFileMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

Output::~Output()
{
    abandon();
}

bool Output::open(const char* path, const struct stat& input, std::string& error)
{
    if (!path) {
        shown = "standard output";
        fd = STDOUT_FILENO;
        ownsFd = false;
        struct stat st;
        if (isatty(fd)) {
            error = "is a terminal; give -o FILE or redirect it";
            return false;
        }
        if (fstat(fd, &st) == 0 && sameFile(st, input)) {
            error = "is the input file";
            return false;
        }
        return true;
    }
    shown = path;
    struct stat st;
    if (stat(path, &st) == 0) {
        if (sameFile(st, input)) {
            error = "is the input file";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe is written as it is; a directory cannot be.
            if (S_ISDIR(st.st_mode)) {
                error = reason(EISDIR);
                return false;
            }
            fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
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
    } else if (errno != ENOENT) {
        error = reason(errno);
        return false;
    }
    // A regular file, or none yet: a temporary file beside it, renamed into place when whole.
    std::string pattern = std::string(path) + ".XXXXXX";
    fd = mkstemp(pattern.data());
    if (fd < 0) {
        error = reason(errno);
        return false;
    }
    ownsFd = true;
    tempPath = pattern;
    finalPath = path;
    if (fchmod(fd, newFileMode()) != 0) {
        error = reason(errno);
        abandon();
        return false;
    }
    return true;
}

bool Output::write(const void* data, size_t size, std::string& error)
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
        if (std::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
            error = reason(errno);
            abandon();
            return false;
        }
        tempPath.clear();
    }
    return true;
}

void Output::abandon()
{
    if (fd >= 0 && ownsFd)
        ::close(fd);
    fd = -1;
    if (!tempPath.empty()) {
        ::unlink(tempPath.c_str());
        tempPath.clear();
    }
}

} // namespace d88common
