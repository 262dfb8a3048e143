#include "fs/systems.h"

namespace d88fs {

std::unique_ptr<FileSystem> openHuBasic(const Disk&)
{
    return nullptr;
}

} // namespace d88fs
