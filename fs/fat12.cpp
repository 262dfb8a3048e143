#include "fs/systems.h"

namespace d88fs {

std::unique_ptr<FileSystem> openFat12(const Disk&)
{
    return nullptr;
}

} // namespace d88fs
