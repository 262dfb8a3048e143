#include "layout/formats.h"

#include <strings.h>

namespace d88layout {

namespace {

// A geometry of two heads, in MFM, with cylinder 0 head 0 in FM at size code `fmTrack0N` where
// that is 0 or more.
Geometry mfm(int cylinders, int sectors, int n, int fmTrack0N = -1)
{
    Geometry g;
    g.cylinders = cylinders;
    g.heads = 2;
    g.first = 1;
    g.last = sectors;
    g.n = n;
    g.fmTrack0N = fmTrack0N;
    return g;
}

} // namespace

// 2dd16 has 2dd8's size, and the disk BASICs' 2DD disks are rarer as raw images; 2hd26mfm is
// Hu-BASIC's 2HD as described, the same sectors as 2hd26 with no FM track.
const Format formats[] = {
    {"2d", mfm(40, 16, 1), 0x00, true},        {"2dd8", mfm(80, 8, 2), 0x10, true},
    {"2dd9", mfm(80, 9, 2), 0x10, true},       {"2dd16", mfm(80, 16, 1), 0x10, false},
    {"2hd", mfm(77, 8, 3), 0x20, true},        {"2hd15", mfm(80, 15, 2), 0x20, true},
    {"2hd18", mfm(80, 18, 2), 0x20, true},     {"2hd26", mfm(77, 26, 1, 0), 0x20, true},
    {"2hd26mfm", mfm(77, 26, 1), 0x20, false},
};
const size_t formatCount = sizeof formats / sizeof formats[0];

const Format* formatNamed(const char* name)
{
    for (size_t i = 0; i < formatCount; ++i)
        if (strcasecmp(name, formats[i].name) == 0)
            return &formats[i];
    return nullptr;
}

const Format* formatOfSize(size_t bytes)
{
    for (size_t i = 0; i < formatCount; ++i)
        if (formats[i].bySize && formats[i].geometry.bytes() == bytes)
            return &formats[i];
    return nullptr;
}

std::string formatNames()
{
    std::string out;
    for (size_t i = 0; i < formatCount; ++i)
        out += (i ? ", " : "") + std::string(formats[i].name);
    return out;
}

} // namespace d88layout
