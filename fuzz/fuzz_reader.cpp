// Takes the input as a D88 file and drives every operation of the reader over it: open, the
// selection of every image, the listings of every slot at several capacities, reads of the IDs
// found (and of some that are not there) at several capacities, and runs that step through R,
// heads and cylinders under several sector numberings. Each result is compared with a plain
// second reading of the bytes (fuzz/model.h), and no read may return more than it was allowed or
// write past it.
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "d88/d88file.h"
#include "fuzz/check.h"
#include "fuzz/model.h"

namespace {

constexpr uint8_t guard = 0xA5;
constexpr int listingCapacity = d88::maxRecords * 4;

// A buffer of `capacity` bytes followed by guard bytes that nothing may touch.
struct Guarded {
    explicit Guarded(int size) : bytes(size_t(size) + 16, guard), capacity(size) {}
    uint8_t* data() { return bytes.data(); }
    bool intact(int32_t from) const
    {
        for (size_t i = size_t(capacity); i < bytes.size(); ++i)
            if (bytes[i] != guard)
                return false;
        return from >= 0 && from <= capacity;
    }
    std::vector<uint8_t> bytes;
    int capacity;
};

void checkSector(d88::D88File& reader, const fuzz::Model& model, int image, int slot,
                 const uint8_t* id)
{
    for (int capacity : {0, 1, 128, 1024, 65535}) {
        Guarded buffer(capacity);
        int32_t got = reader.readSector(slot, id[0], id[1], id[2], id[3], buffer.data(), capacity);
        FUZZ_CHECK(buffer.intact(got));
        std::vector<uint8_t> expected =
            model.sector(image, slot, id[0], id[1], id[2], id[3], capacity);
        FUZZ_CHECK(size_t(got) == expected.size());
        FUZZ_CHECK(fuzz::sameBytes(buffer.data(), expected.data(), expected.size()));
    }
}

// Runs from the ID on under sector numberings that keep a run on its track, send it on to the next
// head or cylinder after every step or after some, or never meet the ID's R again.
// The sectors of a track read in one walk: each as a search of its own finds it.
void checkTrack(d88::D88File& reader, const fuzz::Model& model, int image, int slot,
                const uint8_t* id)
{
    const int first = id[2] - 1, last = id[2] + 2;
    for (int capacity : {0, 100, 1024}) {
        Guarded buffer(4 * capacity);
        int32_t sizes[4] = {-1, -1, -1, -1};
        const int32_t found = reader.readTrack(slot, id[0], id[1], first, last, id[3],
                                               buffer.data(), capacity, sizes);
        FUZZ_CHECK(buffer.intact(0) && found >= 0 && found <= 4);
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> expected =
                model.sector(image, slot, id[0], id[1], first + i, id[3], capacity);
            FUZZ_CHECK(size_t(sizes[i]) == expected.size());
            FUZZ_CHECK(
                fuzz::sameBytes(buffer.data() + i * capacity, expected.data(), expected.size()));
        }
    }
}

void checkRun(d88::D88File& reader, const fuzz::Model& model, int image, int slot,
              const uint8_t* id)
{
    const int r = id[2], n = id[3];
    struct Numbering {
        int first, last;
    } numberings[] = {{1, 5}, {r, r}, {1, r}, {r - 1, r + 1}, {r + 2, r}};
    const int step = n <= 9 ? 128 << n : 65536;
    for (const Numbering& numbering : numberings) {
        reader.setSectorRange(numbering.first, numbering.last);
        for (int length : {100, 4096, 5 * step + 7}) {
            Guarded buffer(length);
            int32_t got = reader.readSectors(slot, id[0], id[1], r, n, buffer.data(), length);
            FUZZ_CHECK(buffer.intact(got));
            std::vector<uint8_t> expected =
                model.run(image, slot, id[0], id[1], r, n, numbering.first, numbering.last, length);
            FUZZ_CHECK(size_t(got) == expected.size());
            FUZZ_CHECK(fuzz::sameBytes(buffer.data(), expected.data(), expected.size()));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly the capacity, so that AddressSanitizer sees a write past it.
    static std::vector<uint8_t> listingBuffer(listingCapacity);
    uint8_t* listing = listingBuffer.data();
    const std::string path = fuzz::writeInput(data, size);
    const fuzz::Model model(data, size);
    d88::D88File reader;
    FUZZ_CHECK(reader.open(path.c_str()));
    FUZZ_CHECK(reader.getImageCount() == int32_t(model.images().size()));
    FUZZ_CHECK(reader.getImageIndex() == -1);

    // Images at one offset read alike; reading each once keeps self-chained files quick.
    std::set<int64_t> seen;
    for (int image = 0; image < reader.getImageCount(); ++image) {
        FUZZ_CHECK(reader.selectImage(image));
        FUZZ_CHECK(reader.getImageIndex() == image);
        FUZZ_CHECK(reader.getImageOffset() == model.images()[size_t(image)]);
        FUZZ_CHECK(uint32_t(reader.getImageSize()) == model.diskSize(image));
        FUZZ_CHECK(reader.getMediaType() == model.mediaType(image));
        FUZZ_CHECK(reader.getWriteProtect() == model.writeProtect(image));
        FUZZ_CHECK(reader.getName() == model.name(image));
        if (!seen.insert(model.images()[size_t(image)]).second)
            continue;

        std::set<int64_t> starts;
        for (int slot = -1; slot <= 164; ++slot) {
            std::vector<uint8_t> expected = model.ids(image, slot, listingCapacity);
            // Guard bytes beyond what the listing should fill; filling all of it for every slot
            // would cost more than the listing.
            const size_t guarded = std::min(expected.size() + 64, size_t(listingCapacity));
            std::memset(listing, guard, guarded);
            int32_t bytes = reader.readSectorIds(slot, listing, listingCapacity);
            FUZZ_CHECK(size_t(bytes) == expected.size());
            FUZZ_CHECK(fuzz::sameBytes(listing, expected.data(), expected.size()));
            for (size_t i = expected.size(); i < guarded; ++i)
                FUZZ_CHECK(listing[i] == guard);
            {
                static std::vector<d88::Record> records(static_cast<size_t>(d88::maxRecords));
                const int32_t count = reader.readRecords(slot, records.data(), d88::maxRecords);
                std::vector<d88::Record> expectedRecords =
                    model.records(image, slot, d88::maxRecords);
                FUZZ_CHECK(size_t(count) == expectedRecords.size() && count * 4 == bytes);
                for (int32_t i = 0; i < count; ++i) {
                    const d88::Record &a = records[size_t(i)], &b = expectedRecords[size_t(i)];
                    FUZZ_CHECK(a.c == b.c && a.h == b.h && a.r == b.r && a.n == b.n &&
                               a.count == b.count && a.density == b.density &&
                               a.deletedMark == b.deletedMark && a.status == b.status &&
                               a.dataSize == b.dataSize && a.dataOffset == b.dataOffset);
                }
                FUZZ_CHECK(reader.readRecords(slot, records.data(), 1) == (count > 0 ? 1 : 0));
            }
            for (int capacity : {-1, 3, 6}) {
                Guarded part(capacity < 0 ? 0 : capacity);
                int32_t got = reader.readSectorIds(slot, part.data(), capacity);
                FUZZ_CHECK(part.intact(got) && got % 4 == 0);
                FUZZ_CHECK(got == (capacity < 0 ? 0 : std::min(bytes, capacity / 4 * 4)));
                FUZZ_CHECK(fuzz::sameBytes(part.data(), listing, size_t(got)));
            }

            // Slots that share a first record read alike but for where runs go on.
            if (!starts.insert(model.trackStart(image, slot)).second)
                continue;
            // The first IDs of the track, and one that differs from the first in its N.
            for (int32_t at = 0; at < bytes && at < 2 * 4; at += 4) {
                checkSector(reader, model, image, slot, listing + at);
                checkRun(reader, model, image, slot, listing + at);
                checkTrack(reader, model, image, slot, listing + at);
            }
            uint8_t missing[4] = {0, 0, 1, 3};
            if (bytes >= 4)
                std::memcpy(missing, listing, 3), missing[3] = uint8_t(listing[3] + 1);
            checkSector(reader, model, image, slot, missing);
        }
    }

    for (int index : {-1, reader.getImageCount()}) {
        FUZZ_CHECK(!reader.selectImage(index));
        FUZZ_CHECK(reader.getImageIndex() == -1 && reader.getMediaType() == -1);
        FUZZ_CHECK(reader.getName()[0] == 0);
        uint8_t byte = guard;
        for (int slot = 0; slot < 164; ++slot)
            FUZZ_CHECK(reader.readSector(slot, 0, 0, 1, 3, &byte, 1) == 0 &&
                       reader.readSectorIds(slot, &byte, 1) == 0);
    }
    FUZZ_CHECK(reader.open(nullptr));
    FUZZ_CHECK(reader.getImageCount() == 0 && !reader.selectImage(0));
    return 0;
}
