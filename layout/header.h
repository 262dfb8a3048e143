// Whether an image header can be a D88 header at all, before it is trusted: the reader takes any
// 688 bytes as one, and a file that is no D88 file (a program, a picture, a raw sector image, a
// text) would otherwise be shown as 64 images full of oddities.
//
// No single sign decides: real and damaged disks carry each of them now and then (unknown media
// bytes, a name run into the reserved bytes, a disk size past a truncated file's end, a table entry
// past the disk). A header is refused when all its bytes are zero (no disk at all, no name, no
// size: a file of zeros), or when two or more of these hold:
//   - the media byte is none of 0x00, 0x10, 0x20, 0x30, 0x40, or the write-protect byte is
//     neither 0x00 nor 0x10;
//   - the reserved bytes 18 to 25 are not all zero (a name may run on into byte 16 and 17);
//   - the disk size is below the 688-byte header, 2 GiB or more, or runs past the end of the file;
//   - more than half of the track table entries that are not 0 point into the header (below 672,
//     where the 160-entry variant's first track begins), lie at 2 GiB or more, or lie past both the
//     disk size and the end of the file;
//   - of four or more entries that are not 0, more than a quarter fall below the one before (a
//     D88 table rises slot by slot);
//   - the image begins the file, and the file begins with the signature of an archive or a
//     compressed file: gzip (1F 8B), zip (PK 03 04, or PK 05 06 of an empty one), 7z (37 7A BC AF
//     27 1C), xz (FD 37 7A 58 5A 00), bzip2 ("BZh" and a digit from 1 to 9), LHA ("-lh?-" or
//     "-lz?-" at byte 2, ? a digit or a small letter). Alone it decides nothing, since a disk's
//     name may begin with those bytes; with any other sign it names what the file is.
#ifndef D88_LAYOUT_HEADER_H
#define D88_LAYOUT_HEADER_H

#include <cstdint>
#include <string>
#include <vector>

#include "d88/d88file.h"

namespace d88layout {

// Why the selected image's header cannot be a D88 header; empty when it can be one. `fileSize` is
// -1 when unknown.
std::vector<std::string> notD88Reasons(const d88::D88File& disk, int64_t fileSize);
// The same of the 688 bytes at `header`, an image header at file offset `offset` with `rest`
// bytes of the file from its start (-1 when unknown): for a header about to be written.
std::vector<std::string> notD88Reasons(const uint8_t* header, int64_t offset, int64_t rest);

// The reasons joined for a message: "a; b".
std::string joinedReasons(const std::vector<std::string>& reasons);

// What the commands that refuse such an image say of image `index`, the selected one: "image N
// is not a D88 image (REASONS)"; empty when its header can be a D88 header.
std::string notD88Refusal(const d88::D88File& disk, int64_t fileSize, int index);

} // namespace d88layout

#endif
