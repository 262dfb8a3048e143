#include "common/input.h"

#include "common/archive.h"
#include "common/cli.h"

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

namespace {

// The archive whose members are being read: kept open between members, so that a command reading
// each member of it in turn reads the archive once.
struct OpenArchive {
    ArchiveReader reader;
    std::string path;
    bool dataRead = false; // the current member's data is read already
};

OpenArchive& openArchive()
{
    static OpenArchive held;
    return held;
}

bool sameArchive(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Moves the open archive to its member `member` and reads it: from where it stands, and then
// once more from its start. False with `reason` set when it holds no such member, or it cannot
// be read.
bool readMember(const std::string& archivePath, const std::string& member,
                std::vector<uint8_t>& bytes, struct stat& identity, std::string& reason)
{
    OpenArchive& a = openArchive();
    struct stat now;
    const bool reusable = a.path == archivePath && stat(archivePath.c_str(), &now) == 0 &&
                          sameArchive(now, a.reader.identity());
    for (int pass = reusable ? 0 : 1; pass < 2; ++pass) {
        if (pass == 1) {
            a.path.clear();
            if (!a.reader.open(archivePath.c_str(), reason)) {
                if (reason.empty())
                    reason = "not an archive";
                return false;
            }
            a.path = archivePath;
            a.dataRead = false;
            if (!a.reader.next(reason)) {
                a.path.clear();
                if (!reason.empty())
                    return false;
                break;
            }
        }
        for (;;) {
            if (a.reader.name() == member && !a.dataRead) {
                identity = a.reader.identity();
                a.dataRead = true;
                return a.reader.read(bytes, reason);
            }
            a.dataRead = false;
            if (!a.reader.next(reason)) {
                a.path.clear();
                if (!reason.empty())
                    return false;
                break;
            }
        }
    }
    reason = "no member " + member + " in the archive";
    return false;
}

// The disks of the archive `path`, in the order stored: its D88 files, or the one file of a
// compressed file. False with `reason` empty when it is no archive of disks; true with `reason` set
// when it is damaged, `members` then holding those found before (none where the archive cannot be
// opened at all, a compressed file that fails its checksum, say).
bool archiveDisks(const char* path, std::vector<std::string>& members, std::string& reason)
{
    ArchiveReader reader;
    if (!reader.open(path, reason))
        return !reason.empty();
    while (reader.next(reason))
        if (reader.isCompressedFile() || isDiskName(reader.name()))
            members.push_back(reader.name());
    // What breaks off before any disk is found is no archive of disks: a D88 file whose name
    // begins with an archive's signature is one such. It is read as the file it is, and the
    // reader's own test of its header says what it is.
    if (!reason.empty() && members.empty()) {
        reason.clear();
        return false;
    }
    return true;
}

// Opens the held bytes of a member.
bool openHeld(d88::D88File& disk, const std::string& name, std::vector<uint8_t>&& bytes,
              const struct stat& identity, Input& input, std::string& reason)
{
    auto held = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    if (!disk.openMemory(held->data(), int64_t(held->size()))) {
        reason = std::strerror(errno);
        return false;
    }
    input.held = std::move(held);
    input.name = name;
    input.identities = {identity};
    input.size = disk.getFileSize();
    return true;
}

// Finds the one disk that `path` stands for inside an archive: `archivePath` and `member` set,
// true. False with `reason` empty when `path` names no archive or member; with `reason` set when
// it names an archive that holds no disk, or several.
bool memberOf(const char* path, std::string& archivePath, std::string& member, std::string& reason)
{
    reason.clear();
    if (std::strcmp(path, "-") == 0)
        return false;
    if (splitMemberPath(path, archivePath, member))
        return true;
    std::vector<std::string> members;
    if (!archiveDisks(path, members, reason))
        return false;
    if (!reason.empty() && members.empty())
        return false;
    if (members.size() == 1) {
        archivePath = path;
        member = members[0];
        reason.clear();
        return true;
    }
    reason = members.empty() ? "an archive that holds no D88 file (.d88, .d77, .d68, .88d)"
                             : "an archive of " + counted(int(members.size()), "D88 file") +
                                   "; name one as " + std::string(path) + ":MEMBER";
    return false;
}

} // namespace

std::vector<std::string> expandInputs(const char* command, const std::vector<const char*>& operands,
                                      int& failures)
{
    std::vector<std::string> inputs;
    for (const char* operand : operands) {
        std::vector<std::string> members;
        std::string reason;
        if (std::strcmp(operand, "-") == 0 || !archiveDisks(operand, members, reason)) {
            inputs.push_back(operand);
            continue;
        }
        if (members.empty() && reason.empty())
            reason = "an archive that holds no D88 file (.d88, .d77, .d68, .88d)";
        for (const std::string& member : members)
            inputs.push_back(std::string(operand) + ":" + member);
        if (!reason.empty()) {
            say(command, operand, reason);
            ++failures;
        }
    }
    return inputs;
}

bool readInputFile(const char* path, std::vector<uint8_t>& bytes, struct stat& identity,
                   std::string& name, std::string& reason)
{
    std::string archivePath, member;
    name = path;
    if (memberOf(path, archivePath, member, reason)) {
        name = archivePath + ":" + member;
        return readMember(archivePath, member, bytes, identity, reason);
    }
    if (!reason.empty())
        return false;
    return readWholeFile(path, bytes, identity, reason);
}

namespace {

// Holds a copy of `read` in `bytes`: for what had to be read before its size was known.
bool copyInto(const std::vector<uint8_t>& read, FileBytes& bytes, std::string& reason)
{
    if (!bytes.resize(read.size())) {
        reason = std::strerror(ENOMEM);
        return false;
    }
    if (!read.empty())
        std::memcpy(bytes.data(), read.data(), read.size());
    return true;
}

} // namespace

bool readInputFile(const char* path, FileBytes& bytes, struct stat& identity, std::string& name,
                   std::string& reason)
{
    std::string archivePath, member;
    name = path;
    if (memberOf(path, archivePath, member, reason)) {
        name = archivePath + ":" + member;
        std::vector<uint8_t> read;
        if (!readMember(archivePath, member, read, identity, reason))
            return false;
        return copyInto(read, bytes, reason);
    }
    if (!reason.empty())
        return false;
    return readWholeFile(path, bytes, identity, reason);
}

bool openInput(d88::D88File& disk, const char* path, Input& input, std::string& reason,
               Archives archives)
{
    input.name = path;
    std::string archivePath, member;
    if (memberOf(path, archivePath, member, reason)) {
        if (archives == Archives::refuse) {
            reason = "a disk inside an archive cannot be changed in place; unpack it first";
            return false;
        }
        std::vector<uint8_t> bytes;
        struct stat identity;
        if (!readMember(archivePath, member, bytes, identity, reason) ||
            !openHeld(disk, archivePath + ":" + member, std::move(bytes), identity, input, reason))
            return false;
        if (disk.getImageCount() == 0) {
            reason = "no D88 image: the file is shorter than a 688-byte header";
            return false;
        }
        input.moreImages = moreImagesFollow(disk, input.size);
        return true;
    }
    if (!reason.empty()) {
        if (archives == Archives::refuse)
            reason = "an archive: a disk inside one cannot be changed in place; unpack it first";
        return false;
    }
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
        return copyInto(read, bytes, reason);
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
