#include "formats/formats.h"

#include <strings.h>

#include <cstdio>

namespace d88formats {

const Format formats[] = {
    {"d88", ".d88 .d77 .d68 .88d .d8u", "D88, every field", readD88, writeD88, sniffD88,
     holdsName | holdsWriteProtect},
    {"hfe", ".hfe", "HxC HFE bit cells, v1 (v3 read)", readHfe, writeHfe, sniffHfe,
     holdsWriteProtect},
    {"imd", ".imd", "ImageDisk", readImd, writeImd, sniffImd, holdsComment},
    {"dmk", ".dmk", "DMK", readDmk, writeDmk, sniffDmk, holdsWriteProtect},
    {"fdi", ".fdi", "PC-98 FDI", readFdi, writeFdi, sniffFdi, 0},
    {"hdm", ".hdm", "PC-98 raw 2HD", readHdm, writeHdm, sniffHdm, 0},
    {"nfd", ".nfd", "PC-98 NFD, r0 and r1", readNfd, nullptr, sniffNfd, 0},
    {"dim", ".dim", "DIM", readDim, nullptr, sniffDim, 0},
    {"td0", ".td0", "Teledisk, plain and compressed", readTd0, nullptr, sniffTd0, 0},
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

bool writeDisk(const Format& f, const Disk& disk, const WriteOptions& options,
               std::vector<uint8_t>& out, Report& report)
{
    if (!f.write) {
        report.reason = std::string("is not written, only read");
        return false;
    }
    if (!f.write(disk, options, out, report))
        return false;
    std::string format = f.name;
    for (char& ch : format)
        ch = char(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    auto said = [&](const std::string& start) {
        for (const std::string& note : report.notes)
            if (note.compare(0, start.size(), start) == 0)
                return true;
        return false;
    };
    // A density byte of neither value is one only D88 stores as it is (0x01, which some dumps give
    // a high-density disk, say); where the writer has not said what became of it, it is said here.
    if (f.write != writeD88)
        for (const Track& t : disk.tracks)
            for (const Sector& sec : t.sectors) {
                if (sec.density == d88::densityMfm || sec.density == d88::densityFm)
                    continue;
                const std::string name = sectorName(t, sec);
                bool told = false;
                for (const std::string& note : report.notes)
                    told = told || (note.compare(0, name.size(), name) == 0 &&
                                    (note.find("density") != std::string::npos ||
                                     note.find("FM") != std::string::npos));
                if (!told) {
                    char byte[8];
                    std::snprintf(byte, sizeof byte, "0x%02X", sec.density);
                    report.notes.push_back(name + ": its density byte " + byte +
                                           ", neither MFM's 0x00 nor FM's 0x40, is not kept");
                }
            }
    size_t nameLength = 0;
    while (nameLength < d88::nameSize && disk.nameField[nameLength])
        ++nameLength;
    if (nameLength > 0 && !(f.holds & holdsName))
        report.notes.push_back(
            "the name \"" + std::string(reinterpret_cast<const char*>(disk.nameField), nameLength) +
            "\" is not kept: " + format + " holds none");
    if (disk.writeProtect && !(f.holds & holdsWriteProtect))
        report.notes.push_back("write protection is not kept: " + format + " holds none");
    if (!disk.comment.empty() && !(f.holds & holdsComment) && !said("the comment is not kept"))
        report.notes.push_back("the comment is not kept: " + format + " holds none");
    return true;
}

std::string sectorName(const Track& track, const Sector& s)
{
    return "C" + std::to_string(s.c) + " H" + std::to_string(s.h) + " R" + std::to_string(s.r) +
           " N" + std::to_string(s.n) + " (cylinder " + std::to_string(track.cylinder) + " head " +
           std::to_string(track.head) + ")";
}

} // namespace d88formats
