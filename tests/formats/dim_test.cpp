#include <gtest/gtest.h>

#include "builder/format_images.h"
#include "formats/formats.h"
#include "tests/formats/sector_formats.h"

using d88build::Bytes;
using d88build::FormatDisk;
using namespace sectortests;

namespace {

// The builder's disk of the tracks `present`, each of `sectors` marked sectors of size code n.
FormatDisk presentTracks(const std::vector<bool>& present, int sectors, int n)
{
    FormatDisk disk;
    for (size_t t = 0; t < present.size(); ++t)
        if (present[t]) {
            d88build::FormatTrack track;
            track.cylinder = int(t / 2);
            track.head = int(t % 2);
            for (int r = 1; r <= sectors; ++r)
                track.sectors.push_back(d88build::markedSector(track.cylinder, track.head, r, n));
            disk.tracks.push_back(track);
        }
    return disk;
}

TEST(Dim, ReadsEachMediaTypeOfTheBuilder)
{
    std::vector<bool> all(154, true);
    std::vector<bool> some(160, false);
    some[0] = some[1] = some[5] = some[159] = true;
    struct Case {
        const char* what;
        uint8_t media;
        int sectors, n;
        std::vector<bool> present;
    } cases[] = {
        {"2HD, 77 cylinders", 0, 8, 3, all},
        {"2HS", 1, 9, 3, some},
        {"2HC", 2, 15, 2, some},
        {"2HDE", 3, 9, 3, some},
        {"2HQ", 9, 18, 2, some},
        {"N88", 17, 26, 1, some},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = d88build::dimImage(c.media, c.present, c.sectors, c.n);
        EXPECT_EQ(d88formats::sniffDim(file.data(), file.size()), 100);
        d88formats::Disk disk;
        d88formats::Report report;
        ASSERT_TRUE(d88formats::readDim(file.data(), file.size(), {}, disk, report))
            << report.reason;
        expectDisk(disk, presentTracks(c.present, c.sectors, c.n));
        EXPECT_EQ(disk.mediaType, d88formats::media2hd);
        EXPECT_TRUE(report.notes.empty());
    }
}

TEST(Dim, HostileFilesAreRefusedWithTheirReason)
{
    std::vector<bool> two(2, true);
    const Bytes good = d88build::dimImage(0, two, 8, 3);
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    Bytes claimsMore = good;
    for (size_t t = 0; t < 160; ++t)
        claimsMore[1 + t] = 1;
    expectRefused(
        d88formats::readDim,
        {
            {"shorter than its header", Bytes(good.begin(), good.begin() + 255), "not a DIM"},
            {"no signature", with(0xAB, 'X'), "not a DIM"},
            {"an unknown media type", with(0, 4), "media type 4"},
            {"a track cut off", Bytes(good.begin(), good.end() - 1), "track 1"},
            {"more tracks present than stored", claimsMore, "track 2"},
        });
}

} // namespace
