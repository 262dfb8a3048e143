// DIM, the image of DIFC.X, as this reader takes it.
//
// A 256-byte header: the media type (byte 0), one presence byte a track (1 to 160, by cylinder
// and head: non-zero where the track is stored), the signature "DIFC HEADER  " at 0xAB; then
// the present tracks, each its sectors R 1 to n of the media type's one size. Like the raw
// formats it holds no ID, status, mark or density: the disk read has the IDs of the places, in
// MFM.
#include <cstring>

#include "formats/formats.h"

namespace d88formats {

namespace {

constexpr size_t headerSize = 256;
constexpr size_t presenceOffset = 1;
constexpr int maxTracks = 160;
constexpr size_t signatureOffset = 0xAB;
constexpr char signature[] = "DIFC HEADER  ";
constexpr size_t signatureSize = 13;

struct DimMedia {
    uint8_t type;
    const char* name;
    int sectors, n;
};

// N88 is the 26-sector 2HD of N88-BASIC, stored as 256-byte sectors on every track: DIM keeps
// one size for the whole disk, so cylinder 0 head 0, FM on a real disk, reads as MFM here.
const DimMedia medias[] = {
    {0, "2HD", 8, 3},  {1, "2HS", 9, 3},  {2, "2HC", 15, 2},
    {3, "2HDE", 9, 3}, {9, "2HQ", 18, 2}, {17, "N88", 26, 1},
};

const DimMedia* mediaOfType(uint8_t type)
{
    for (const DimMedia& m : medias)
        if (m.type == type)
            return &m;
    return nullptr;
}

} // namespace

int sniffDim(const uint8_t* bytes, size_t size)
{
    if (size < headerSize || memcmp(bytes + signatureOffset, signature, signatureSize) != 0)
        return 0;
    return 100;
}

bool readDim(const uint8_t* bytes, size_t size, const ReadOptions&, Disk& disk, Report& report)
{
    if (sniffDim(bytes, size) == 0) {
        report.reason = "not a DIM file (no \"DIFC HEADER\" signature at 0xAB)";
        return false;
    }
    const DimMedia* media = mediaOfType(bytes[0]);
    if (!media) {
        report.reason = "the media type " + std::to_string(bytes[0]) + " is not one DIM defines";
        return false;
    }
    const size_t sectorSize = size_t(128) << media->n;
    const size_t trackSize = sectorSize * size_t(media->sectors);
    disk = Disk();
    disk.mediaType = media2hd;
    size_t at = headerSize;
    for (int t = 0; t < maxTracks; ++t) {
        if (bytes[presenceOffset + size_t(t)] == 0)
            continue;
        if (size - at < trackSize) {
            report.reason = "track " + std::to_string(t) + " of the " + media->name +
                            " disk is cut off at the end of the file";
            return false;
        }
        Track track;
        track.cylinder = t / 2;
        track.head = t % 2;
        for (int r = 1; r <= media->sectors; ++r) {
            Sector s;
            s.c = uint8_t(track.cylinder);
            s.h = uint8_t(track.head);
            s.r = uint8_t(r);
            s.n = uint8_t(media->n);
            s.data.assign(bytes + at, bytes + at + sectorSize);
            at += sectorSize;
            track.sectors.push_back(std::move(s));
        }
        disk.tracks.push_back(std::move(track));
    }
    if (at != size)
        report.notes.push_back(std::to_string(size - at) +
                               " bytes after the last present track are not read");
    return true;
}

} // namespace d88formats
