// d88split: writes every image of a D88 file as a D88 file of its own, exactly the image's bytes,
// so that the parts joined again give back the file.
#include "split/split.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/input.h"
#include "common/output.h"
#include "d88/d88file.h"

namespace {

const char usage[] = "usage: d88split [-d DIR] FILE\n";

const char help[] =
    "Writes every image of a D88 file as a D88 file of its own, NAME.NN.d88 for FILE NAME.d88,\n"
    "NN the image's index.\n"
    "\n"
    "  -d DIR      write the parts into DIR (default: the current directory)\n"
    "  -h, --help  print this help\n"
    "  --version   print the version\n";

constexpr int ok = 0, failure = 1, badUsage = 2, skipped = 3;

int usageError(const char* what, const char* arg)
{
    std::fprintf(stderr, "d88split: %s: %s\n%s", what, arg, usage);
    return badUsage;
}

int fail(const std::string& what, const std::string& reason)
{
    std::fprintf(stderr, "d88split: %s: %s\n", what.c_str(), reason.c_str());
    return failure;
}

void note(const char* path, const std::string& what)
{
    std::fprintf(stderr, "d88split: %s: %s\n", path, what.c_str());
}

// The name of part `index` of `path`: its file name without a .d88 ending, the index in two
// digits, and the ending again (.d88 where it had none).
std::string partName(const char* path, int index)
{
    std::string base = path;
    const size_t slash = base.find_last_of('/');
    if (slash != std::string::npos)
        base = base.substr(slash + 1);
    std::string ending = ".d88";
    if (base.size() > 4) {
        std::string tail = base.substr(base.size() - 4);
        for (char& ch : tail)
            ch = char(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        if (tail == ".d88") {
            ending = base.substr(base.size() - 4);
            base.resize(base.size() - 4);
        }
    }
    char number[16];
    std::snprintf(number, sizeof number, ".%02d", index);
    return base + number + ending;
}

d88::D88File disk;

int split(const char* path, const char* dir)
{
    d88common::Input input;
    std::string reason;
    if (!d88common::openInput(disk, path, input, reason))
        return fail(path, reason);

    bool anySkipped = false;
    int64_t end = 0; // where the last image written ends
    std::vector<uint8_t> buffer(1 << 20);
    for (int i = 0; i < disk.getImageCount(); ++i) {
        if (!d88common::selectInputImage(disk, i, input, reason))
            return fail(path, reason);
        const int64_t offset = disk.getImageOffset();
        const int64_t size = uint32_t(disk.getImageSize()); // as stored
        // A part holds one image whole: a header of its own, and no bytes of another image.
        std::string why;
        if (size == 0)
            why = "its disk size is 0: it chains to itself";
        else if (size < d88::imageHeaderSize)
            why = "its disk size " + std::to_string(size) + " is smaller than the 688-byte header";
        else if (input.size >= 0 && offset + size > input.size)
            why = "its disk size " + std::to_string(size) + " runs " +
                  std::to_string(offset + size - input.size) + " bytes past the end of the file";
        if (!why.empty()) {
            note(path, "image " + std::to_string(i) + " is not written: " + why);
            anySkipped = true;
            continue;
        }
        const std::string name = (dir ? std::string(dir) + "/" : std::string()) + partName(path, i);
        d88common::Output out;
        if (!out.open(name.c_str(), input.st, reason))
            return fail(name, reason);
        for (int64_t done = 0; done < size;) {
            const int32_t want = int32_t(std::min<int64_t>(int64_t(buffer.size()), size - done));
            const int32_t got = disk.readBytes(offset + done, buffer.data(), want);
            if (d88common::readFailed(disk, reason))
                return fail(path, reason);
            if (got < want)
                return fail(path, "the file changed while it was read");
            if (!out.write(buffer.data(), size_t(got), reason))
                return fail(name, reason);
            done += got;
        }
        if (!out.commit(reason))
            return fail(name, reason);
        end = offset + size;
    }
    if (input.moreImages) {
        note(path, "more images follow the first 64, which the reader takes; they are not written");
        anySkipped = true;
    } else if (input.size > end && !anySkipped) {
        note(path, std::to_string(input.size - end) +
                       " bytes after the last image are no image; they are not written");
        anySkipped = true;
    }
    return anySkipped ? skipped : ok;
}

} // namespace

int runD88split(int argc, char** argv)
{
    const char* path = nullptr;
    const char* dir = nullptr;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (options && std::strcmp(arg, "--") == 0) {
            options = false;
        } else if (options && (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0)) {
            return d88common::printHelp("d88split", usage, help);
        } else if (options && std::strcmp(arg, "--version") == 0) {
            return d88common::printVersion("d88split");
        } else if (options && std::strcmp(arg, "-d") == 0) {
            if (++i == argc)
                return usageError("option needs a directory", arg);
            dir = argv[i];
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
        return badUsage;
    }
    try {
        return split(path, dir);
    } catch (const std::bad_alloc&) {
        return fail(path, "out of memory");
    }
}
