#include "formats/formats.h"

#include <strings.h>

namespace d88formats {

const Format formats[] = {
    {"d88", ".d88 .d77 .d68 .88d .d8u", "D88, every field", readD88, writeD88, sniffD88},
    {"hfe", ".hfe", "HxC HFE bit cells, v1 (v3 read)", readHfe, writeHfe, sniffHfe},
    {"imd", ".imd", "ImageDisk", readImd, writeImd, sniffImd},
    {"dmk", ".dmk", "DMK", readDmk, writeDmk, sniffDmk},
    {"fdi", ".fdi", "PC-98 FDI", readFdi, writeFdi, sniffFdi},
    {"hdm", ".hdm", "PC-98 raw 2HD", readHdm, writeHdm, sniffHdm},
    {"nfd", ".nfd", "PC-98 NFD, r0 and r1", readNfd, nullptr, sniffNfd},
    {"dim", ".dim", "DIM", readDim, nullptr, sniffDim},
    {"td0", ".td0", "Teledisk, plain and compressed", readTd0, nullptr, sniffTd0},
};
const size_t formatCount = sizeof formats / sizeof formats[0];

const Format* formatNamed(const char* name)
{
    for (const Format& f : formats)
        if (strcasecmp(f.name, name) == 0)
            return &f;
    return nullptr;
}

const Format* formatOfName(const std::string& path)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return nullptr;
    const std::string extension = path.substr(dot);
    for (const Format& f : formats) {
        const std::string list = f.extensions;
        for (size_t at = 0; at < list.size();) {
            size_t end = list.find(' ', at);
            if (end == std::string::npos)
                end = list.size();
            if (strcasecmp(list.substr(at, end - at).c_str(), extension.c_str()) == 0)
                return &f;
            at = end + 1;
        }
    }
    return nullptr;
}

const Format* formatOfContent(const uint8_t* bytes, size_t size)
{
    const Format* best = nullptr;
    int bestScore = 0;
    for (const Format& f : formats) {
        const int score = f.sniff(bytes, size);
        if (score > bestScore) {
            best = &f;
            bestScore = score;
        }
    }
    return best;
}

std::string sectorName(const Track& track, const Sector& s)
{
    return "C" + std::to_string(s.c) + " H" + std::to_string(s.h) + " R" + std::to_string(s.r) +
           " N" + std::to_string(s.n) + " (cylinder " + std::to_string(track.cylinder) + " head " +
           std::to_string(track.head) + ")";
}

} // namespace d88formats
