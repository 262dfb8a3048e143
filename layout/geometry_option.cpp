// The geometry options as the commands take them, apart from the library: they read numbers as the
// command lines do.
#include "layout/geometry.h"

#include "common/cli.h"
#include "d88/format.h"

namespace d88layout {

std::string takeGeometryOption(GeometryOption option, const char* value, GeometryChoice& choice)
{
    using d88common::parseNumber;
    switch (option) {
    case GeometryOption::sectors:
        return d88common::parseSectorRange(value, choice.first, choice.last)
                   ? ""
                   : "not a range of sector numbers FIRST-LAST";
    case GeometryOption::size:
        return parseNumber(value, 0, 8, choice.n) ? "" : "not a size code from 0 to 8";
    case GeometryOption::cylinders:
        // As many as the track table has slots, for a disk stored one cylinder per slot; whether
        // they fit with the heads is the geometry's to say.
        return parseNumber(value, 1, d88::trackSlots, choice.cylinders)
                   ? ""
                   : "not a number of cylinders from 1 to " + std::to_string(d88::trackSlots);
    case GeometryOption::heads:
        return parseNumber(value, 1, 2, choice.heads) ? "" : "not a number of heads, 1 or 2";
    }
    return "unknown option";
}

} // namespace d88layout
