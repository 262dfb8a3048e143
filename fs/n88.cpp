#include "fs/systems.h"

namespace d88fs {

std::unique_ptr<FileSystem> openN88(const Disk&)
{
    return nullptr;
}

} // namespace d88fs
