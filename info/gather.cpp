#include "info/facts.h"

#include "common/input.h"

namespace d88info {

bool gatherFile(d88::D88File& disk, const char* path, int only, FileFacts& file,
                std::string& reason)
{
    d88common::Input input;
    if (!d88common::openInput(disk, path, input, reason))
        return false;
    if (only >= disk.getImageCount()) {
        d88common::selectInputImage(disk, only, input, reason); // says why there is no such image
        return false;
    }
    file.held = input.held;
    return gatherImages(disk, path, input.size, only, file, reason);
}

} // namespace d88info
