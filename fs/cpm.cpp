#include "fs/systems.h"

namespace d88fs {

std::unique_ptr<FileSystem> openCpmX1(const Disk&)
{
    return nullptr;
}

std::unique_ptr<FileSystem> openCpmPc88(const Disk&)
{
    return nullptr;
}

} // namespace d88fs
