#include "formats/track.h"

#include <algorithm>
#include <cstdio>

namespace d88formats {

namespace {

// entry[k][v]: the CRC, from 0, of byte v followed by k zero bytes, so that eight bytes are taken
// in one step: the CRC's two bytes fall on the first two, and the eight look-ups are independent.
struct CrcTable {
    uint16_t entry[8][256] = {};
};

constexpr CrcTable makeCrcTable()
{
    CrcTable table;
    for (unsigned i = 0; i < 256; ++i) {
        unsigned value = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 0x8000u) ? (value << 1) ^ 0x1021u : value << 1;
        table.entry[0][i] = uint16_t(value & 0xFFFFu);
    }
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i) {
            const unsigned before = table.entry[k - 1][i];
            table.entry[k][i] = uint16_t(((before << 8) ^ table.entry[0][before >> 8]) & 0xFFFFu);
        }
    return table;
}

constexpr CrcTable crcTable = makeCrcTable();

// The CRC continued by one byte.
uint16_t crcByte(uint16_t crc, uint8_t byte)
{
    return uint16_t((unsigned(crc) << 8 ^ crcTable.entry[0][(unsigned(crc) >> 8 ^ byte) & 0xFFu]) &
                    0xFFFFu);
}

} // namespace

namespace {

// The cells of each byte as packCells lays them down, the first cell in the least significant
// bit, looked up a byte at a time.
struct CellTables {
    uint16_t mfm[2][256];  // an MFM byte after a data bit of 0 and of 1
    uint32_t fmClock[256]; // the clock cells of an FM byte
    uint32_t fmData[256];  // its data cells
    uint16_t syncA1 = 0, syncC2 = 0;
    uint8_t timeOrder[256];  // a packed byte's cells, the first in the most significant bit
    uint8_t dataNibble[256]; // the data cells (1, 3, 5, 7) of a packed MFM byte, first highest

    CellTables()
    {
        for (unsigned v = 0; v < 256; ++v) {
            for (unsigned previous = 0; previous < 2; ++previous) {
                unsigned cells = 0, last = previous;
                for (unsigned k = 0; k < 8; ++k) {
                    const unsigned data = (v >> (7 - k)) & 1u;
                    cells |= ((last | data) ^ 1u) << (2 * k);
                    cells |= data << (2 * k + 1);
                    last = data;
                }
                mfm[previous][v] = uint16_t(cells);
            }
            uint32_t clock = 0, data = 0;
            for (unsigned k = 0; k < 8; ++k) {
                clock |= uint32_t((v >> (7 - k)) & 1u) << (4 * k);
                data |= uint32_t((v >> (7 - k)) & 1u) << (4 * k + 2);
            }
            fmClock[v] = clock;
            fmData[v] = data;
            unsigned reversed = 0, nibble = 0;
            for (unsigned k = 0; k < 8; ++k)
                reversed |= ((v >> k) & 1u) << (7 - k);
            for (unsigned k = 0; k < 4; ++k)
                nibble |= ((v >> (2 * k + 1)) & 1u) << (3 - k);
            timeOrder[v] = uint8_t(reversed);
            dataNibble[v] = uint8_t(nibble);
        }
        for (unsigned k = 0; k < 16; ++k) {
            syncA1 = uint16_t(syncA1 | ((mfmSyncA1 >> (15 - k)) & 1u) << k);
            syncC2 = uint16_t(syncC2 | ((mfmSyncC2 >> (15 - k)) & 1u) << k);
        }
    }
};

const CellTables& cellTables()
{
    static const CellTables tables;
    return tables;
}

} // namespace

namespace {

// Gap lengths of the two layouts, in bytes of the track's encoding.
struct Gaps {
    size_t gap4a, sync, gap1, gap2;
    uint8_t fill;
};
constexpr Gaps mfmGaps = {80, 12, 50, 22, 0x4E};
constexpr Gaps fmGaps = {40, 6, 26, 11, 0xFF};

// How far after its ID a data mark may stand and still be taken as the ID's: the ID and its CRC,
// gap 2 and the sync, with room for a drive's speed, in bytes of the ID's encoding.
constexpr size_t mfmDataReach = 60;
constexpr size_t fmDataReach = 40;

// The data a controller reads for size code n; codes past 7 read as 7 (16 KiB), as far as a
// track can hold.
size_t dataSizeOf(uint8_t n)
{
    return size_t(128) << std::min<uint8_t>(n, 7);
}

std::string hex2(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v & 0xFFu);
    return text;
}

// Where a Layer lays its bytes: nowhere (only the cells are counted), as TrackBytes, or as
// packed cells.
struct CountOnly {
    static constexpr bool lays = false;
};

struct ByteSink {
    static constexpr bool lays = true;
    using Mark = size_t;

    explicit ByteSink(std::vector<TrackByte>& laid) : out(laid) { out.clear(); }
    void reserve(size_t cells) { out.reserve(cells / 16 + 1); }
    void put(const TrackByte& b) { out.push_back(b); }
    void run(const TrackByte& b, size_t count) { out.insert(out.end(), count, b); }
    void data(bool fm, const uint8_t* bytes, size_t given, size_t size)
    {
        TrackByte b;
        b.fm = fm;
        const size_t at = out.size();
        out.resize(at + size, b);
        TrackByte* laid = out.data() + at;
        for (size_t i = 0; i < given; ++i)
            laid[i].value = bytes[i];
    }
    Mark mark() const { return out.size(); }
    void cut(Mark m) { out.resize(m); }

    std::vector<TrackByte>& out;
};

struct CellSink {
    static constexpr bool lays = true;
    struct Mark {
        size_t size;
        unsigned previous;
    };

    explicit CellSink(std::vector<uint8_t>& packed) : out(packed) { out.clear(); }
    void reserve(size_t cells) { out.reserve(cells / 8 + 1); }
    void put(const TrackByte& b)
    {
        if (b.fm) {
            fm(b.fmClock, b.value);
            return;
        }
        const CellTables& t = cellTables();
        mfm(!b.missingClock ? t.mfm[previous][b.value] : b.value == 0xC2 ? t.syncC2 : t.syncA1);
        previous = b.value & 1u;
    }
    void run(const TrackByte& b, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            put(b);
    }
    void data(bool isFm, const uint8_t* bytes, size_t given, size_t size)
    {
        const CellTables& t = cellTables();
        for (size_t i = 0; i < size; ++i) {
            const uint8_t value = i < given ? bytes[i] : 0x00;
            if (isFm) {
                fm(0xFF, value);
                continue;
            }
            mfm(t.mfm[previous][value]);
            previous = value & 1u;
        }
    }
    Mark mark() const { return Mark{out.size(), previous}; }
    void cut(Mark m)
    {
        out.resize(m.size);
        previous = m.previous;
    }

    std::vector<uint8_t>& out;
    unsigned previous = 0; // the last data bit laid

private:
    void mfm(uint16_t cells)
    {
        out.push_back(uint8_t(cells & 0xFFu));
        out.push_back(uint8_t(cells >> 8));
    }
    void fm(uint8_t clock, uint8_t value)
    {
        const CellTables& t = cellTables();
        const uint32_t cells = t.fmClock[clock] | t.fmData[value];
        out.push_back(uint8_t(cells & 0xFFu));
        out.push_back(uint8_t((cells >> 8) & 0xFFu));
        out.push_back(uint8_t((cells >> 16) & 0xFFu));
        out.push_back(uint8_t(cells >> 24));
        previous = value & 1u;
    }
};

// Lays bytes onto a track through `Sink`, counting the cells they take, and the CRC of each
// field as it goes.
template <class Sink> class Layer {
public:
    explicit Layer(Sink& sink) : sink_(sink) {}

    size_t cells() const { return cells_; }
    // Forgets the bytes laid since `cells` were.
    void cutTo(size_t cells) { cells_ = cells; }

    void bytes(bool fm, uint8_t value, size_t count)
    {
        cells_ += count * (fm ? 32 : 16);
        if constexpr (Sink::lays) {
            TrackByte b;
            b.value = value;
            b.fm = fm;
            sink_.run(b, count);
            for (size_t i = 0; i < count; ++i)
                crc_ = crcByte(crc_, value);
        }
    }
    void byte(bool fm, uint8_t value)
    {
        cells_ += fm ? 32 : 16;
        if constexpr (Sink::lays) {
            TrackByte b;
            b.value = value;
            b.fm = fm;
            sink_.put(b);
            crc_ = crcByte(crc_, value);
        }
    }
    // `size` bytes of `data`, zeros past its end.
    void data(bool fm, const std::vector<uint8_t>& data, size_t size)
    {
        cells_ += size * (fm ? 32 : 16);
        if constexpr (Sink::lays) {
            const size_t given = std::min(size, data.size());
            sink_.data(fm, data.data(), given, size);
            crc_ = crcCcitt(data.data(), given, crc_);
            for (size_t i = given; i < size; ++i)
                crc_ = crcByte(crc_, 0x00);
        }
    }
    // A mark: in MFM three A1 (or C2) syncs and the mark byte, in FM the mark with its clock.
    void mark(bool fm, uint8_t value, bool index = false)
    {
        cells_ += fm ? 32 : 64;
        if constexpr (Sink::lays) {
            crc_ = 0xFFFF;
            if (!fm) {
                for (int i = 0; i < 3; ++i) {
                    TrackByte sync;
                    sync.value = index ? 0xC2 : 0xA1;
                    sync.missingClock = true;
                    sink_.put(sync);
                    crc_ = crcByte(crc_, sync.value);
                }
                TrackByte b;
                b.value = value;
                b.idMark = value == markId;
                sink_.put(b);
                crc_ = crcByte(crc_, value);
                return;
            }
            TrackByte b;
            b.value = value;
            b.fm = true;
            b.fmClock = index ? fmClockIndex : fmClockMark;
            b.idMark = value == markId;
            sink_.put(b);
            crc_ = crcByte(crc_, value);
        }
    }
    // The CRC of the field since its mark, deliberately wrong when `spoil`.
    void crc(bool fm, bool spoil)
    {
        const uint16_t value = spoil ? uint16_t(~crc_) : crc_;
        byte(fm, uint8_t(value >> 8));
        byte(fm, uint8_t(value & 0xFF));
    }

private:
    Sink& sink_;
    size_t cells_ = 0;
    uint16_t crc_ = 0xFFFF;
};

struct Plan {
    bool written = false; // false: a status with no bit form
    bool dataField = false;
    bool deleted = false;
    bool idCrcError = false;
    bool dataCrcError = false;
};

Plan planOf(const Track& track, const Sector& s, Report& report)
{
    Plan p;
    // Named only where a note says it.
    const auto name = [&] { return sectorName(track, s); };
    if (s.status == statusNoAddress) {
        report.notes.push_back(name() + ": status 0xE0 (no address mark) has no form in bit cells; "
                                        "not written");
        return p;
    }
    p.written = true;
    p.deleted = s.deletedMark == statusDeleted || s.status == statusDeleted;
    p.idCrcError = s.status == statusIdCrc;
    p.dataCrcError = s.status == statusDataCrc;
    p.dataField = s.status != statusNoDataMark && !(p.idCrcError && s.data.empty());
    if (s.status != statusNormal && s.status != statusDeleted && s.status != statusIdCrc &&
        s.status != statusDataCrc && s.status != statusNoDataMark)
        report.notes.push_back(name() + ": status " + hex2(s.status) +
                               " has no form in bit cells; written as a sound sector");
    if (s.deletedMark != 0 && s.deletedMark != statusDeleted)
        report.notes.push_back(name() + ": deleted mark " + hex2(s.deletedMark) +
                               " has no form in bit cells; written as deleted data");
    else if ((s.status == statusNormal || s.status == statusDeleted) &&
             (s.deletedMark == statusDeleted) != (s.status == statusDeleted))
        report.notes.push_back(name() + ": deleted mark " + hex2(s.deletedMark) + " with status " +
                               hex2(s.status) +
                               " is written as deleted data, which reads back as both 0x10");
    if (s.status == statusNoDataMark && !s.data.empty())
        report.notes.push_back(name() + ": " + std::to_string(s.data.size()) +
                               " bytes of data of a sector with no data mark not written");
    if (p.dataField && s.data.size() != dataSizeOf(s.n))
        report.notes.push_back(name() + ": " + std::to_string(s.data.size()) +
                               " bytes of data written as the " + std::to_string(dataSizeOf(s.n)) +
                               " its size code holds");
    if (s.n > 7)
        report.notes.push_back(name() + ": size code " + std::to_string(s.n) +
                               " is read as 16384 bytes");
    return p;
}

template <class Sink>
void laySector(Layer<Sink>& layer, const Sector& s, const Plan& p, size_t gap3)
{
    const bool fm = s.density == d88::densityFm;
    const Gaps& g = fm ? fmGaps : mfmGaps;
    layer.bytes(fm, 0x00, g.sync);
    layer.mark(fm, markId);
    layer.byte(fm, s.c);
    layer.byte(fm, s.h);
    layer.byte(fm, s.r);
    layer.byte(fm, s.n);
    layer.crc(fm, p.idCrcError);
    layer.bytes(fm, g.fill, g.gap2);
    if (p.dataField) {
        layer.bytes(fm, 0x00, g.sync);
        layer.mark(fm, p.deleted ? markDeleted : markData);
        layer.data(fm, s.data, dataSizeOf(s.n));
        layer.crc(fm, p.dataCrcError);
    }
    layer.bytes(fm, g.fill, gap3);
}

size_t cellsOfAll(const std::vector<TrackByte>& bytes)
{
    size_t cells = 0;
    for (const TrackByte& b : bytes)
        cells += cellsOf(b);
    return cells;
}

} // namespace

uint16_t crcCcitt(const uint8_t* bytes, size_t size, uint16_t crc)
{
    const auto& t = crcTable.entry;
    unsigned value = crc;
    size_t i = 0;
    for (; size - i >= 8; i += 8) {
        const uint8_t* b = bytes + i;
        value = t[7][(value >> 8 ^ b[0]) & 0xFFu] ^ t[6][(value ^ b[1]) & 0xFFu] ^ t[5][b[2]] ^
                t[4][b[3]] ^ t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]];
    }
    for (; i < size; ++i)
        value = ((value << 8) ^ t[0][((value >> 8) ^ bytes[i]) & 0xFFu]) & 0xFFFFu;
    return uint16_t(value);
}

size_t cellsPerRevolution(int bitRate, int rpm)
{
    if (bitRate <= 0 || rpm <= 0)
        return 0;
    return size_t(bitRate) * 120000u / size_t(rpm);
}

int usualGap3(bool fm, int n, size_t count)
{
    struct Usual {
        bool fm;
        int n;
        size_t count;
        int gap3;
    };
    // The gaps the PC and PC-98 formats are written with.
    static const Usual usual[] = {
        {false, 1, 26, 0x36}, {false, 1, 16, 0x32}, {false, 2, 8, 0x54}, {false, 2, 9, 0x54},
        {false, 2, 15, 0x54}, {false, 2, 18, 0x6C}, {false, 3, 8, 0x74}, {false, 3, 5, 0x74},
        {true, 0, 26, 0x1B},  {true, 1, 15, 0x2A},  {true, 2, 8, 0x3A},
    };
    for (const Usual& u : usual)
        if (u.fm == fm && u.n == n && u.count == count)
            return u.gap3;
    static const int mfmByN[] = {0x20, 0x32, 0x54, 0x74};
    static const int fmByN[] = {0x1B, 0x2A, 0x3A, 0x3A};
    const int k = std::min(std::max(n, 0), 3);
    return fm ? fmByN[k] : mfmByN[k];
}

namespace {

template <class Sink> void layInto(const Track& track, size_t cells, Report& report, Sink& sink)
{
    std::vector<Plan> plans;
    bool allFm = !track.sectors.empty();
    size_t written = 0;
    for (const Sector& s : track.sectors) {
        plans.push_back(planOf(track, s, report));
        if (plans.back().written) {
            ++written;
            allFm = allFm && s.density == d88::densityFm;
        }
    }
    const bool fm = allFm && written > 0;
    const Gaps& g = fm ? fmGaps : mfmGaps;

    // The first sector written decides the usual gap; the sectors' cells with no gap 3 and the
    // cells each byte of gap 3 adds decide whether it fits.
    int n = 0;
    bool firstFm = fm;
    for (size_t i = 0; i < track.sectors.size(); ++i)
        if (plans[i].written) {
            n = track.sectors[i].n;
            firstFm = track.sectors[i].density == d88::densityFm;
            break;
        }
    CountOnly nowhere;
    Layer<CountOnly> probe(nowhere);
    size_t perGapByte = 0;
    for (size_t i = 0; i < track.sectors.size(); ++i)
        if (plans[i].written) {
            laySector(probe, track.sectors[i], plans[i], 0);
            perGapByte += track.sectors[i].density == d88::densityFm ? 32 : 16;
        }
    const size_t indexMarkBytes = fm ? 1 : 4;
    const size_t preambleCells = (g.gap4a + g.sync + indexMarkBytes + g.gap1) * (fm ? 32 : 16);
    const size_t fixed = preambleCells + probe.cells();
    size_t gap3 = size_t(usualGap3(firstFm, n, written));
    if (fixed + gap3 * perGapByte > cells)
        gap3 = cells > fixed && perGapByte > 0 ? std::min(gap3, (cells - fixed) / perGapByte) : 0;
    if (gap3 < 1)
        gap3 = 1;
    if (written > 0 && fixed + gap3 * perGapByte > cells)
        report.notes.push_back("cylinder " + std::to_string(track.cylinder) + " head " +
                               std::to_string(track.head) + ": the sectors need " +
                               std::to_string(fixed + gap3 * perGapByte) +
                               " cells, a revolution holds " + std::to_string(cells) +
                               "; written longer than a revolution");

    sink.reserve(std::min(std::max(cells, fixed + gap3 * perGapByte), cells * 4));
    Layer<Sink> layer(sink);
    if (written > 0) {
        layer.bytes(fm, g.fill, g.gap4a);
        layer.bytes(fm, 0x00, g.sync);
        layer.mark(fm, markIndex, true);
        layer.bytes(fm, g.fill, g.gap1);
        const size_t limit = cells * 4;
        for (size_t i = 0; i < track.sectors.size(); ++i) {
            if (!plans[i].written)
                continue;
            const auto before = sink.mark();
            const size_t laidBefore = layer.cells();
            laySector(layer, track.sectors[i], plans[i], gap3);
            if (layer.cells() > limit) {
                sink.cut(before);
                layer.cutTo(laidBefore);
                report.notes.push_back(sectorName(track, track.sectors[i]) + " and the " +
                                       std::to_string(track.sectors.size() - i - 1) +
                                       " sectors after it not written: the track would run "
                                       "past four revolutions");
                break;
            }
        }
    }
    const size_t byteCells = fm ? 32 : 16;
    if (layer.cells() < cells)
        layer.bytes(fm, g.fill, (cells - layer.cells()) / byteCells);
}

} // namespace

void layTrack(const Track& track, size_t cells, Report& report, std::vector<TrackByte>& out)
{
    ByteSink sink(out);
    layInto(track, cells, report, sink);
}

void layTrackCells(const Track& track, size_t cells, Report& report, std::vector<uint8_t>& packed)
{
    CellSink sink(packed);
    layInto(track, cells, report, sink);
}

std::vector<TrackByte> layTrack(const Track& track, size_t cells, Report& report)
{
    std::vector<TrackByte> out;
    layTrack(track, cells, report, out);
    return out;
}

void packCells(const std::vector<TrackByte>& bytes, std::vector<uint8_t>& packed)
{
    CellSink sink(packed);
    sink.reserve(cellsOfAll(bytes));
    for (const TrackByte& b : bytes)
        sink.put(b);
}

std::vector<uint8_t> packCells(const std::vector<TrackByte>& bytes)
{
    std::vector<uint8_t> packed;
    packCells(bytes, packed);
    return packed;
}

std::vector<uint8_t> encodeCells(const std::vector<TrackByte>& bytes)
{
    const std::vector<uint8_t> packed = packCells(bytes);
    std::vector<uint8_t> cells(packed.size() * 8);
    for (size_t i = 0; i < cells.size(); ++i)
        cells[i] = uint8_t((packed[i >> 3] >> (i & 7)) & 1u);
    return cells;
}

void assembleSectors(const std::vector<MarkHit>& hits, const ByteSource& source, Track& track,
                     Report& report)
{
    static const uint8_t syncs[3] = {0xA1, 0xA1, 0xA1};
    const size_t budget = source.trackBytes() * 4;
    size_t dataRead = 0;
    for (size_t k = 0; k < hits.size(); ++k) {
        const MarkHit& id = hits[k];
        if (id.mark != markId)
            continue;
        uint8_t field[6];
        bool whole = true;
        for (size_t i = 0; i < 6 && whole; ++i) {
            const int b = source.byteAt(id, i);
            whole = b >= 0;
            field[i] = uint8_t(b < 0 ? 0 : b);
        }
        if (!whole) {
            report.notes.push_back("cylinder " + std::to_string(track.cylinder) + " head " +
                                   std::to_string(track.head) +
                                   ": an ID cut short by the end of the track not read");
            continue;
        }
        uint16_t crc = id.fm ? 0xFFFF : crcCcitt(syncs, 3);
        crc = crcCcitt(&id.mark, 1, crc);
        crc = crcCcitt(field, 4, crc);
        Sector s;
        s.c = field[0];
        s.h = field[1];
        s.r = field[2];
        s.n = field[3];
        s.density = id.fm ? d88::densityFm : d88::densityMfm;
        const bool idCrcError = crc != (uint16_t(field[4] << 8) | field[5]);

        const MarkHit* data = nullptr;
        const size_t reach = (id.fm ? fmDataReach : mfmDataReach) * id.unit;
        for (size_t j = k + 1; j < hits.size() && hits[j].mark != markId; ++j) {
            if (hits[j].mark != markData && hits[j].mark != markDeleted)
                continue;
            if (hits[j].at > id.at + 7 * id.unit && hits[j].at - id.at <= reach)
                data = &hits[j];
            break;
        }
        if (!data) {
            s.status = idCrcError ? statusIdCrc : statusNoDataMark;
            track.sectors.push_back(s);
            continue;
        }
        const size_t size = dataSizeOf(s.n);
        if (size > budget - dataRead) {
            report.notes.push_back("cylinder " + std::to_string(track.cylinder) + " head " +
                                   std::to_string(track.head) +
                                   ": sectors overlapping past four times the track's bytes; "
                                   "the rest not read");
            return;
        }
        dataRead += size;
        s.data.resize(size);
        s.data.resize(source.bytesAt(*data, 0, size, s.data.data()));
        const bool cut = s.data.size() < size;
        const int crcHigh = cut ? -1 : source.byteAt(*data, size);
        const int crcLow = cut ? -1 : source.byteAt(*data, size + 1);
        bool dataCrcError = true;
        if (crcHigh >= 0 && crcLow >= 0) {
            uint16_t dataCrc = data->fm ? 0xFFFF : crcCcitt(syncs, 3);
            dataCrc = crcCcitt(&data->mark, 1, dataCrc);
            dataCrc = crcCcitt(s.data.data(), s.data.size(), dataCrc);
            dataCrcError = dataCrc != uint16_t(unsigned(crcHigh) << 8 | unsigned(crcLow));
        } else {
            report.notes.push_back(sectorName(track, s) +
                                   ": data cut short by the end of the "
                                   "track, " +
                                   std::to_string(s.data.size()) + " bytes read");
        }
        const bool deleted = data->mark == markDeleted;
        s.deletedMark = deleted ? statusDeleted : 0;
        s.status = idCrcError     ? statusIdCrc
                   : dataCrcError ? statusDataCrc
                   : deleted      ? statusDeleted
                                  : statusNormal;
        track.sectors.push_back(std::move(s));
    }
}

namespace {

class CellSource : public ByteSource {
public:
    CellSource(const uint8_t* packed, size_t count) : packed_(packed), count_(count) {}
    int byteAt(const MarkHit& hit, size_t index) const override
    {
        const size_t start = hit.at + hit.unit * (index + 1);
        if (start > count_ || count_ - start < hit.unit)
            return -1;
        if (hit.unit == 16) {
            // The data cells of the byte's 16, odd ones from where it starts.
            const size_t at = start >> 3;
            const size_t bytes = (count_ + 7) / 8;
            uint32_t word = uint32_t(packed_[at]) | uint32_t(packed_[at + 1]) << 8;
            if (at + 2 < bytes)
                word |= uint32_t(packed_[at + 2]) << 16;
            word >>= start & 7;
            const CellTables& t = cellTables();
            return int(unsigned(t.dataNibble[word & 0xFFu]) << 4 |
                       t.dataNibble[(word >> 8) & 0xFFu]);
        }
        const size_t half = hit.unit / 16;
        unsigned value = 0;
        for (size_t bit = 0; bit < 8; ++bit)
            value = value << 1 | cellAt(start + (2 * bit + 1) * half);
        return int(value);
    }

    size_t bytesAt(const MarkHit& hit, size_t index, size_t count, uint8_t* out) const override
    {
        if (hit.unit != 16)
            return ByteSource::bytesAt(hit, index, count, out);
        // The bytes whole before the end of the cells, each the data cells of its 16.
        const size_t start = hit.at + 16 * (index + 1);
        const size_t whole = start > count_ ? 0 : (count_ - start) / 16;
        const size_t n = std::min(count, whole);
        const CellTables& t = cellTables();
        const size_t shift = start & 7;
        const uint8_t* from = packed_ + (start >> 3);
        for (size_t i = 0; i < n; ++i) {
            uint32_t word = uint32_t(from[2 * i]) | uint32_t(from[2 * i + 1]) << 8;
            if (shift != 0)
                word |= uint32_t(from[2 * i + 2]) << 16;
            word >>= shift;
            out[i] = uint8_t(t.dataNibble[word & 0xFFu] << 4 | t.dataNibble[(word >> 8) & 0xFFu]);
        }
        return n;
    }

    size_t trackBytes() const override { return count_ / 16; }

private:
    unsigned cellAt(size_t i) const { return (packed_[i >> 3] >> (i & 7)) & 1u; }

    const uint8_t* packed_;
    size_t count_;
};

// The cells of an FM byte with its clock, at `step` cells per half bit (clock, data; or clock,
// 0, data, 0).
uint64_t fmPattern(uint8_t clock, uint8_t data, int step)
{
    uint64_t pattern = 0;
    for (int bit = 7; bit >= 0; --bit) {
        pattern = pattern << step | uint64_t((clock >> bit) & 1u) << (step - 1);
        pattern = pattern << step | uint64_t((data >> bit) & 1u) << (step - 1);
    }
    return pattern;
}

constexpr uint64_t mfmSyncCells = uint64_t(mfmSyncA1) << 32 | uint64_t(mfmSyncA1) << 16 | mfmSyncA1;

// A mark ending in a byte of cells holds the whole byte before it, and one of 32 cells or more
// the byte before that too, as cells the mark's pattern fixes for each place in the byte it
// ends at. places[b2 | b1 << 8] says at which places (bit r for the r-th cell of the byte) a
// mark can end after the packed bytes b2 and b1, so that the cells are tested only there.
struct MarkPlaces {
    uint8_t places[65536];

    MarkPlaces()
    {
        const CellTables& tables = cellTables();
        static const uint8_t marks[] = {markId, markData, markDeleted};
        uint8_t syncLast[256] = {}, syncBefore[256] = {}, fm1Last[256] = {}, fm2Last[256] = {},
                fm2Before[256] = {};
        for (unsigned r = 0; r < 8; ++r) {
            const uint8_t bit = uint8_t(1u << r);
            auto mark = [&](uint8_t* table, uint64_t pattern, unsigned from) {
                const uint8_t cells = uint8_t((pattern >> from) & 0xFFu);
                for (unsigned v = 0; v < 256; ++v)
                    if (tables.timeOrder[v] == cells)
                        table[v] = uint8_t(table[v] | bit);
            };
            mark(syncLast, mfmSyncCells, r + 1);
            mark(syncBefore, mfmSyncCells, r + 9);
            for (const uint8_t m : marks) {
                mark(fm1Last, fmPattern(fmClockMark, m, 1), r + 1);
                mark(fm2Last, fmPattern(fmClockMark, m, 2), r + 1);
                mark(fm2Before, fmPattern(fmClockMark, m, 2), r + 9);
            }
        }
        for (unsigned last = 0; last < 256; ++last)
            for (unsigned before = 0; before < 256; ++before)
                places[before | last << 8] =
                    uint8_t((syncLast[last] & syncBefore[before]) | fm1Last[last] |
                            (fm2Last[last] & fm2Before[before]));
    }
};

const MarkPlaces& markPlaces()
{
    static const MarkPlaces places;
    return places;
}

} // namespace

void decodeCells(const std::vector<uint8_t>& cells, Track& track, Report& report)
{
    std::vector<uint8_t> packed((cells.size() + 7) / 8, 0);
    for (size_t i = 0; i < cells.size(); ++i)
        packed[i >> 3] = uint8_t(packed[i >> 3] | (cells[i] & 1u) << (i & 7));
    decodePackedCells(packed.data(), cells.size(), track, report);
}

void decodePackedCells(const uint8_t* packed, size_t count, Track& track, Report& report)
{
    static const uint8_t marks[] = {markId, markData, markDeleted};
    uint64_t fm1[3], fm2[3];
    for (int i = 0; i < 3; ++i) {
        fm1[i] = fmPattern(fmClockMark, marks[i], 1);
        fm2[i] = fmPattern(fmClockMark, marks[i], 2);
    }
    const uint64_t mfmSync = mfmSyncCells;
    const MarkHit probe{0, 16, false, 0};
    const CellSource source(packed, count);
    const CellTables& tables = cellTables();

    // The three marks of each kind share their first four bits, and so their first cells: a
    // cheap test of those comes first, the whole pattern only after it.
    const uint32_t fm1Prefix = uint32_t(fm1[0] >> 8);
    const uint32_t fm2Prefix = uint32_t(fm2[0] >> 16);
    std::vector<MarkHit> hits;
    auto look = [&](uint64_t shift, size_t i) {
        if (i < 15)
            return;
        if ((shift & 0xFFFFu) == mfmSyncA1 && i + 1 >= 48 &&
            (shift & 0xFFFFFFFFFFFFull) == mfmSync) {
            MarkHit at = probe;
            at.at = i + 1 - 16; // so that byte 0 after it is the mark itself
            const int mark = source.byteAt(at, 0);
            if (mark == markId || mark == markData || mark == markDeleted)
                hits.push_back(MarkHit{i + 1, 16, false, uint8_t(mark)});
        }
        if (((shift >> 8) & 0xFFu) == fm1Prefix)
            for (int k = 0; k < 3; ++k)
                if ((shift & 0xFFFFu) == fm1[k])
                    hits.push_back(MarkHit{i + 1 - 16, 16, true, marks[k]});
        if (i + 1 >= 32 && ((shift >> 16) & 0xFFFFu) == fm2Prefix)
            for (int k = 0; k < 3; ++k)
                if ((shift & 0xFFFFFFFFu) == fm2[k])
                    hits.push_back(MarkHit{i + 1 - 32, 32, true, marks[k]});
    };

    const MarkPlaces& marksAt = markPlaces();
    uint64_t shift = 0;
    const size_t bytes = (count + 7) / 8;
    for (size_t m = 0; m < bytes; ++m) {
        const unsigned cells = tables.timeOrder[packed[m]];
        const unsigned places =
            m < 2 ? 0xFFu : marksAt.places[unsigned(packed[m - 2]) | unsigned(packed[m - 1]) << 8];
        for (unsigned r = 0; r < 8 && places != 0; ++r)
            if ((places >> r) & 1u && m * 8 + r < count)
                look(shift << (r + 1) | cells >> (7 - r), m * 8 + r);
        shift = shift << 8 | cells;
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const MarkHit& a, const MarkHit& b) { return a.at < b.at; });
    assembleSectors(hits, source, track, report);
}

} // namespace d88formats
