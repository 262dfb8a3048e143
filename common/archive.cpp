#include "common/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <locale.h>
#include <strings.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace d88common {

namespace {

// libarchive and the libraries it needs (ICU, among others) are loaded when a file is first taken
// to be an archive, not at every start: loading them takes three times as long as a command takes
// on a disk.
struct Library {
#define D88_ARCHIVE_FUNCTIONS(X)                                                                   \
    X(archive_read_new)                                                                            \
    X(archive_read_free)                                                                           \
    X(archive_read_support_filter_all)                                                             \
    X(archive_read_support_format_raw)                                                             \
    X(archive_read_support_format_zip)                                                             \
    X(archive_read_support_format_lha)                                                             \
    X(archive_read_support_format_7zip)                                                            \
    X(archive_read_support_format_rar)                                                             \
    X(archive_read_support_format_rar5)                                                            \
    X(archive_read_support_format_tar)                                                             \
    X(archive_read_set_format_option)                                                              \
    X(archive_read_open_filename)                                                                  \
    X(archive_read_next_header)                                                                    \
    X(archive_read_data)                                                                           \
    X(archive_filter_count)                                                                        \
    X(archive_filter_code)                                                                         \
    X(archive_error_string)                                                                        \
    X(archive_entry_filetype)                                                                      \
    X(archive_entry_pathname)                                                                      \
    X(archive_entry_pathname_utf8)                                                                 \
    X(archive_entry_size_is_set)                                                                   \
    X(archive_entry_size)
#define D88_ARCHIVE_POINTER(name) decltype(&::name) name = nullptr;
    D88_ARCHIVE_FUNCTIONS(D88_ARCHIVE_POINTER)
    std::string missing; // why it cannot be used, "" when it can
};

const Library& library()
{
    static const Library loaded = [] {
        Library l;
        void* handle = dlopen(D88_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            l.missing = "archives are read with libarchive (" D88_LIBARCHIVE_SONAME
                        "), which cannot be loaded";
            return l;
        }
#define D88_ARCHIVE_LOOKUP(name)                                                                   \
    l.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                            \
    if (!l.name)                                                                                   \
        l.missing = "libarchive (" D88_LIBARCHIVE_SONAME ") lacks " #name;
        D88_ARCHIVE_FUNCTIONS(D88_ARCHIVE_LOOKUP)
        return l;
    }();
    return loaded;
}

// libarchive converts names by the current locale's character set: inside its calls the
// process works in UTF-8, whatever the user's locale, so that every name comes out as UTF-8.
class Utf8Locale {
public:
    Utf8Locale()
    {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
        if (utf8)
            previous = uselocale(utf8);
    }
    ~Utf8Locale()
    {
        if (previous)
            uselocale(previous);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
    locale_t previous = locale_t(nullptr);
};

// The extensions of the compressions libarchive undoes, for the name of a compressed file's one
// member.
const char* const compressedExtensions[] = {".gz",  ".xz", ".bz2", ".zst", ".lz",  ".lzma",
                                            ".lz4", ".z",  ".tgz", ".txz", ".tbz2"};

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string withoutCompression(const std::string& name)
{
    for (const char* extension : compressedExtensions) {
        const size_t n = std::strlen(extension);
        if (name.size() > n && strcasecmp(name.c_str() + name.size() - n, extension) == 0)
            return name.substr(0, name.size() - n);
    }
    return name;
}

std::string errorOf(struct archive* a)
{
    const char* text = library().archive_error_string(a);
    return text && *text ? text : "the archive is damaged";
}

// Whether `path` may be an archive: not when it begins with a header a D88 file is sure to have, so
// that a disk never waits for libarchive to load. What a damaged D88 header leaves in doubt
// libarchive decides.
bool mayBeArchive(const char* path, const struct stat& st)
{
    constexpr int headerSize = 688;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    uint8_t header[headerSize];
    ssize_t got = 0;
    while ((got = pread(fd, header, sizeof header, 0)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (got != headerSize)
        return true;
    auto le32 = [&](int at) {
        return uint32_t(header[at]) | uint32_t(header[at + 1]) << 8 |
               uint32_t(header[at + 2]) << 16 | uint32_t(header[at + 3]) << 24;
    };
    const uint8_t media = header[27], protect = header[26];
    const uint32_t diskSize = le32(28);
    if ((media & 0x0F) != 0 || media > 0x40 || (protect != 0 && protect != 0x10) ||
        diskSize < headerSize || int64_t(diskSize) > int64_t(st.st_size))
        return true;
    for (int at = 32; at < headerSize; at += 4) {
        const uint32_t offset = le32(at);
        // 672: where the tracks of a header of 160 entries begin.
        if (offset != 0 && (offset < 672 || offset >= diskSize))
            return true;
    }
    return false;
}

// Whether the gzip file `path`, each of its members, inflates whole with its CRC32 and size as its
// trailer gives them: libarchive's gzip reader does not look at the trailer, and a damaged disk
// would pass for a sound one. Bytes after the last member that begin no other are let be, as
// gzip lets them be. `reason` says what is wrong.
bool gzipIntact(const char* path, std::string& reason)
{
    static std::string known;
    static struct stat knownStat = {};
    static std::string knownReason;
    struct stat st;
    if (stat(path, &st) != 0)
        return true; // the reads that follow say why
    if (known == path && st.st_dev == knownStat.st_dev && st.st_ino == knownStat.st_ino &&
        st.st_size == knownStat.st_size && st.st_mtim.tv_sec == knownStat.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == knownStat.st_mtim.tv_nsec) {
        reason = knownReason;
        return reason.empty();
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    z_stream z = {};
    // 16 + MAX_WBITS: a gzip stream, its trailer checked.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        ::close(fd);
        reason = "its gzip data cannot be checked: out of memory";
        return false;
    }
    std::vector<uint8_t> in(size_t(1) << 16), out(size_t(1) << 16);
    bool inMember = true, ok = true;
    for (;;) {
        ssize_t got = 0;
        while ((got = read(fd, in.data(), in.size())) < 0 && errno == EINTR) {
        }
        if (got < 0) {
            reason = std::strerror(errno);
            ok = false;
            break;
        }
        if (got == 0) {
            if (inMember) {
                reason = "its gzip data ends before its last member does";
                ok = false;
            }
            break;
        }
        z.next_in = in.data();
        z.avail_in = uInt(got);
        while (z.avail_in > 0) {
            if (!inMember) {
                // Another member begins only where its signature does.
                if (z.next_in[0] != 0x1F || (z.avail_in > 1 && z.next_in[1] != 0x8B)) {
                    z.avail_in = 0;
                    break;
                }
                inflateReset(&z);
                inMember = true;
            }
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            const int r = inflate(&z, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                inMember = false;
            } else if (r != Z_OK && r != Z_BUF_ERROR) {
                reason = std::string("its gzip data is damaged: ") +
                         (z.msg ? z.msg : "it does not inflate");
                ok = false;
                break;
            }
        }
        if (!ok)
            break;
    }
    inflateEnd(&z);
    ::close(fd);
    known = path;
    knownStat = st;
    knownReason = reason;
    return ok;
}

} // namespace

namespace {
int64_t limitOfMembers = largestMember;
}

int64_t memberLimit()
{
    return limitOfMembers;
}

void setMemberLimit(int64_t limit)
{
    limitOfMembers = limit < largestMember ? limit : largestMember;
}

ArchiveReader::~ArchiveReader()
{
    close();
}

void ArchiveReader::close()
{
    if (handle)
        library().archive_read_free(handle);
    handle = nullptr;
    memberName.clear();
    members = 0;
    single = false;
}

bool ArchiveReader::start(const char* file, bool compressedFile, std::string& reason)
{
    handle = library().archive_read_new();
    if (!handle) {
        reason = std::strerror(ENOMEM);
        return false;
    }
    library().archive_read_support_filter_all(handle);
    if (compressedFile) {
        library().archive_read_support_format_raw(handle);
    } else {
        library().archive_read_support_format_zip(handle);
        library().archive_read_support_format_lha(handle);
        library().archive_read_support_format_7zip(handle);
        library().archive_read_support_format_rar(handle);
        library().archive_read_support_format_rar5(handle);
        library().archive_read_support_format_tar(handle);
        // Names that a ZIP or LZH archive does not mark as UTF-8 are those of the Japanese
        // systems these disks come from.
        library().archive_read_set_format_option(handle, "zip", "hdrcharset", "CP932");
        library().archive_read_set_format_option(handle, "lha", "hdrcharset", "CP932");
    }
    if (library().archive_read_open_filename(handle, file, 1 << 16) != ARCHIVE_OK) {
        reason = errorOf(handle);
        return false;
    }
    return true;
}

bool ArchiveReader::open(const char* file, std::string& reason)
{
    close();
    reason.clear();
    if (stat(file, &fileStat) != 0 || !S_ISREG(fileStat.st_mode) || !mayBeArchive(file, fileStat) ||
        !library().missing.empty())
        return false;
    path = file;
    Utf8Locale utf8;
    std::string ignored;
    if (start(file, false, ignored)) {
        struct archive_entry* entry = nullptr;
        const int r = library().archive_read_next_header(handle, &entry);
        if (r == ARCHIVE_OK || r == ARCHIVE_WARN) {
            if (!checkCompression(reason))
                return false;
            // Read again from the start, so that next() meets the first member as any other.
            library().archive_read_free(handle);
            handle = nullptr;
            return start(file, false, reason);
        }
    }
    // No archive; a compressed file is an archive of the one file inside.
    const bool compressed = handle && library().archive_filter_count(handle) > 1;
    close();
    if (!compressed)
        return false;
    single = true;
    singleName = withoutCompression(baseName(path));
    // A filter that takes the first bytes but reads no further is no compression of a file.
    std::string unread;
    if (!start(file, true, unread)) {
        close();
        return false;
    }
    return checkCompression(reason);
}

bool ArchiveReader::checkCompression(std::string& reason)
{
    // Of the compressions, gzip alone is read with its checksum unchecked.
    if (library().archive_filter_count(handle) == 2 &&
        library().archive_filter_code(handle, 0) == ARCHIVE_FILTER_GZIP &&
        !gzipIntact(path.c_str(), reason)) {
        close();
        return false;
    }
    return true;
}

bool ArchiveReader::next(std::string& reason)
{
    reason.clear();
    memberName.clear();
    if (!handle)
        return false;
    Utf8Locale utf8;
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int r = library().archive_read_next_header(handle, &entry);
        if (r == ARCHIVE_EOF)
            return false;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            reason = errorOf(handle);
            library().archive_read_free(handle);
            handle = nullptr;
            return false;
        }
        if (!single && library().archive_entry_filetype(entry) != AE_IFREG)
            continue;
        ++members;
        if (single) {
            memberName = singleName;
        } else {
            const char* utf8Name = library().archive_entry_pathname_utf8(entry);
            const char* stored = library().archive_entry_pathname(entry);
            memberName = utf8Name ? utf8Name : stored ? stored : "";
        }
        declaredSize = !single && library().archive_entry_size_is_set(entry)
                           ? int64_t(library().archive_entry_size(entry))
                           : -1;
        return true;
    }
}

bool ArchiveReader::read(std::vector<uint8_t>& bytes, std::string& reason, int64_t limit)
{
    bytes.clear();
    if (!handle) {
        reason = "the archive could not be read on";
        return false;
    }
    const std::string tooLargeReason =
        "larger than " + std::to_string(limit) + " bytes, more than is read of a disk";
    if (declaredSize > limit) {
        reason = tooLargeReason;
        return false;
    }
    // What the archive says is only a hint, and a bounded one.
    if (declaredSize > 0)
        bytes.reserve(size_t(std::min<int64_t>(declaredSize, int64_t(64) << 20)));
    Utf8Locale utf8;
    for (;;) {
        const size_t at = bytes.size();
        if (int64_t(at) > limit) {
            reason = tooLargeReason;
            bytes.clear();
            return false;
        }
        bytes.resize(at + (size_t(1) << 16));
        const la_ssize_t got =
            library().archive_read_data(handle, bytes.data() + at, size_t(1) << 16);
        if (got < 0) {
            reason = errorOf(handle);
            bytes.clear();
            return false;
        }
        bytes.resize(at + size_t(got));
        if (got == 0)
            return true;
    }
}

bool isDiskName(const std::string& name)
{
    static const char* const extensions[] = {".d88", ".d77", ".d68", ".88d"};
    for (const char* extension : extensions)
        if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, extension) == 0)
            return true;
    return false;
}

bool isArchive(const std::string& path)
{
    // The archive last found to be one: a command reads its members one after another, and each
    // is named by it.
    static std::string known;
    static struct stat knownStat = {};
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    if (path == known && st.st_dev == knownStat.st_dev && st.st_ino == knownStat.st_ino &&
        st.st_size == knownStat.st_size && st.st_mtim.tv_sec == knownStat.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == knownStat.st_mtim.tv_nsec)
        return true;
    ArchiveReader archive;
    std::string reason;
    if (!archive.open(path.c_str(), reason) && reason.empty())
        return false;
    known = path;
    knownStat = st;
    return true;
}

bool splitMemberPath(const std::string& path, std::string& archivePath, std::string& member)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return false;
    for (size_t colon = path.rfind(':'); colon != std::string::npos && colon > 0;
         colon = path.rfind(':', colon - 1)) {
        const std::string left = path.substr(0, colon);
        if (isArchive(left)) {
            archivePath = left;
            member = path.substr(colon + 1);
            return true;
        }
        if (colon == 0)
            break;
    }
    return false;
}

} // namespace d88common
