// d88info's two forms of output: lines for people, and a JSON document a line for scripts.
#ifndef D88_INFO_RENDER_H
#define D88_INFO_RENDER_H

#include <cstdio>

#include "info/facts.h"

namespace d88info {

// Both write the report of `file` to `out`; false when a write failed.
bool printText(std::FILE* out, const FileFacts& file);
bool printJson(std::FILE* out, const FileFacts& file);

} // namespace d88info

#endif
