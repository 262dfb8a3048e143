#include "formats/formats.h"

// Not yet written: each refuses.
namespace d88formats {

bool readDim(const uint8_t*, size_t, const ReadOptions&, Disk&, Report& report)
{
    report.reason = "not yet read";
    return false;
}
int sniffDim(const uint8_t*, size_t)
{
    return 0;
}

} // namespace d88formats
