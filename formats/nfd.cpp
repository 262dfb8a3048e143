// T98-Next's NFD images, r0 and r1, as this reader takes them.
//
// Both open with a signature ("T98FDDIMAGE.R0" or ".R1", zero-padded to 16 bytes), a comment of
// 256 bytes, the header size (LE32 at 0x110: where the sector data begins), write protect
// (0x114) and the head count (0x115). Each sector is described by 16 bytes: C, H, R, N, an MFM
// flag (1 MFM, 0 FM), a DDAM flag (1 deleted data), the PC-98 BIOS status of its read, the
// controller's ST0 to ST2, and more.
//
// r0 has a fixed table from 0x120 of 163 tracks of 26 such entries each, an entry of C 0xFF
// standing for no sector; the data of the present ones follow in table order from the header
// size, 128 << N bytes each.
//
// r1 has, from 0x120, a table of 164 LE32 offsets of track descriptions (0 for an absent track);
// each description is a 16-byte head (LE16 sector count, LE16 count of special reads) followed by
// its sector entries (byte 10 the count of further copies of the data of an unstable sector) and
// its special-read entries. The data follow from the header size, track by track, each sector's
// 128 << N bytes and then its further copies. The further copies are not kept in the model: the
// first stands, with a note. A file with special reads (raw commands the emulator replays) is
// refused, as this reader does not take their entries apart.
#include <algorithm>
#include <cstring>

#include "formats/formats.h"

namespace d88formats {

namespace {

constexpr char signatureR0[] = "T98FDDIMAGE.R0";
constexpr char signatureR1[] = "T98FDDIMAGE.R1";
constexpr size_t signatureSize = 14;
constexpr size_t commentOffset = 0x10, commentSize = 0x100;
constexpr size_t headerSizeOffset = 0x110, protectOffset = 0x114;
constexpr size_t tableOffset = 0x120;
constexpr size_t entrySize = 16;
constexpr int r0Tracks = 163, r0Sectors = 26;
constexpr int r1Tracks = 164;
constexpr size_t r1TrackHeadSize = 16;
// Entry fields.
constexpr size_t mfmOffset = 4, ddamOffset = 5, statusFieldOffset = 6, retryOffset = 10,
                 pdaOffset = 11;
constexpr uint8_t noSector = 0xFF;
// The device type a sector entry gives: 2HD, 2DD, 1.44 MB.
constexpr uint8_t pda2hd = 0x90, pda2dd = 0x10, pda144 = 0x30;
// No sector of the PC-98's controller is larger.
constexpr int maxN = 7;

int version(const uint8_t* bytes, size_t size)
{
    if (size < signatureSize + 1)
        return -1;
    if (memcmp(bytes, signatureR0, signatureSize + 1) == 0)
        return 0;
    if (memcmp(bytes, signatureR1, signatureSize + 1) == 0)
        return 1;
    return -1;
}

// The sector an entry describes, its data not yet read.
Sector sectorOfEntry(const uint8_t* e)
{
    Sector s;
    s.c = e[0];
    s.h = e[1];
    s.r = e[2];
    s.n = e[3];
    s.density = e[mfmOffset] ? d88::densityMfm : d88::densityFm;
    s.deletedMark = e[ddamOffset] ? statusDeleted : 0;
    s.status = e[statusFieldOffset];
    // The BIOS reports a deleted-data read as its own status, as D88 stores it.
    if (s.deletedMark && s.status == statusNormal)
        s.status = statusDeleted;
    return s;
}

// Takes `length` bytes at `at` of the data, or says why not.
bool takeData(const uint8_t* bytes, size_t size, size_t& at, size_t length,
              std::vector<uint8_t>* into, const std::string& what, Report& report)
{
    if (at > size || size - at < length) {
        report.reason = "the data of " + what + " is cut off at the end of the file";
        return false;
    }
    if (into)
        into->assign(bytes + at, bytes + at + length);
    at += length;
    return true;
}

// The media by the device type the sectors give; where they give none (0), by the sectors, as
// T98-Next judges it then: a track of more than a double-density drive holds is 2HD.
void setMedia(Disk& disk, uint8_t pda, int cylinders)
{
    if (pda == pda2hd || pda == pda144) {
        disk.mediaType = media2hd;
        return;
    }
    size_t largest = 0;
    for (const Track& t : disk.tracks) {
        size_t bytes = 0;
        for (const Sector& s : t.sectors)
            bytes += s.data.size();
        largest = std::max(largest, bytes);
    }
    if (pda != pda2dd && largest > 6144)
        disk.mediaType = media2hd;
    else
        disk.mediaType = cylinders > 42 ? media2dd : media2d;
}

bool dataStartWithin(size_t dataStart, size_t size, Report& report)
{
    if (dataStart <= size)
        return true;
    report.reason = "the header size " + std::to_string(dataStart) + " lies past the end";
    return false;
}

bool readR0(const uint8_t* bytes, size_t size, size_t dataStart, Disk& disk, Report& report)
{
    const size_t tableEnd = tableOffset + size_t(r0Tracks) * r0Sectors * entrySize;
    if (size < tableEnd) {
        report.reason = "the r0 sector table is cut off";
        return false;
    }
    if (!dataStartWithin(dataStart, size, report))
        return false;
    if (dataStart < tableEnd) {
        report.reason = "the header size " + std::to_string(dataStart) +
                        " puts the data inside the r0 sector table: it overlaps";
        return false;
    }
    size_t at = dataStart;
    uint8_t pda = 0;
    int cylinders = 0;
    for (int t = 0; t < r0Tracks; ++t) {
        Track track;
        track.cylinder = t / 2;
        track.head = t % 2;
        for (int i = 0; i < r0Sectors; ++i) {
            const uint8_t* e =
                bytes + tableOffset + (size_t(t) * r0Sectors + size_t(i)) * entrySize;
            if (e[0] == noSector)
                continue;
            Sector s = sectorOfEntry(e);
            if (s.n > maxN) {
                report.reason = "sector " + sectorName(track, s) + " has size code " +
                                std::to_string(s.n) + ", more than 7";
                return false;
            }
            if (!takeData(bytes, size, at, size_t(128) << s.n, &s.data, sectorName(track, s),
                          report))
                return false;
            if (!pda)
                pda = e[pdaOffset];
            track.sectors.push_back(std::move(s));
        }
        if (!track.sectors.empty()) {
            cylinders = track.cylinder + 1;
            disk.tracks.push_back(std::move(track));
        }
    }
    setMedia(disk, pda, cylinders);
    return true;
}

bool readR1(const uint8_t* bytes, size_t size, size_t dataStart, Disk& disk, Report& report)
{
    const size_t tableEnd = tableOffset + size_t(r1Tracks) * 4;
    if (size < tableEnd) {
        report.reason = "the r1 track table is cut off";
        return false;
    }
    if (!dataStartWithin(dataStart, size, report))
        return false;
    size_t at = dataStart;
    uint8_t pda = 0;
    int cylinders = 0;
    for (int t = 0; t < r1Tracks; ++t) {
        const size_t head = d88::readLE32(bytes + tableOffset + size_t(t) * 4);
        if (head == 0)
            continue;
        Track track;
        track.cylinder = t / 2;
        track.head = t % 2;
        const std::string where = "track " + std::to_string(t);
        if (head > dataStart || dataStart - head < r1TrackHeadSize) {
            report.reason =
                where + "'s description at " + std::to_string(head) + " lies outside the header";
            return false;
        }
        const size_t sectors = d88::readLE16(bytes + head);
        const size_t specials = d88::readLE16(bytes + head + 2);
        if ((dataStart - head - r1TrackHeadSize) / entrySize < sectors + specials) {
            report.reason = where + "'s " + std::to_string(sectors) + " sectors and " +
                            std::to_string(specials) + " special reads run past the header";
            return false;
        }
        if (specials != 0) {
            // Their data lengths stand in entries this reader does not take apart, and the
            // data of the tracks after them depends on those lengths.
            report.reason =
                where + " has " + std::to_string(specials) + " special-read entries, not read";
            return false;
        }
        for (size_t i = 0; i < sectors; ++i) {
            const uint8_t* e = bytes + head + r1TrackHeadSize + i * entrySize;
            Sector s = sectorOfEntry(e);
            if (s.n > maxN) {
                report.reason = "sector " + sectorName(track, s) + " has size code " +
                                std::to_string(s.n) + ", more than 7";
                return false;
            }
            const size_t length = size_t(128) << s.n;
            const std::string name = sectorName(track, s);
            if (!takeData(bytes, size, at, length, &s.data, name, report))
                return false;
            const size_t copies = e[retryOffset];
            if (copies) {
                if (!takeData(bytes, size, at, copies * length, nullptr, name, report))
                    return false;
                report.notes.push_back(name + ": " + std::to_string(copies) +
                                       " further reads of its unstable data dropped; the first "
                                       "is kept");
            }
            if (!pda)
                pda = e[pdaOffset];
            track.sectors.push_back(std::move(s));
        }
        cylinders = track.cylinder + 1;
        disk.tracks.push_back(std::move(track));
    }
    setMedia(disk, pda, cylinders);
    return true;
}

} // namespace

int sniffNfd(const uint8_t* bytes, size_t size)
{
    return version(bytes, size) < 0 ? 0 : 100;
}

bool readNfd(const uint8_t* bytes, size_t size, const ReadOptions&, Disk& disk, Report& report)
{
    const int v = version(bytes, size);
    if (v < 0) {
        report.reason = "not an NFD file (no \"T98FDDIMAGE.R0\" or \".R1\" signature)";
        return false;
    }
    if (size < tableOffset) {
        report.reason = "the NFD header is cut off";
        return false;
    }
    const size_t dataStart = d88::readLE32(bytes + headerSizeOffset);
    disk = Disk();
    disk.writeProtect = bytes[protectOffset] != 0;
    const uint8_t* comment = bytes + commentOffset;
    disk.comment.assign(reinterpret_cast<const char*>(comment),
                        size_t(std::find(comment, comment + commentSize, 0) - comment));
    return v == 0 ? readR0(bytes, size, dataStart, disk, report)
                  : readR1(bytes, size, dataStart, disk, report);
}

} // namespace d88formats
