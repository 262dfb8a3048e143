#include "builder/lha_archive.h"

namespace d88build {

uint16_t lhaCrc16(const Bytes& bytes)
{
    uint16_t crc = 0;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = uint16_t(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

Bytes lhaArchive(const std::vector<LhaMember>& members)
{
    Bytes out;
    for (const LhaMember& m : members) {
        // Level 0: size, checksum, method, packed and original sizes, DOS time, attribute,
        // level, name length and name, CRC-16 of the data.
        Bytes h;
        const char method[] = "-lh0-";
        h.insert(h.end(), method, method + 5);
        putLE32(h, h.size(), uint32_t(m.bytes.size()));
        putLE32(h, h.size(), uint32_t(m.bytes.size()));
        putLE32(h, h.size(), 0x5A210000); // 2025-01-01 00:00
        h.push_back(0x20);                // archive attribute
        h.push_back(0);                   // level 0
        h.push_back(uint8_t(m.storedName.size()));
        h.insert(h.end(), m.storedName.begin(), m.storedName.end());
        putLE16(h, h.size(), lhaCrc16(m.bytes));
        uint8_t sum = 0;
        for (uint8_t b : h)
            sum = uint8_t(sum + b);
        out.push_back(uint8_t(h.size()));
        out.push_back(sum);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), m.bytes.begin(), m.bytes.end());
    }
    out.push_back(0); // the end of the archive
    return out;
}

} // namespace d88build
