// d88split: writes every image of a D88 file as a D88 file of its own, exactly the image's bytes,
// so that the parts joined again give back the file.
#include "split/split.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/input.h"
#include "common/output.h"
#include "common/text.h"
#include "d88/d88file.h"
#include "layout/header.h"

namespace {

const char usage[] = "usage: d88split [-v] [--force] [-d DIR] FILE\n";

const char help[] =
    "Writes every image of a D88 file as a D88 file of its own, NAME.NN.d88 for FILE NAME.d88,\n"
    "NN the image's index. A FILE of - is standard input.\n"
    "\n"
    "  -d, --directory DIR  write the parts into DIR, made if it does not exist (default: the\n"
    "                       current directory)\n"
    "  -v, --verbose        name each part written, on standard output\n"
    "  --force              split images whose header cannot be a D88 header too\n"
    "  -h, --help           print this help\n"
    "  --version            print the version\n";

constexpr int ok = 0, skipped = 3;

int fail(const std::string& what, const std::string& reason)
{
    return d88common::fail("d88split", what, reason);
}

void note(const char* path, const std::string& what)
{
    d88common::say("d88split", path, what);
}

// The endings D88 files go by; a part keeps its file's, in its case.
const char* const knownEndings[] = {".d88", ".d77", ".d68", ".d98", ".88d", ".d8u", ".1dd"};

// The name of part `index` of `path`: its file name without a known ending, the index in two
// digits, and the ending again (.d88 where it had none). Standard input has no name: its parts
// are stdin.NN.d88, not a name that begins with a dash.
std::string partName(const char* path, int index)
{
    std::string base = std::strcmp(path, "-") == 0 ? "stdin" : path;
    const size_t slash = base.find_last_of('/');
    if (slash != std::string::npos)
        base = base.substr(slash + 1);
    std::string ending = ".d88";
    if (base.size() > 4) {
        std::string tail = base.substr(base.size() - 4);
        for (char& ch : tail)
            ch = char(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        for (const char* known : knownEndings)
            if (tail == known) {
                ending = base.substr(base.size() - 4);
                base.resize(base.size() - 4);
                break;
            }
    }
    char number[16];
    std::snprintf(number, sizeof number, ".%02d", index);
    return base + number + ending;
}

struct Options {
    const char* path = nullptr;
    const char* dir = nullptr;
    bool verbose = false;
    bool force = false;
};

int split(const Options& o)
{
    const char* path = o.path;
    d88::D88File disk;
    d88common::Input input;
    std::string reason;
    if (!d88common::openInput(disk, path, input, reason))
        return fail(path, reason);
    if (o.dir && !d88common::makeDirectory(o.dir, reason))
        return fail(o.dir, reason);
    const d88common::Output::IsInput isInput = d88common::isInputOf(input.identities);

    bool anySkipped = false;
    bool chainEnded = false; // by an image that chains to itself
    int64_t end = 0;         // where the last image written ends
    std::vector<uint8_t> buffer(1 << 20);
    for (int i = 0; i < disk.getImageCount(); ++i) {
        if (!d88common::selectInputImage(disk, i, input, reason))
            return fail(path, reason);
        if (!o.force) {
            // What follows a header that is no D88 header is not followed either.
            const std::string refusal = d88layout::notD88Refusal(disk, input.size, i);
            if (!refusal.empty())
                return fail(path, refusal);
        }
        const int64_t offset = disk.getImageOffset();
        const int64_t size = uint32_t(disk.getImageSize()); // as stored
        // A part holds one image whole: a header of its own, and no bytes of another image.
        std::string why;
        if (size == 0) {
            // Every image the reader counts after it is this one again: one line says it.
            note(path, "image " + std::to_string(i) +
                           " is not written: its disk size is 0: it chains to itself, and the "
                           "reader takes it again as every image after it");
            anySkipped = true;
            chainEnded = true;
            break;
        } else if (size < d88::imageHeaderSize)
            why = "its disk size " + std::to_string(size) + " is smaller than the 688-byte header";
        else if (input.size >= 0 && offset + size > input.size)
            why = "its disk size " + std::to_string(size) + " runs " +
                  std::to_string(offset + size - input.size) + " bytes past the end of the file";
        if (!why.empty()) {
            note(path, "image " + std::to_string(i) + " is not written: " + why);
            anySkipped = true;
            continue;
        }
        const std::string name =
            (o.dir ? std::string(o.dir) + "/" : std::string()) + partName(path, i);
        d88common::Output out;
        if (!out.open(name.c_str(), isInput, reason))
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
        if (o.verbose && std::printf("%s\n", name.c_str()) < 0)
            return fail("standard output", std::strerror(errno));
    }
    if (input.moreImages) {
        note(path, "more images follow the first 64, which the reader takes; they are not written");
        anySkipped = true;
    } else if (input.size > end && chainEnded) {
        note(path, "the " + d88common::counted(input.size - end, "byte") + " from offset " +
                       std::to_string(end) + " to the end of the file are not written");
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
    Options o;
    d88common::CommandLine line("d88split", usage, help);
    const int parsed = line.parse(
        argc, argv,
        {{"directory", 'd', true, 'd'}, {"verbose", 'v', false, 'v'}, {"force", 0, false, 'f'}},
        [&](int key, const char* value) -> std::string {
            if (key == 'v' || key == 'f') {
                (key == 'v' ? o.verbose : o.force) = true;
                return "";
            }
            o.dir = value;
            return *value ? "" : "not a directory name";
        });
    if (parsed >= 0)
        return parsed;
    if (const int status = line.oneFile(o.path); status >= 0)
        return status;
    try {
        const int status = split(o);
        return d88common::outputWritten("d88split") ? status : d88common::failureStatus;
    } catch (const std::bad_alloc&) {
        return fail(o.path, "out of memory");
    }
}
