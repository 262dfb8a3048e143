#include "fs/systems.h"

namespace d88fs {

std::unique_ptr<FileSystem> openFBasic(const Disk&)
{
    return nullptr;
}

} // namespace d88fs
