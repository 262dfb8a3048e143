#include "compare/sectors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <unordered_set>

namespace d88compare {

std::string Dump::name() const
{
    size_t length = 0;
    while (length < size_t(d88::nameSize) && nameField[length] != 0)
        ++length;
    return std::string(reinterpret_cast<const char*>(nameField), length);
}

const Slot* Dump::find(int slot) const
{
    auto at = std::lower_bound(slots.begin(), slots.end(), slot,
                               [](const Slot& s, int wanted) { return s.slot < wanted; });
    return at != slots.end() && at->slot == slot ? &*at : nullptr;
}

bool readDump(d88::D88File& disk, Dump& dump, std::string& reason)
{
    dump = Dump();
    const uint8_t* header = disk.getHeaderBytes();
    std::memcpy(dump.nameField, header + d88::nameOffset, sizeof dump.nameField);
    std::memcpy(dump.reserved, header + d88::nameFieldSize, sizeof dump.reserved);
    dump.writeProtect = disk.getWriteProtect();
    dump.mediaType = disk.getMediaType();
    // Grown until a walk fits with room to spare, so that none is cut short; most tracks are
    // a few dozen records.
    std::vector<d88::Record> walk(256);
    std::unordered_set<uint32_t> seen;
    for (int32_t slot = 0; slot < d88::trackSlots; ++slot) {
        const int32_t offset = disk.getTrackOffset(slot);
        if (offset == 0)
            continue;
        Slot s;
        s.slot = slot;
        s.offset = uint32_t(offset);
        int32_t n = 0;
        while ((n = disk.readSearchedRecords(slot, walk.data(), int32_t(walk.size()))) ==
                   int32_t(walk.size()) &&
               walk.size() <= size_t(d88::maxRecords))
            walk.resize(walk.size() * 4);
        seen.clear();
        for (int32_t i = 0; i < n; ++i) {
            const d88::Record& rec = walk[size_t(i)];
            Sector sector;
            sector.c = rec.c;
            sector.h = rec.h;
            sector.r = rec.r;
            sector.n = rec.n;
            if (!seen.insert(sector.id()).second)
                continue; // a search for this ID finds the earlier record
            sector.density = rec.density;
            sector.deletedMark = rec.deletedMark;
            sector.status = rec.status;
            sector.dataSize = rec.dataSize;
            disk.readBytes(rec.dataOffset - d88::recordHeaderSize + 9, sector.reserved,
                           int32_t(sizeof sector.reserved));
            sector.data.resize(size_t(std::max(rec.dataSize, 0)));
            const int32_t got =
                disk.readBytes(rec.dataOffset, sector.data.data(), int32_t(sector.data.size()));
            sector.data.resize(size_t(std::max(got, 0)));
            s.sectors.push_back(std::move(sector));
        }
        if (disk.getReadError() != 0) {
            reason = std::strerror(disk.getReadError());
            return false;
        }
        dump.slots.push_back(std::move(s));
    }
    return true;
}

bool sameRead(const Sector& a, const Sector& b)
{
    return a.id() == b.id() && a.density == b.density && a.deletedMark == b.deletedMark &&
           a.status == b.status && a.dataSize == b.dataSize && a.data == b.data;
}

std::string runName(int slot, int c, int h, int n, int firstR, int lastR)
{
    std::string text = "slot " + std::to_string(slot) + " (C" + std::to_string(c) + " H" +
                       std::to_string(h) + " N" + std::to_string(n) + ") R" +
                       std::to_string(firstR);
    if (lastR != firstR)
        text += "-" + std::to_string(lastR);
    return text;
}

std::string shownName(const std::string& name)
{
    std::string out;
    for (unsigned char ch : name) {
        if (ch >= 0x20 && ch < 0x7F && ch != '\\' && ch != '"')
            out += char(ch);
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", ch);
            out += hex;
        }
    }
    return out;
}

std::vector<std::pair<size_t, size_t>> runsOf(std::vector<Mark>& marks)
{
    auto place = [](const Mark& m) { return std::tie(m.slot, m.c, m.h, m.n); };
    std::sort(marks.begin(), marks.end(), [&](const Mark& a, const Mark& b) {
        return std::tie(a.slot, a.c, a.h, a.n, a.kind, a.key, a.r) <
               std::tie(b.slot, b.c, b.h, b.n, b.kind, b.key, b.r);
    });
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t i = 0; i < marks.size();) {
        size_t j = i + 1;
        while (j < marks.size() && place(marks[j]) == place(marks[i]) &&
               marks[j].kind == marks[i].kind && marks[j].key == marks[i].key &&
               marks[j].r == marks[j - 1].r + 1)
            ++j;
        runs.emplace_back(i, j);
        i = j;
    }
    std::sort(runs.begin(), runs.end(), [&](const auto& a, const auto& b) {
        const Mark& x = marks[a.first];
        const Mark& y = marks[b.first];
        return std::tie(x.slot, x.c, x.h, x.n, x.r, x.kind) <
               std::tie(y.slot, y.c, y.h, y.n, y.r, y.kind);
    });
    return runs;
}

} // namespace d88compare
