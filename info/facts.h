// What d88info tells of a file: the library's facts and warnings (layout/facts.h), gathered from
// a file opened as the commands open their input.
#ifndef D88_INFO_FACTS_H
#define D88_INFO_FACTS_H

#include <string>

#include "common/text.h"
#include "d88/d88file.h"
#include "layout/facts.h"

namespace d88info {

using d88common::counted;

// Opens `path` and gathers the facts of every image, or of image `only` when it is not -1, as
// gatherImages does. False with `reason` set when the file cannot be read.
bool gatherFile(d88::D88File& disk, const char* path, int only, FileFacts& file,
                std::string& reason);

} // namespace d88info

#endif
