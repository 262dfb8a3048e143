// d88info: shows what a D88 file holds: its images, their header facts, every present track's
// sector IDs as stored, and warnings about what would make a read of them find nothing.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d88/d88file.h"
#include "info/facts.h"
#include "info/render.h"

namespace {

const char usage[] = "usage: d88info [--json] [--image N] FILE\n";

const char help[] = "Shows the images of a D88 file and the sector IDs of every track.\n"
                    "\n"
                    "  --json      print one JSON document instead of lines\n"
                    "  --image N   show image N only (counted from 0)\n"
                    "  -h, --help  print this help\n"
                    "  --version   print the version\n";

d88::D88File disk;

int usageError(const char* what, const char* arg)
{
    std::fprintf(stderr, "d88info: %s: %s\n%s", what, arg, usage);
    return 2;
}

int fail(const char* path, const char* reason)
{
    std::fflush(stdout);
    std::fprintf(stderr, "d88info: %s: %s\n", path, reason);
    return 1;
}

// Standard output is checked until it is flushed: a report that did not arrive is a failure.
int finishOutput()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    return fail("standard output", std::strerror(errno ? errno : EIO));
}

bool parseIndex(const char* text, int& index)
{
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno || end == text || *end || value < 0 || value > INT_MAX)
        return false;
    index = int(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    bool json = false;
    int only = -1;
    const char* path = nullptr;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (options && std::strcmp(arg, "--") == 0) {
            options = false;
        } else if (options && (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0)) {
            std::printf("%s\n%s", usage, help);
            return finishOutput();
        } else if (options && std::strcmp(arg, "--version") == 0) {
            std::printf("d88info %s\n", D88_VERSION);
            return finishOutput();
        } else if (options && std::strcmp(arg, "--json") == 0) {
            json = true;
        } else if (options && std::strcmp(arg, "--image") == 0) {
            if (++i == argc)
                return usageError("option needs a number", arg);
            if (!parseIndex(argv[i], only))
                return usageError("not an image number", argv[i]);
        } else if (options && arg[0] == '-' && arg[1] != 0) {
            return usageError("unknown option", arg);
        } else if (path) {
            return usageError("more than one file", arg);
        } else {
            path = arg;
        }
    }
    if (!path) {
        std::fputs(usage, stderr);
        return 2;
    }

    if (!disk.open(path)) {
        // The reader seeks to every image and track, which a pipe cannot do.
        if (errno == ESPIPE)
            return fail(path, "a pipe, socket or terminal cannot be read by offset; save it to a "
                              "file first");
        return fail(path, std::strerror(errno));
    }
    if (disk.getReadError() != 0)
        return fail(path, std::strerror(disk.getReadError()));
    d88info::FileFacts file;
    file.path = path;
    file.imageCount = disk.getImageCount();
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
        file.size = int64_t(st.st_size);
    if (file.imageCount == 0)
        return fail(path, "no D88 image: the file is shorter than a 688-byte header");
    if (only >= file.imageCount) {
        std::string reason = "no image " + std::to_string(only) + ": the file holds " +
                             std::to_string(file.imageCount);
        return fail(path, reason.c_str());
    }

    d88info::Listings listings;
    for (int i = 0; i < file.imageCount; ++i) {
        if (only >= 0 && i != only)
            continue;
        d88info::ImageFacts image;
        if (!d88info::gatherImage(disk, i, file.size, i == file.imageCount - 1, listings, image))
            return fail(path, disk.getReadError() != 0 ? std::strerror(disk.getReadError())
                                                       : "the file changed while it was read");
        file.images.push_back(std::move(image));
    }
    if (disk.getReadError() != 0)
        return fail(path, std::strerror(disk.getReadError()));

    if (json)
        d88info::printJson(stdout, file);
    else
        d88info::printText(stdout, file);
    return finishOutput();
}
