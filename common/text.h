// Words of the commands' messages.
#ifndef D88_COMMON_TEXT_H
#define D88_COMMON_TEXT_H

#include <cstdint>
#include <string>

namespace d88common {

// "1 record", "2 records".
inline std::string counted(int64_t count, const char* noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

} // namespace d88common

#endif
