#include "formats/formats.h"

// Not yet written: each refuses.
namespace d88formats {

bool readFdi(const uint8_t*, size_t, const ReadOptions&, Disk&, Report& report)
{
    report.reason = "not yet read";
    return false;
}
bool writeFdi(const Disk&, const WriteOptions&, std::vector<uint8_t>&, Report& report)
{
    report.reason = "not yet written";
    return false;
}
int sniffFdi(const uint8_t*, size_t)
{
    return 0;
}
bool readHdm(const uint8_t*, size_t, const ReadOptions&, Disk&, Report& report)
{
    report.reason = "not yet read";
    return false;
}
bool writeHdm(const Disk&, const WriteOptions&, std::vector<uint8_t>&, Report& report)
{
    report.reason = "not yet written";
    return false;
}
int sniffHdm(const uint8_t*, size_t)
{
    return 0;
}

} // namespace d88formats
