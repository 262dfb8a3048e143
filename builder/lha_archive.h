// LHA archives of stored (-lh0-) members with level 0 headers, written byte by byte: libarchive,
// which writes the tests' other archives, writes no LHA.
#ifndef D88_BUILDER_LHA_ARCHIVE_H
#define D88_BUILDER_LHA_ARCHIVE_H

#include <string>
#include <vector>

#include "builder/image_builder.h"

namespace d88build {

struct LhaMember {
    std::string storedName; // the name's bytes as the header holds them (Shift-JIS, say)
    Bytes bytes;
};

Bytes lhaArchive(const std::vector<LhaMember>& members);

// CRC-16 as LHA computes it (polynomial 0x8005, reflected, starting at 0).
uint16_t lhaCrc16(const Bytes& bytes);

} // namespace d88build

#endif
