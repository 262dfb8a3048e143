// A reader opened on an image written by the test image builder.
#ifndef D88_TESTS_D88_DISK_H
#define D88_TESTS_D88_DISK_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "d88/d88file.h"
#include "tests/support/run.h"

class Disk {
public:
    explicit Disk(const d88build::Bytes& bytes)
    {
        EXPECT_TRUE(d88build::writeFile(path(), bytes));
        EXPECT_TRUE(reader.open(path().c_str()));
    }
    std::string path() const { return dir / "disk.d88"; }

    testsupport::TempDir dir;
    d88::D88File reader;
};

// An image whose slot 0 holds a record for each count, R 1 upwards, each of 128 bytes of its R.
inline d88build::Bytes countedTrack(std::vector<uint16_t> counts)
{
    d88build::Image image;
    for (size_t i = 0; i < counts.size(); ++i) {
        d88build::Sector s = d88build::filledSector(0, 0, int(i + 1), 0, 128, uint8_t(i + 1));
        s.count = counts[i];
        image.tracks[0].push_back(s);
    }
    return image.bytes();
}

#endif
