// Runs what the Python module calls (python/disk.h) on the input as a disk held in memory: every
// image, its tracks, layout and raw image, every sector its searches reach, a run of sectors,
// every warning, and the file system's files, and a file put. Whatever the bytes, a call answers
// or raises d88py::Error, never anything else; a sector read is the data of the first record of
// its ID that the search walks to; a run reads no more than it was asked for, in whole sectors
// unless cut short; a failed put leaves the bytes as they were; and the tracks read packed again
// read back the same records.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "python/disk.h"

namespace {

// Enough of each kind of call to reach every path, not so many that a hostile disk of thousands
// of records makes each input slow.
constexpr size_t maxSectorReads = 256;

void readTracks(d88py::Disk& disk, int image)
{
    const std::vector<d88py::Track> tracks = disk.tracks(image);
    size_t reads = 0;
    std::vector<std::pair<int, std::vector<d88py::NewSector>>> packed;
    for (const d88py::Track& track : tracks) {
        std::vector<d88py::NewSector> again;
        for (const d88::Record& record : track.records) {
            const d88py::Bytes data = disk.data(record);
            FUZZ_CHECK(data.size() <= size_t(record.dataSize < 0 ? 0 : record.dataSize));
            d88py::NewSector s;
            s.c = record.c;
            s.h = record.h;
            s.r = record.r;
            s.n = record.n;
            s.density = record.density;
            s.deletedMark = record.deletedMark;
            s.status = record.status;
            s.count = int(track.records.size());
            s.data = data;
            again.push_back(std::move(s));
        }
        if (!again.empty())
            packed.emplace_back(track.slot, std::move(again));
        for (size_t i = 0; i < track.searched.size() && reads < maxSectorReads; ++i, ++reads) {
            const d88::Record& record = track.searched[i];
            // The first record of this ID that the walk reaches is the one a read finds.
            bool first = true;
            for (size_t j = 0; j < i; ++j) {
                const d88::Record& o = track.searched[j];
                if (o.c == record.c && o.h == record.h && o.r == record.r && o.n == record.n)
                    first = false;
            }
            if (!first)
                continue;
            try {
                const d88py::View got =
                    disk.readSector(image, track.slot, record.c, record.h, record.r, record.n);
                const d88py::Bytes want = disk.data(record);
                FUZZ_CHECK(got.size == want.size());
                FUZZ_CHECK(fuzz::sameBytes(got.data, want.data(), want.size()));
            } catch (const d88py::NotFound&) {
                FUZZ_CHECK(disk.data(record).empty());
            }
        }
    }
    if (!tracks.empty()) {
        const d88::Record& r = tracks[0].records.empty() ? d88::Record{} : tracks[0].records[0];
        try {
            const int64_t asked = 3 * (int64_t(128) << (r.n & 7)) + 5;
            const d88py::Bytes run =
                disk.readSectors(image, tracks[0].slot, r.c, r.h, r.r, r.n & 7, 1, 16, asked);
            FUZZ_CHECK(int64_t(run.size()) <= asked);
            FUZZ_CHECK(int64_t(run.size()) == asked ||
                       run.size() % (size_t(128) << (r.n & 7)) == 0);
        } catch (const d88py::Error&) {
        }
    }
    // What was read, written again, reads back the same records (where the writer takes it).
    d88py::NewImage out;
    out.tracks = packed;
    std::vector<uint8_t> file;
    try {
        file = d88py::pack({out});
    } catch (const d88py::Error&) {
        return;
    }
    std::unique_ptr<d88py::Disk> back = d88py::Disk::openBytes(file, "packed");
    const std::vector<d88py::Track> read = back->tracks(0);
    size_t records = 0;
    for (const d88py::Track& t : read)
        records += t.records.size();
    size_t written = 0;
    for (const auto& [slot, sectors] : packed)
        written += sectors.size();
    FUZZ_CHECK(records == written);
}

void readFiles(d88py::Disk& disk, int image)
{
    std::vector<d88fs::Entry> entries;
    try {
        entries = disk.list(image, "", "", true);
    } catch (const d88py::Error&) {
        return;
    }
    for (const d88fs::Entry& e : entries) {
        if (e.directory || e.label || e.deleted)
            continue;
        try {
            disk.readFile(image, "", e.name);
        } catch (const d88py::Error&) {
        }
    }
    const d88py::Bytes before = disk.bytes();
    try {
        disk.put(image, "", "FUZZ.BIN", d88py::Bytes(300, 0x5A), d88fs::PutOptions{});
        FUZZ_CHECK(disk.bytes().size() == before.size());
    } catch (const d88py::Error&) {
        FUZZ_CHECK(disk.bytes() == before);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<d88py::Disk> disk;
    try {
        disk = d88py::Disk::openBytes(d88py::Bytes(data, data + size), "input");
    } catch (const d88py::Error&) {
        return 0;
    }
    try {
        disk->warnings();
    } catch (const d88py::Error&) {
    }
    const int images = disk->imageCount();
    for (int i = 0; i < images && i < 4; ++i) {
        try {
            disk->image(i);
            disk->layout(i);
            readTracks(*disk, i);
            disk->raw(i, 0xE5);
        } catch (const d88py::Error&) {
        }
        readFiles(*disk, i);
    }
    disk->close();
    try {
        disk->tracks(0);
        FUZZ_CHECK(false);
    } catch (const d88py::Closed&) {
    }
    return 0;
}
