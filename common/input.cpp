#include "common/input.h"

#include "common/text.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace d88common {

namespace {

// Whether the chain goes on past the images the reader takes: the next header after the last
// one lies whole in the file.
bool moreImagesFollow(d88::D88File& disk, int64_t fileSize)
{
    if (disk.getImageCount() < d88::maxImages || fileSize < 0 ||
        !disk.selectImage(d88::maxImages - 1))
        return false;
    const int64_t size = disk.getImageSize();
    const int64_t next = int64_t(disk.getImageOffset()) + size;
    return size > 0 && next <= INT32_MAX && next + d88::imageHeaderSize <= fileSize;
}

} // namespace

bool readFailed(const d88::D88File& disk, std::string& reason)
{
    if (disk.getReadError() == 0)
        return false;
    reason = std::strerror(disk.getReadError());
    return true;
}

bool openInput(d88::D88File& disk, const char* path, Input& input, std::string& reason)
{
    if (!disk.open(path)) {
        // The reader seeks to every image and track, which a pipe cannot do.
        reason = errno == ESPIPE ? "a pipe, socket or terminal cannot be read by offset; save it "
                                   "to a file first"
                                 : std::strerror(errno);
        return false;
    }
    if (readFailed(disk, reason))
        return false;
    input.size = disk.getFileSize();
    if (disk.getImageCount() == 0) {
        reason = "no D88 image: the file is shorter than a 688-byte header";
        return false;
    }
    input.moreImages = moreImagesFollow(disk, input.size);
    return !readFailed(disk, reason);
}

bool selectInputImage(d88::D88File& disk, int index, const Input& input, std::string& reason)
{
    if (index >= 0 && index < disk.getImageCount()) {
        if (disk.selectImage(index))
            return true;
        if (!readFailed(disk, reason))
            reason = "the file changed while it was read";
        return false;
    }
    reason =
        "no image " + std::to_string(index) +
        (input.moreImages ? ": the reader takes the first 64 images of the file, and more follow"
                          : ": the file holds " + counted(disk.getImageCount(), "image"));
    return false;
}

} // namespace d88common
