// What the bit-cell formats share: CRC-CCITT, FM and MFM encoding and the IBM track layout.
//
// A track is laid out as the controllers format it: System/34 for MFM (gap 4a, sync, index mark,
// gap 1, then per sector sync, ID address mark, ID, CRC, gap 2, sync, data mark, data, CRC,
// gap 3, and gap 4b to the end of the track), IBM 3740 for FM (the same fields, shorter gaps,
// the marks written with missing clock bits). Cells run at twice the drive's bit rate: an MFM
// byte takes 16 cells (clock, data, ...), an FM byte at half that rate 32 (clock, 0, data, 0,
// ...), as HFE and the FM halves of mixed tracks store them.
#ifndef D88_FORMATS_TRACK_H
#define D88_FORMATS_TRACK_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/model.h"

namespace d88formats {

// CRC-CCITT (polynomial 0x1021), continuing from `crc`: 0xFFFF starts a field, whose CRC the
// controllers compute over its sync and mark bytes too (A1 A1 A1 FE ... in MFM, FE ... in FM).
uint16_t crcCcitt(const uint8_t* bytes, size_t size, uint16_t crc = 0xFFFF);

// Address marks, as their data bytes read.
constexpr uint8_t markIndex = 0xFC;
constexpr uint8_t markId = 0xFE;
constexpr uint8_t markData = 0xFB;
constexpr uint8_t markDeleted = 0xF8;

// The cell patterns of the marks written with a missing clock bit.
constexpr uint16_t mfmSyncA1 = 0x4489;
constexpr uint16_t mfmSyncC2 = 0x5224;
constexpr uint8_t fmClockMark = 0xC7;  // ID and data marks
constexpr uint8_t fmClockIndex = 0xD7; // the index mark

// The cells a drive of `bitRate` kbit/s (MFM) turning at `rpm` passes in one revolution.
size_t cellsPerRevolution(int bitRate, int rpm);

// One byte as it is laid on a track.
struct TrackByte {
    uint8_t value = 0;
    bool fm = false;
    uint8_t fmClock = 0xFF;    // FM: the clock bits written with it
    bool missingClock = false; // MFM: A1 or C2 of a sync mark, without its clock bit
    bool idMark = false;       // the FE of an ID address mark (DMK points at these)
};

// Cells one laid byte takes.
inline size_t cellsOf(const TrackByte& b)
{
    return b.fm ? 32 : 16;
}

// The gap 3 a format of `count` sectors of size code `n` is written with, before any shrinking.
int usualGap3(bool fm, int n, size_t count);

// Lays `track` out in a revolution of `cells` cells, gap 4b filling what the sectors leave. The
// gap 3 is the usual one for the track's sectors, shrunk until they fit; a track that does not
// fit even so is laid out longer than a revolution (up to four revolutions, the sectors past
// that left out) and said in `report`, as is every field of a
// sector that the bits cannot carry (a status with no bit form, data of another size than its
// N says).
std::vector<TrackByte> layTrack(const Track& track, size_t cells, Report& report);
// The same into `out`, whose memory is used again from track to track.
void layTrack(const Track& track, size_t cells, Report& report, std::vector<TrackByte>& out);
// The same laid straight into cells, packed as packCells packs them.
void layTrackCells(const Track& track, size_t cells, Report& report, std::vector<uint8_t>& packed);

// The cells of `bytes`, one 0 or 1 per element, the first cell first.
std::vector<uint8_t> encodeCells(const std::vector<TrackByte>& bytes);

// The cells of `bytes` eight to a byte, the first cell in the least significant bit, as HFE
// stores them: every laid byte takes whole bytes of cells (two in MFM, four in FM).
std::vector<uint8_t> packCells(const std::vector<TrackByte>& bytes);
void packCells(const std::vector<TrackByte>& bytes, std::vector<uint8_t>& packed);

// A mark found on a track: where its byte begins, in the source's positions, how many positions
// a byte of its field takes, and its encoding.
struct MarkHit {
    size_t at = 0;
    size_t unit = 16;
    bool fm = false;
    uint8_t mark = 0;
};

// The bytes of a track after its marks, as a source holds them.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The `index`th byte after the mark of `hit`, or -1 past the end of the track.
    virtual int byteAt(const MarkHit& hit, size_t index) const = 0;
    // The `count` bytes from the `index`th after the mark into `out`: how many there were before
    // the end of the track.
    virtual size_t bytesAt(const MarkHit& hit, size_t index, size_t count, uint8_t* out) const
    {
        for (size_t i = 0; i < count; ++i) {
            const int b = byteAt(hit, index + i);
            if (b < 0)
                return i;
            out[i] = uint8_t(b);
        }
        return count;
    }
    // How many bytes the track holds, at most.
    virtual size_t trackBytes() const = 0;
};

// Fills `track` with the sectors the ID and data marks of `hits` (in the order they stand)
// give: each ID with the data mark that follows it, before the next ID and within gap 2's reach;
// each CRC checked, statuses, deleted marks, densities and data as a dump gives them. An ID with
// no data mark gets statusNoDataMark and no data. Sectors may overlap, as copy protection has
// them, but their data together stop at four times the track's bytes, so that a track of IDs
// all claiming 16 KiB cannot make a small file take gigabytes; what is left unread is said.
void assembleSectors(const std::vector<MarkHit>& hits, const ByteSource& source, Track& track,
                     Report& report);

// Finds every ID and data mark in `cells` (MFM, and FM at one or two cells per half bit) and
// assembles the track's sectors from them.
void decodeCells(const std::vector<uint8_t>& cells, Track& track, Report& report);

// The same of `count` cells packed as packCells packs them, in (count + 7) / 8 bytes.
void decodePackedCells(const uint8_t* packed, size_t count, Track& track, Report& report);

} // namespace d88formats

#endif
