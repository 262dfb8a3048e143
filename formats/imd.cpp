// ImageDisk (IMD), as this reader and writer take it.
//
// A header line "IMD v.vv: dd/mm/yyyy hh:mm:ss", CR LF, a free comment and the byte 0x1A; then
// the tracks, each: the mode (0 to 2: FM at 500, 300 and 250 kbit/s; 3 to 5: MFM at the same
// rates), the cylinder, the head (bit 7: a cylinder map follows, bit 6: a head map follows), the
// sector count, the size code (128 << code bytes, one size for the whole track), the map of R in
// the order the sectors stand, the optional maps of C and H, and then one data record per sector:
// a type byte (0 no data, 1 normal, 2 one byte repeated, 3 and 4 the same with a deleted-data
// mark, 5 and 6 with a data error, 7 and 8 deleted with a data error) and its bytes.
//
// What IMD cannot hold: mixed sizes and mixed densities on one track, statuses besides a data
// error, and an ID error or a missing address mark; the writer notes each such sector.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "formats/formats.h"

namespace d88formats {

namespace {

constexpr char signature[] = "IMD ";
constexpr uint8_t commentEnd = 0x1A;
constexpr uint8_t cylinderMapFlag = 0x80;
constexpr uint8_t headMapFlag = 0x40;
constexpr int maxSizeCode = 6;
constexpr uint8_t sizeTableCode = 0xFF;

// Modes 0 to 2 are FM, 3 to 5 MFM, each group at 500, 300 and 250 kbit/s.
constexpr int rate500 = 0, rate300 = 1, rate250 = 2;

// The model's deleted mark and status a record type stands for.
struct RecordMeaning {
    bool data, compressed, deleted, error;
};
const RecordMeaning recordMeanings[9] = {
    {false, false, false, false}, {true, false, false, false}, {true, true, false, false},
    {true, false, true, false},   {true, true, true, false},   {true, false, false, true},
    {true, true, false, true},    {true, false, true, true},   {true, true, true, true},
};

uint8_t recordType(bool compressed, bool deleted, bool error)
{
    return uint8_t(1 + (compressed ? 1 : 0) + (deleted ? 2 : 0) + (error ? 4 : 0));
}

void applyRecord(const RecordMeaning& m, Sector& s)
{
    s.deletedMark = m.deleted ? statusDeleted : 0;
    if (!m.data)
        s.status = statusNoDataMark;
    else if (m.error)
        s.status = statusDataCrc;
    else
        s.status = m.deleted ? statusDeleted : statusNormal;
}

std::string hex2(uint8_t v)
{
    char text[4];
    snprintf(text, sizeof text, "%02X", v);
    return text;
}

} // namespace

int sniffImd(const uint8_t* bytes, size_t size)
{
    if (size < 4 || std::string(reinterpret_cast<const char*>(bytes), 4) != signature)
        return 0;
    return 100;
}

bool readImd(const uint8_t* bytes, size_t size, const ReadOptions&, Disk& disk, Report& report)
{
    if (sniffImd(bytes, size) == 0) {
        report.reason = "not an IMD file (no \"IMD \" signature)";
        return false;
    }
    const uint8_t* end = std::find(bytes, bytes + size, commentEnd);
    if (end == bytes + size) {
        report.reason = "the comment has no end byte 0x1A";
        return false;
    }
    const std::string text(reinterpret_cast<const char*>(bytes), size_t(end - bytes));
    const size_t lineEnd = text.find("\r\n");
    disk = Disk();
    disk.comment = lineEnd == std::string::npos ? "" : text.substr(lineEnd + 2);

    std::map<std::pair<int, int>, Track> tracks;
    bool any500 = false;
    int cylinders = 0;
    size_t at = size_t(end - bytes) + 1;
    while (at < size) {
        if (size - at < 5) {
            report.reason = "a track header is cut off at offset " + std::to_string(at);
            return false;
        }
        const uint8_t* h = bytes + at;
        const int mode = h[0], cylinder = h[1], headByte = h[2], count = h[3], code = h[4];
        const std::string where = "the track at offset " + std::to_string(at);
        if (mode > 5) {
            report.reason = where + " has mode " + std::to_string(mode) + ", not 0 to 5";
            return false;
        }
        if ((headByte & ~(cylinderMapFlag | headMapFlag)) > 1) {
            report.reason = where + " has head " + std::to_string(headByte & 0x3F);
            return false;
        }
        if (code == sizeTableCode) {
            report.reason = where + " has a table of sector sizes (size code 0xFF), not read";
            return false;
        }
        if (code > maxSizeCode) {
            report.reason = where + " has size code " + std::to_string(code) + ", not 0 to 6";
            return false;
        }
        at += 5;
        const size_t maps =
            1 + ((headByte & cylinderMapFlag) ? 1 : 0) + ((headByte & headMapFlag) ? 1 : 0);
        if (size - at < maps * size_t(count)) {
            report.reason = where + " has its sector maps cut off";
            return false;
        }
        const uint8_t* rMap = bytes + at;
        at += size_t(count);
        const uint8_t* cMap = nullptr;
        const uint8_t* hMap = nullptr;
        if (headByte & cylinderMapFlag) {
            cMap = bytes + at;
            at += size_t(count);
        }
        if (headByte & headMapFlag) {
            hMap = bytes + at;
            at += size_t(count);
        }
        Track track;
        track.cylinder = cylinder;
        track.head = headByte & 1;
        const size_t sectorSize = size_t(128) << code;
        for (int i = 0; i < count; ++i) {
            if (at >= size) {
                report.reason = where + " has its data records cut off";
                return false;
            }
            const uint8_t type = bytes[at++];
            if (type > 8) {
                report.reason = where + " has a data record of type " + std::to_string(type);
                return false;
            }
            Sector s;
            s.c = cMap ? cMap[i] : uint8_t(cylinder);
            s.h = hMap ? hMap[i] : uint8_t(track.head);
            s.r = rMap[i];
            s.n = uint8_t(code);
            s.density = mode < 3 ? d88::densityFm : d88::densityMfm;
            const RecordMeaning& m = recordMeanings[type];
            applyRecord(m, s);
            if (m.compressed) {
                if (at >= size) {
                    report.reason = where + " has its data records cut off";
                    return false;
                }
                s.data.assign(sectorSize, bytes[at++]);
            } else if (m.data) {
                if (size - at < sectorSize) {
                    report.reason = where + " has its data records cut off";
                    return false;
                }
                s.data.assign(bytes + at, bytes + at + sectorSize);
                at += sectorSize;
            }
            track.sectors.push_back(std::move(s));
        }
        if (mode % 3 == rate500)
            any500 = true;
        cylinders = std::max(cylinders, cylinder + 1);
        const auto key = std::make_pair(track.cylinder, track.head);
        if (tracks.count(key)) {
            report.reason = "cylinder " + std::to_string(cylinder) + " head " +
                            std::to_string(track.head) + " is given twice";
            return false;
        }
        tracks.emplace(key, std::move(track));
    }
    // 300 kbit/s is a 2D or 2DD disk turned at 360 rpm in a high-density drive.
    disk.mediaType = any500 ? media2hd : cylinders > 42 ? media2dd : media2d;
    for (auto& entry : tracks)
        disk.tracks.push_back(std::move(entry.second));
    return true;
}

namespace {

std::string headerLine()
{
    time_t now = time(nullptr);
    // A fixed date makes a reproducible file, as reproducible builds ask.
    if (const char* epoch = getenv("SOURCE_DATE_EPOCH"))
        now = time_t(strtoll(epoch, nullptr, 10));
    struct tm t;
    gmtime_r(&now, &t);
    char line[64];
    snprintf(line, sizeof line, "IMD 1.18: %02d/%02d/%04d %02d:%02d:%02d\r\n", t.tm_mday,
             t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return line;
}

// The most frequent of `values`, the smallest of equals.
template <typename T> T mostFrequent(const std::vector<T>& values)
{
    std::map<T, int> counts;
    for (T v : values)
        ++counts[v];
    T best = values.front();
    int bestCount = 0;
    for (const auto& c : counts)
        if (c.second > bestCount) {
            best = c.first;
            bestCount = c.second;
        }
    return best;
}

} // namespace

bool writeImd(const Disk& disk, const WriteOptions&, std::vector<uint8_t>& out, Report& report)
{
    std::vector<uint8_t> file;
    // No comment of our own: one would come back as the disk's, which D88 cannot hold.
    std::string comment = disk.comment;
    const size_t stop = comment.find(char(commentEnd));
    if (stop != std::string::npos) {
        comment.resize(stop);
        report.notes.push_back("the comment is cut at its byte 0x1A, which IMD ends it with");
    }
    const std::string header = headerLine() + comment;
    file.insert(file.end(), header.begin(), header.end());
    file.push_back(commentEnd);

    const int rate = disk.mediaType == media2hd ? rate500 : rate250;
    int cylinders = 0;
    for (const Track& track : disk.tracks)
        if (!track.sectors.empty())
            cylinders = std::max(cylinders, track.cylinder + 1);
    // The reader takes the media from the rate and the cylinders.
    const uint8_t mediaBack = rate == rate500 ? media2hd : cylinders > 42 ? media2dd : media2d;
    if (mediaBack != disk.mediaType)
        report.notes.push_back("the media type 0x" + hex2(disk.mediaType) +
                               " cannot be held; read back as 0x" + hex2(mediaBack));
    for (const Track& track : disk.tracks) {
        if (track.sectors.empty())
            continue;
        std::vector<const Sector*> sectors;
        for (const Sector& s : track.sectors)
            sectors.push_back(&s);
        if (sectors.size() > 255) {
            for (size_t i = 255; i < sectors.size(); ++i)
                report.notes.push_back(sectorName(track, *sectors[i]) +
                                       ": dropped, IMD holds 255 sectors a track");
            sectors.resize(255);
        }
        if (track.cylinder > 255 || track.head > 1 || track.cylinder < 0 || track.head < 0) {
            for (const Sector* s : sectors)
                report.notes.push_back(sectorName(track, *s) +
                                       ": dropped, IMD holds cylinders 0 to 255 and heads 0, 1");
            continue;
        }
        std::vector<uint8_t> sizes, densities;
        for (const Sector* s : sectors) {
            sizes.push_back(s->n);
            densities.push_back(s->density == d88::densityFm ? d88::densityFm : d88::densityMfm);
        }
        const uint8_t code = std::min<uint8_t>(mostFrequent(sizes), maxSizeCode);
        const uint8_t density = mostFrequent(densities);
        const size_t sectorSize = size_t(128) << code;
        bool cMap = false, hMap = false;
        for (const Sector* s : sectors) {
            cMap = cMap || s->c != track.cylinder;
            hMap = hMap || s->h != track.head;
        }
        file.push_back(uint8_t(rate + (density == d88::densityFm ? 0 : 3)));
        file.push_back(uint8_t(track.cylinder));
        file.push_back(
            uint8_t(track.head | (cMap ? cylinderMapFlag : 0) | (hMap ? headMapFlag : 0)));
        file.push_back(uint8_t(sectors.size()));
        file.push_back(code);
        for (const Sector* s : sectors)
            file.push_back(s->r);
        if (cMap)
            for (const Sector* s : sectors)
                file.push_back(s->c);
        if (hMap)
            for (const Sector* s : sectors)
                file.push_back(s->h);
        for (const Sector* s : sectors) {
            const std::string name = sectorName(track, *s);
            if (s->n != code)
                report.notes.push_back(name + ": written with the track's size code " +
                                       std::to_string(code) + ", IMD holds one size a track");
            const uint8_t sDensity = s->density == d88::densityFm ? d88::densityFm : 0;
            if (sDensity != density || s->density != sDensity)
                report.notes.push_back(name + ": written in the track's density (" +
                                       (density == d88::densityFm ? "FM" : "MFM") +
                                       "), IMD holds one density a track");
            const bool deleted = s->deletedMark != 0 || s->status == statusDeleted;
            const bool error = s->status == statusDataCrc;
            const bool noData =
                s->status == statusNoDataMark || s->status == statusNoAddress || s->data.empty();
            // What a reading of the record gives back, against what the sector holds.
            Sector back;
            if (noData)
                applyRecord(recordMeanings[0], back);
            else
                applyRecord(recordMeanings[recordType(false, deleted, error)], back);
            if (back.status != s->status || back.deletedMark != s->deletedMark)
                report.notes.push_back(name + ": status 0x" + hex2(s->status) +
                                       (s->deletedMark ? " with a deleted mark" : "") +
                                       " cannot be held; read back as status 0x" +
                                       hex2(back.status));
            if (noData) {
                if (!s->data.empty())
                    report.notes.push_back(name + ": its " + std::to_string(s->data.size()) +
                                           " bytes of data dropped, IMD holds none for a sector "
                                           "of status 0x" +
                                           hex2(s->status));
                file.push_back(0);
                continue;
            }
            std::vector<uint8_t> data = s->data;
            if (data.size() != sectorSize) {
                report.notes.push_back(name + ": " + std::to_string(data.size()) +
                                       " bytes of data written as " + std::to_string(sectorSize) +
                                       (data.size() < sectorSize ? ", filled with 0x00" : ", cut"));
                data.resize(sectorSize, 0);
            }
            const bool same =
                std::all_of(data.begin(), data.end(), [&](uint8_t b) { return b == data[0]; });
            file.push_back(recordType(same, deleted, error));
            if (same)
                file.push_back(data[0]);
            else
                file.insert(file.end(), data.begin(), data.end());
        }
    }
    out.insert(out.end(), file.begin(), file.end());
    return true;
}

} // namespace d88formats
