#include "formats/formats.h"

// Not yet written: each refuses.
namespace d88formats {

bool readHfe(const uint8_t*, size_t, const ReadOptions&, Disk&, Report& report)
{
    report.reason = "not yet read";
    return false;
}
bool writeHfe(const Disk&, const WriteOptions&, std::vector<uint8_t>&, Report& report)
{
    report.reason = "not yet written";
    return false;
}
int sniffHfe(const uint8_t*, size_t)
{
    return 0;
}

} // namespace d88formats
