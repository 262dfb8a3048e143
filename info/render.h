// d88info's two forms of output: lines for people, and one JSON document for scripts.
#ifndef D88_INFO_RENDER_H
#define D88_INFO_RENDER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "info/facts.h"

namespace d88info {

struct FileFacts {
    std::string path;  // raw bytes
    int64_t size = -1; // -1 when unknown
    int imageCount = 0;
    std::vector<ImageFacts> images; // those shown
};

// Decodes `bytes` from `charset` to UTF-8 that is safe to print: a byte that does not decode, or
// that decodes to a control character, is shown as \xNN, and a backslash as \\.
std::string displayText(const std::string& bytes, const char* charset);

// The R numbers of a run of IDs, e.g. "C0 H0 N3 R1-5; C9 H9 N1 R7".
std::string compactIds(const std::vector<SectorId>& ids);

void printText(std::FILE* out, const FileFacts& file);
void printJson(std::FILE* out, const FileFacts& file);

} // namespace d88info

#endif
