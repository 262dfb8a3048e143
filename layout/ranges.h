// Sectors and slots named as ranges, the one way every command lists them: in R order or in slot
// order, runs of three or more as ranges, and a list that stays long said by how many more.
#ifndef D88_LAYOUT_RANGES_H
#define D88_LAYOUT_RANGES_H

#include <cstddef>
#include <string>
#include <vector>

namespace d88layout {

// How many numbers or ranges a list shows before it says how many more there are: a track of
// thousands of alike records does not fill a line with them.
constexpr size_t shownPieces = 16;

// A sector as a list names it: `before` "R" `r` `after`, such as "C40 H0 " and " (2 bytes)"
// around R13. Names of the same words around them go together: "R1,3,5-9".
struct SectorName {
    int r = 0;
    std::string before, after;
};

// "R1-12, C40 H0 R13, R14-26": the names (of R 0 to 255) in R order (in the order given where R is
// the same), those of the same words and rising R in one group, runs of three or more as ranges;
// past `shown` numbers or ranges, " and N more sectors". A run is never cut: the cap falls between
// pieces.
std::string sectorRanges(const std::vector<SectorName>& names, size_t shown = shownPieces);

// "4, 7-9": slot numbers in slot order, runs of three or more as ranges; past `shown` numbers or
// ranges, " and N more slots".
std::string slotRanges(std::vector<int> slots, size_t shown = shownPieces);

} // namespace d88layout

#endif
