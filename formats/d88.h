// What the D88 format adds to the table's functions: a file chains several images, and a
// conversion to a format of one disk has to be told which.
#ifndef D88_FORMATS_D88_H
#define D88_FORMATS_D88_H

#include <cstddef>
#include <cstdint>

namespace d88formats {

// The images of the D88 file held in `bytes` that a conversion takes: those the reader counts, up
// to the first after image 0 whose header cannot be a D88 header (what follows a chain is often
// some other data), and one only of an image of disk size 0, which chains to itself. 0 where not
// even one whole header is there.
int countD88Images(const uint8_t* bytes, size_t size);

} // namespace d88formats

#endif
