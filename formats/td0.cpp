#include "formats/formats.h"

// Not yet written: each refuses.
namespace d88formats {

bool readTd0(const uint8_t*, size_t, const ReadOptions&, Disk&, Report& report)
{
    report.reason = "not yet read";
    return false;
}
int sniffTd0(const uint8_t*, size_t)
{
    return 0;
}

} // namespace d88formats
