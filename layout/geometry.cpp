#include "layout/geometry.h"

#include <algorithm>
#include <vector>

#include "d88/format.h"
#include "layout/layout.h"

namespace d88layout {

size_t Geometry::trackBytes(int c, int h) const
{
    const int code = c == 0 && h == 0 && fmTrack0N >= 0 ? fmTrack0N : n;
    return sectors() * (size_t(128) << code);
}

size_t Geometry::bytes() const
{
    size_t total = 0;
    for (int c = 0; c < cylinders; ++c)
        for (int h = 0; h < heads; ++h)
            total += trackBytes(c, h);
    return total;
}

std::string checkGeometry(const Geometry& g)
{
    // A record's data size is 16 bits: no sector of a size code above 8 is ever whole.
    if (g.n > 8)
        return "the tracks hold sectors of size code " + std::to_string(g.n) +
               ", larger than a record can hold; give --size";
    if (g.cylinders <= 0)
        return "the geometry holds no cylinder; give --cylinders";
    const int lastSlot = g.slotOf(g.cylinders - 1, g.heads - 1);
    if (lastSlot >= d88::trackSlots) {
        const int most = g.cylinderPerSlot ? d88::trackSlots : d88::trackSlots / 2;
        return std::to_string(g.cylinders) + " cylinders of " + std::to_string(g.heads) +
               (g.heads == 1 ? " head" : " heads") + " need track slots up to " +
               std::to_string(lastSlot) + ", past the " + std::to_string(d88::trackSlots) +
               " of a D88 image's table: at most " + std::to_string(most) + " cylinders";
    }
    return "";
}

bool chooseGeometry(const GeometryChoice& choice, const Layout& layout, Geometry& g,
                    std::string& reason)
{
    const bool noTracks = layout.cylinders == 0;
    // Everything the tracks cannot give, named at once.
    std::vector<const char*> missing;
    if (!layout.found && choice.first < 0)
        missing.push_back("--sectors");
    if (!layout.found && choice.n < 0)
        missing.push_back("--size");
    if (noTracks && choice.cylinders < 0)
        missing.push_back("--cylinders");
    if (!missing.empty()) {
        std::string list;
        for (size_t i = 0; i < missing.size(); ++i)
            list += std::string(i == 0                    ? ""
                                : i + 1 == missing.size() ? " and "
                                                          : ", ") +
                    missing[i];
        reason = std::string(noTracks ? "the image holds no tracks: give "
                                      : "the tracks agree on no layout; give ") +
                 list;
        return false;
    }
    g = Geometry();
    g.first = choice.first >= 0 ? choice.first : layout.shape.first;
    g.last = choice.first >= 0 ? choice.last : layout.shape.last;
    g.n = choice.n >= 0 ? choice.n : layout.shape.n;
    // Where no track says how many heads there are, as d88pack writes a disk: two.
    g.heads = choice.heads >= 0 ? choice.heads : noTracks ? 2 : std::max(layout.heads, 1);
    g.cylinders = choice.cylinders >= 0 ? choice.cylinders : layout.cylinders;
    g.cylinderPerSlot = layout.cylinderPerSlot;
    reason = checkGeometry(g);
    return reason.empty();
}

} // namespace d88layout
