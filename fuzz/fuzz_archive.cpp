// Reads disks inside archives as the commands do, on archives that libarchive writes here of
// members cut from the input, and on the input itself. The model is what was put in: an archive
// read whole gives every member named as a disk, each with its bytes (in the order stored, which
// for 7z puts empty files last, so compared by name); a
// damaged one gives no member whose bytes differ where the archive carries a checksum of them, and
// nothing larger than the limit. Nothing may crash or read out of bounds, whatever the bytes.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/archive.h"
#include "common/input.h"
#include "fuzz/check.h"

namespace {

constexpr int64_t limit = int64_t(8) << 20;

struct Member {
    std::string name;
    std::vector<uint8_t> bytes;
};

struct Kind {
    const char* file;
    int format, filter;
    bool checksummed; // a CRC that the reader checks covers each member's data
};

const Kind kinds[] = {
    {"a.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, true},
    {"a.7z", ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE, true},
    {"a.tar", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_NONE, false},
    {"a.tar.gz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP, true},
    {"a.tar.xz", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_XZ, true},
    {"m0.d88.gz", ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_GZIP, true},
};

bool write(const std::string& path, const Kind& kind, const std::vector<Member>& members)
{
    struct archive* a = archive_write_new();
    bool ok = archive_write_set_format(a, kind.format) == ARCHIVE_OK &&
              (kind.filter == ARCHIVE_FILTER_NONE ||
               archive_write_add_filter(a, kind.filter) == ARCHIVE_OK) &&
              archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
    for (const Member& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, la_int64_t(m.bytes.size()));
        ok = ok && archive_write_header(a, e) == ARCHIVE_OK &&
             (m.bytes.empty() ||
              archive_write_data(a, m.bytes.data(), m.bytes.size()) == la_ssize_t(m.bytes.size()));
        archive_entry_free(e);
    }
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

// Every disk that the commands find in `path`, by name, read as they read them.
std::vector<std::pair<std::string, std::vector<uint8_t>>> readAll(const std::string& path,
                                                                  int& failures)
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    failures = 0;
    for (const std::string& name : d88common::expandInputs("fuzz", {path.c_str()}, failures)) {
        std::vector<uint8_t> bytes;
        struct stat identity;
        std::string shown, reason;
        if (d88common::readInputFile(name.c_str(), bytes, identity, shown, reason)) {
            FUZZ_CHECK(int64_t(bytes.size()) <= limit);
            FUZZ_CHECK(shown == name);
            out.emplace_back(name, std::move(bytes));
        } else {
            FUZZ_CHECK(!reason.empty());
            ++failures;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    d88common::setMemberLimit(limit);
    // The input itself, as a file given to a command.
    {
        int failures = 0;
        readAll(fuzz::writeInput(data, size), failures);
    }
    if (size < 2)
        return 0;
    const Kind& kind = kinds[data[0] % (sizeof kinds / sizeof kinds[0])];
    const bool damage = data[1] & 0x80;
    const size_t damageAt = size_t(data[1] & 0x7F) * 37;
    // Members: each a length byte (times 64) and that many bytes of the input; odd ones are not
    // disks by their names. A compressed file has one member.
    std::vector<Member> members;
    for (size_t at = 2; at < size && members.size() < 4;) {
        const size_t n = std::min(size - at - 1, size_t(data[at]) * 64);
        Member m;
        const size_t i = members.size();
        m.name = kind.format == ARCHIVE_FORMAT_RAW ? "m0.d88"
                 : i % 2                           ? "m" + std::to_string(i) + ".txt"
                                                   : "dir/m" + std::to_string(i) + ".D88";
        m.bytes.assign(data + at + 1, data + at + 1 + n);
        members.push_back(std::move(m));
        at += 1 + n;
        if (kind.format == ARCHIVE_FORMAT_RAW)
            break;
    }
    if (members.empty())
        return 0;
    const std::string path = fuzz::scratchDir() + "/" + kind.file;
    FUZZ_CHECK(write(path, kind, members));
    bool exists = false;
    std::vector<uint8_t> archived = fuzz::readBack(path, exists);
    FUZZ_CHECK(exists);
    if (damage && !archived.empty()) {
        archived[damageAt % archived.size()] ^= 0x5A;
        fuzz::writeFile(path, archived.data(), archived.size());
    }

    int failures = 0;
    const auto found = readAll(path, failures);
    std::vector<const Member*> disks;
    for (const Member& m : members)
        if (d88common::isDiskName(m.name))
            disks.push_back(&m);
    // A compressed file of nothing is no file libarchive reads: it is refused, said.
    // A compressed file of nothing is none libarchive reads: it is read as the file it is, as is
    // what damage leaves of no archive.
    const bool ofNothing = kind.format == ARCHIVE_FORMAT_RAW && members[0].bytes.empty();
    if (found.size() == 1 && found[0].first == path) {
        FUZZ_CHECK(damage || ofNothing);
        FUZZ_CHECK(found[0].second == archived);
        return 0;
    }
    if (ofNothing) {
        FUZZ_CHECK(found.empty() || (damage && found.size() == 1 && found[0].second.empty()));
        return 0;
    }
    std::sort(disks.begin(), disks.end(),
              [](const Member* a, const Member* b) { return a->name < b->name; });
    std::vector<std::pair<std::string, std::vector<uint8_t>>> sorted = found;
    std::sort(sorted.begin(), sorted.end());
    if (!damage) {
        FUZZ_CHECK(failures == 0);
        FUZZ_CHECK(sorted.size() == disks.size());
        for (size_t i = 0; i < sorted.size(); ++i) {
            FUZZ_CHECK(sorted[i].first == path + ":" + disks[i]->name);
            FUZZ_CHECK(sorted[i].second == disks[i]->bytes);
        }
        return 0;
    }
    if (kind.checksummed)
        for (const auto& f : found)
            for (const Member* m : disks)
                if (f.first == path + ":" + m->name)
                    FUZZ_CHECK(f.second == m->bytes);
    return 0;
}
