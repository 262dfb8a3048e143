#include "layout/ranges.h"

#include <algorithm>

#include "common/text.h"

namespace d88layout {

std::string sectorRanges(const std::vector<SectorName>& given, size_t shown)
{
    // In R order, by counting: a track of thousands of records is put in order in one pass.
    size_t starts[257] = {};
    for (const SectorName& n : given)
        ++starts[size_t(n.r & 0xFF) + 1];
    for (size_t r = 1; r <= 256; ++r)
        starts[r] += starts[r - 1];
    std::vector<const SectorName*> order(given.size());
    for (const SectorName& n : given)
        order[starts[size_t(n.r & 0xFF)]++] = &n;
    struct InOrder {
        const std::vector<const SectorName*>& order;
        const SectorName& operator[](size_t i) const { return *order[i]; }
        size_t size() const { return order.size(); }
    } names{order};
    auto alike = [](const SectorName& a, const SectorName& b) {
        return a.before == b.before && a.after == b.after;
    };
    std::string out;
    size_t pieces = 0, i = 0;
    while (i < names.size() && pieces < shown) {
        const SectorName& first = names[i];
        out += (i ? ", " : "") + first.before + "R";
        // The numbers of the names that follow with the same words.
        for (bool firstPiece = true; i < names.size() && pieces < shown && alike(names[i], first);
             firstPiece = false, ++pieces) {
            size_t run = i + 1;
            while (run < names.size() && alike(names[run], first) &&
                   names[run].r == names[run - 1].r + 1)
                ++run;
            out += (firstPiece ? "" : ",") + std::to_string(names[i].r);
            if (run - i >= 3) {
                out += "-" + std::to_string(names[run - 1].r);
                i = run;
            } else {
                ++i;
            }
        }
        out += first.after;
    }
    if (i < names.size())
        out += " and " + d88common::counted(int64_t(names.size() - i), "more sector");
    return out;
}

std::string slotRanges(std::vector<int> slots, size_t shown)
{
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    std::string out;
    size_t pieces = 0, i = 0;
    for (; i < slots.size() && pieces < shown; ++pieces) {
        size_t run = i + 1;
        while (run < slots.size() && slots[run] == slots[run - 1] + 1)
            ++run;
        out += (i ? ", " : "") + std::to_string(slots[i]);
        if (run - i >= 3) {
            out += "-" + std::to_string(slots[run - 1]);
            i = run;
        } else {
            ++i;
        }
    }
    if (i < slots.size())
        out += " and " + d88common::counted(int64_t(slots.size() - i), "more slot");
    return out;
}

} // namespace d88layout
