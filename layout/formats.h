// The table of disk formats by name: the geometries d88pack writes raw images by and d88fs formats
// disks of, each with the media byte it is written with.
#ifndef D88_LAYOUT_FORMATS_H
#define D88_LAYOUT_FORMATS_H

#include <cstddef>
#include <string>

#include "layout/geometry.h"

namespace d88layout {

struct Format {
    const char* name = nullptr;
    Geometry geometry;
    int media = 0;
    // Whether a raw image of its size is taken to be of it: not where another format of the
    // table has that size first.
    bool bySize = true;
};

// The formats, in the order the help lists them.
extern const Format formats[];
extern const size_t formatCount;

// The format named `name`, in any case; null for none.
const Format* formatNamed(const char* name);
// The format a raw image of `bytes` bytes is taken to be of; null for none.
const Format* formatOfSize(size_t bytes);
// "2d, 2dd8, ...": the names, for messages.
std::string formatNames();

} // namespace d88layout

#endif
