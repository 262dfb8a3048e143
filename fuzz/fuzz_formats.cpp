// Runs every reader of the table of formats on the input, and the one its first byte chooses on
// the rest, and checks what each gives: a reason for a refusal, and otherwise a disk within the
// bounds any format allows. Each disk a reader gave is then written in every format with a writer
// and read back, and checked against what that format holds: every sector comes back with every
// field as it was, or a note of the writer names it (or its track); a D88 written of it reads
// back with nothing to say and writes the same bytes again.
#include <cstdint>
#include <string>
#include <vector>

#include "formats/d88.h"
#include "formats/formats.h"
#include "fuzz/check.h"

namespace {

using d88formats::Disk;
using d88formats::Format;
using d88formats::Report;

// No format places a track past cylinder 255 or a head past 1, holds a sector of more than a
// 16-bit size, or more sectors on a track than a D88 record count can say.
constexpr int maxCylinder = 255;
constexpr size_t maxSectorBytes = 65535;
constexpr size_t maxSectorsPerTrack = 65535;
// A hostile file may make a reader repeat a track (a D88 table that points every slot at one),
// or a compressed one unpack to more than it holds, but never more than this.
constexpr size_t maxDiskBytes = size_t(256) << 20;

bool isD88(const Format& f)
{
    return f.read == d88formats::readD88;
}

void checkBounds(const Disk& disk, const Report& report)
{
    size_t bytes = 0, sectors = 0;
    for (const d88formats::Track& t : disk.tracks) {
        FUZZ_CHECK(t.cylinder >= 0 && t.cylinder <= maxCylinder);
        FUZZ_CHECK(t.head == 0 || t.head == 1);
        FUZZ_CHECK(t.sectors.size() <= maxSectorsPerTrack);
        for (const d88formats::Sector& s : t.sectors) {
            FUZZ_CHECK(s.data.size() <= maxSectorBytes);
            bytes += s.data.size();
        }
        sectors += t.sectors.size();
    }
    FUZZ_CHECK(bytes <= maxDiskBytes);
    // Notes say things of sectors and tracks, of the places a D88 table points to, and of a few
    // header fields.
    FUZZ_CHECK(report.notes.size() <= 2 * (sectors + disk.tracks.size()) + 2 * 164 + 64);
    for (const std::string& note : report.notes)
        FUZZ_CHECK(!note.empty() && note.find('\n') == std::string::npos);
}

bool sameSector(const d88formats::Sector& a, const d88formats::Sector& b)
{
    return a.c == b.c && a.h == b.h && a.r == b.r && a.n == b.n && a.density == b.density &&
           a.deletedMark == b.deletedMark && a.status == b.status && a.data == b.data;
}

// Whether a note names `sector` of `track`, or the track itself other than in a sector's name.
bool said(const std::vector<std::string>& notes, const d88formats::Track& track,
          const d88formats::Sector& sector)
{
    const std::string name = d88formats::sectorName(track, sector);
    const std::string place =
        "cylinder " + std::to_string(track.cylinder) + " head " + std::to_string(track.head);
    for (const std::string& note : notes) {
        if (note.find(name) != std::string::npos)
            return true;
        for (size_t at = note.find(place); at != std::string::npos; at = note.find(place, at + 1)) {
            const size_t after = at + place.size();
            const bool inName = at > 0 && note[at - 1] == '(';
            const bool longer = after < note.size() && note[after] >= '0' && note[after] <= '9';
            if (!inName && !longer)
                return true;
        }
    }
    return false;
}

// What the format holds: each sector of `before` is among those of its track in `after`, every
// field the same, or a note says it is not.
void checkHeld(const Disk& before, const Disk& after, const std::vector<std::string>& notes)
{
    for (const d88formats::Track& t : before.tracks) {
        const d88formats::Track* other = nullptr;
        for (const d88formats::Track& u : after.tracks)
            if (u.cylinder == t.cylinder && u.head == t.head && !other)
                other = &u;
        std::vector<bool> taken(other ? other->sectors.size() : 0, false);
        for (size_t i = 0; i < t.sectors.size(); ++i) {
            const d88formats::Sector& s = t.sectors[i];
            bool found = false;
            // Where it stood first, and otherwise anywhere on the track: a format that stores
            // sectors by number reorders them.
            if (other && i < other->sectors.size() && !taken[i] &&
                sameSector(s, other->sectors[i])) {
                taken[i] = true;
                found = true;
            }
            for (size_t j = 0; other && !found && j < other->sectors.size(); ++j)
                if (!taken[j] && sameSector(s, other->sectors[j])) {
                    taken[j] = true;
                    found = true;
                }
            if (!found)
                FUZZ_CHECK(said(notes, t, s));
        }
    }
}

void writeAndReadBack(const Disk& disk)
{
    for (size_t i = 0; i < d88formats::formatCount; ++i) {
        const Format& f = d88formats::formats[i];
        if (!f.write)
            continue;
        std::vector<uint8_t> out;
        Report written;
        if (!d88formats::writeDisk(f, disk, d88formats::WriteOptions(), out, written)) {
            FUZZ_CHECK(!written.reason.empty());
            FUZZ_CHECK(out.empty());
            continue;
        }
        Disk back;
        Report read;
        const bool readBack = f.read(out.data(), out.size(), d88formats::ReadOptions(), back, read);
        FUZZ_CHECK(readBack);
        checkBounds(back, read);
        checkHeld(disk, back, written.notes);
        if (isD88(f)) {
            // What the D88 writer writes is sound: nothing to say of it, and written again the
            // same.
            FUZZ_CHECK(read.notes.empty());
            std::vector<uint8_t> again;
            Report second;
            FUZZ_CHECK(f.write(back, d88formats::WriteOptions(), again, second));
            FUZZ_CHECK(again == out);
        }
    }
}

void readAs(const Format& f, const uint8_t* data, size_t size, int image = 0)
{
    Disk disk;
    Report report;
    d88formats::ReadOptions options;
    options.image = image;
    if (!f.read(data, size, options, disk, report)) {
        FUZZ_CHECK(!report.reason.empty());
        return;
    }
    FUZZ_CHECK(report.reason.empty());
    checkBounds(disk, report);
    writeAndReadBack(disk);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < d88formats::formatCount; ++i) {
        const Format& f = d88formats::formats[i];
        readAs(f, data, size);
        // The last image of a chain too, which the first's header does not describe.
        if (isD88(f)) {
            const int images = d88formats::countD88Images(data, size);
            if (images > 1)
                readAs(f, data, size, images - 1);
        }
        // A sniff is a score, and never throws off the reader.
        const int score = f.sniff(data, size);
        FUZZ_CHECK(score >= 0 && score <= 100);
    }
    if (size > 0)
        readAs(d88formats::formats[data[0] % d88formats::formatCount], data + 1, size - 1);
    return 0;
}
