#include "common/input.h"

#include "common/text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace d88common {

namespace {

// Whether the chain goes on past the images the reader takes: the next header after the last
// one lies whole in the file.
bool moreImagesFollow(d88::D88File& disk, int64_t fileSize)
{
    if (disk.getImageCount() < d88::maxImages || fileSize < 0 ||
        !disk.selectImage(d88::maxImages - 1))
        return false;
    const int64_t size = disk.getImageSize();
    const int64_t next = int64_t(disk.getImageOffset()) + size;
    return size > 0 && next <= INT32_MAX && next + d88::imageHeaderSize <= fileSize;
}

} // namespace

namespace {

// Reads `fd` to its end, handing each piece to `put`, which returns false (with `reason` set) to
// stop; false with `reason` set when a read fails.
template <typename Put> bool readChunks(int fd, std::string& reason, Put put)
{
    std::vector<uint8_t> buffer(size_t(1) << 16);
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            reason = std::strerror(errno);
            return false;
        }
        if (got == 0)
            return true;
        if (!put(buffer.data(), size_t(got)))
            return false;
    }
}

// Opens standard input with `disk`, read from where it stands, as cat reads it: itself when it is
// a file at its start (a file redirected in), otherwise a copy of what it holds from there on in a
// temporary file that is removed at once, so that nothing is left behind however the command
// ends. A pipe is copied so, and so is a file that a reader before this one has read into, since
// the reader reads by offsets from the start of its file. `identity` is set to what fstat gives
// for standard input itself.
bool openStandardInput(d88::D88File& disk, struct stat& identity, std::string& reason)
{
    struct stat& st = identity;
    if (fstat(STDIN_FILENO, &st) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (S_ISREG(st.st_mode) && lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
        const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0 || !disk.openDescriptor(fd)) {
            reason = std::strerror(errno);
            return false;
        }
        return true;
    }
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/d88-standard-input-XXXXXX";
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        reason = std::string(std::strerror(errno)) + " (making a copy of it in " +
                 pattern.substr(0, pattern.find_last_of('/')) + ")";
        return false;
    }
    unlink(pattern.c_str());
    const std::string where =
        " (making a copy of it in " + pattern.substr(0, pattern.find_last_of('/')) + ")";
    const bool copied = readChunks(STDIN_FILENO, reason, [&](const uint8_t* data, size_t size) {
        for (size_t done = 0; done < size;) {
            const ssize_t put = write(fd, data + done, size - done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                reason = std::string(std::strerror(put < 0 ? errno : EIO)) + where;
                return false;
            }
            done += size_t(put);
        }
        return true;
    });
    if (!copied) {
        close(fd);
        return false;
    }
    if (!disk.openDescriptor(fd)) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool readFailed(const d88::D88File& disk, std::string& reason)
{
    if (disk.getReadError() == 0)
        return false;
    reason = std::strerror(disk.getReadError());
    return true;
}

bool openInput(d88::D88File& disk, const char* path, Input& input, std::string& reason)
{
    const bool standardInput = std::strcmp(path, "-") == 0;
    struct stat given = {};
    if (standardInput ? !openStandardInput(disk, given, reason) : !disk.open(path)) {
        if (standardInput)
            return false;
        // The reader seeks to every image and track, which a pipe cannot do.
        reason = errno == ESPIPE ? "a pipe, socket or terminal cannot be read by offset; save it "
                                   "to a file first"
                                 : std::strerror(errno);
        return false;
    }
    input.identities = {disk.getFileStat()};
    if (standardInput && !isSameFile(given, disk.getFileStat()))
        input.identities.push_back(given);
    if (readFailed(disk, reason))
        return false;
    input.size = disk.getFileSize();
    if (disk.getImageCount() == 0) {
        reason = "no D88 image: the file is shorter than a 688-byte header";
        return false;
    }
    input.moreImages = moreImagesFollow(disk, input.size);
    return !readFailed(disk, reason);
}

bool selectInputImage(d88::D88File& disk, int index, const Input& input, std::string& reason)
{
    if (index >= 0 && index < disk.getImageCount()) {
        if (disk.selectImage(index))
            return true;
        if (!readFailed(disk, reason))
            reason = "the file changed while it was read";
        return false;
    }
    reason =
        "no image " + std::to_string(index) +
        (input.moreImages ? ": the reader takes the first 64 images of the file, and more follow"
                          : ": the file holds " + counted(disk.getImageCount(), "image"));
    return false;
}

namespace {

// Opens `path`, standard input for "-", for reading it whole, with `identity` what fstat gave:
// -1 with `reason` set when it cannot be opened, or is a directory.
int openWhole(const char* path, struct stat& identity, std::string& reason)
{
    const bool standardInput = std::strcmp(path, "-") == 0;
    const int fd = standardInput ? STDIN_FILENO : ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    const int fault = fstat(fd, &identity) != 0 ? errno : S_ISDIR(identity.st_mode) ? EISDIR : 0;
    if (fault == 0)
        return fd;
    reason = std::strerror(fault);
    if (!standardInput)
        close(fd);
    return -1;
}

void closeWhole(const char* path, int fd)
{
    if (std::strcmp(path, "-") != 0)
        close(fd);
}

} // namespace

bool readWholeFile(const char* path, std::vector<uint8_t>& bytes, struct stat& identity,
                   std::string& reason)
{
    const int fd = openWhole(path, identity, reason);
    if (fd < 0)
        return false;
    bytes.clear();
    if (S_ISREG(identity.st_mode) && identity.st_size > 0)
        bytes.reserve(size_t(identity.st_size));
    const bool ok = readChunks(fd, reason, [&bytes](const uint8_t* data, size_t size) {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    });
    closeWhole(path, fd);
    return ok;
}

void FileBytes::release()
{
    if (mapped)
        munmap(mapped, mappedSize);
    else
        delete[] bytes;
    bytes = nullptr;
    mapped = nullptr;
    held = mappedSize = 0;
}

bool FileBytes::resize(size_t n)
{
    release();
    // A mapping of its own, aligned to a huge page, for a megabyte and more; a few pages are not
    // worth one.
    constexpr size_t hugePage = size_t(2) << 20;
    if (n >= (size_t(1) << 20) && n <= SIZE_MAX - 2 * hugePage) {
        const size_t rounded = (n + hugePage - 1) & ~(hugePage - 1);
        void* m = mmap(nullptr, rounded + hugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) {
            const uintptr_t start =
                (reinterpret_cast<uintptr_t>(m) + hugePage - 1) & ~uintptr_t(hugePage - 1);
#ifdef MADV_HUGEPAGE
            madvise(reinterpret_cast<void*>(start), rounded, MADV_HUGEPAGE);
#endif
            mapped = m;
            mappedSize = rounded + hugePage;
            bytes = reinterpret_cast<uint8_t*>(start);
            held = n;
            return true;
        }
    }
    bytes = new (std::nothrow) uint8_t[n ? n : 1];
    held = bytes ? n : 0;
    return bytes != nullptr;
}

bool readWholeFile(const char* path, FileBytes& bytes, struct stat& identity, std::string& reason)
{
    // What is not a regular file of a known size is read as any other, then held.
    if (std::strcmp(path, "-") == 0 || (stat(path, &identity) == 0 && !S_ISREG(identity.st_mode))) {
        std::vector<uint8_t> read;
        if (!readWholeFile(path, read, identity, reason))
            return false;
        if (!bytes.resize(read.size())) {
            reason = std::strerror(ENOMEM);
            return false;
        }
        if (!read.empty())
            std::memcpy(bytes.data(), read.data(), read.size());
        return true;
    }
    const int fd = openWhole(path, identity, reason);
    if (fd < 0)
        return false;
    // Read straight into the memory held, then to the end, in case the file grew.
    bool ok = bytes.resize(size_t(std::max<off_t>(identity.st_size, 0)));
    if (!ok)
        reason = std::strerror(ENOMEM);
    size_t got = 0;
    while (ok && got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            got += size_t(n);
        }
    }
    uint8_t more;
    ssize_t beyond = 0;
    while (ok && (beyond = read(fd, &more, 1)) < 0 && errno == EINTR) {
    }
    if (ok && (got != bytes.size() || beyond != 0)) {
        reason = "the file changed while it was read";
        ok = false;
    }
    closeWhole(path, fd);
    return ok;
}

bool isSameFile(const struct stat& input, const struct stat& other)
{
    return input.st_dev == other.st_dev && input.st_ino == other.st_ino;
}

Output::IsInput isInputOf(std::vector<struct stat> inputs)
{
    return [inputs = std::move(inputs)](const struct stat& st) {
        for (const struct stat& input : inputs)
            if (isSameFile(input, st))
                return true;
        return false;
    };
}

} // namespace d88common
