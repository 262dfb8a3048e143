// d88conv: converts a disk image from one format to another through the one model of a disk
// (formats/model.h), D88 on either side or both, and says each thing the result does not carry
// as the source had it.
#include "conv/conv.h"

#include <sys/stat.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/input.h"
#include "common/output.h"
#include "formats/d88.h"
#include "formats/formats.h"

namespace {

const char usage[] = "usage: d88conv [--input-format F] [--output-format F] [--image N] [--force]\n"
                     "               -o OUT IN\n";

const char helpText[] =
    "Converts the disk image IN into OUT, each of the format its content or its name's\n"
    "extension says, or the one named. Whatever OUT cannot hold as IN has it is said, sector\n"
    "by sector, on standard error, and the status is then 3. An IN of - is standard input, an\n"
    "OUT of - standard output (with --output-format).\n"
    "\n"
    "  -o, --output OUT        the file to write\n"
    "  --input-format F        read IN as format F, whatever its name says\n"
    "  --output-format F       write OUT in format F, whatever its name says\n"
    "  --image N               the image of a D88 file of several, counted from 0 (default:\n"
    "                          all of them to D88, the only one to another format)\n"
    "  -f, --force             read IN as its name or --input-format says, even where its\n"
    "                          content is of another format\n"
    "  -h, --help              print this help\n"
    "  --version               print the version\n"
    "\n"
    "Formats (F):\n";

enum Key { output = 'o', force = 'f', inputFormat = 256, outputFormat, image };

constexpr int exact = 0, notKept = 3;

struct Options {
    const char* input = nullptr;
    const char* output = nullptr;
    const d88formats::Format* inputFormat = nullptr;
    const d88formats::Format* outputFormat = nullptr;
    int image = -1; // -1: not given
    bool force = false;
};

int fail(const std::string& what, const std::string& reason)
{
    return d88common::fail("d88conv", what, reason);
}

std::string help()
{
    std::string text = helpText;
    for (size_t i = 0; i < d88formats::formatCount; ++i) {
        const d88formats::Format& f = d88formats::formats[i];
        std::string line = std::string("  ") + f.name;
        line.resize(8, ' ');
        line += f.description;
        line += f.write ? "" : ", read only";
        line += " (";
        line += f.extensions;
        line += ")\n";
        text += line;
    }
    return text;
}

std::string formatNames()
{
    std::string names;
    for (size_t i = 0; i < d88formats::formatCount; ++i)
        names += (i ? ", " : "") + std::string(d88formats::formats[i].name);
    return names;
}

// A format as messages name it: "HFE".
std::string shown(const d88formats::Format* f)
{
    std::string name = f->name;
    for (char& ch : name)
        ch = char(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    return name;
}

bool isD88(const d88formats::Format* f)
{
    return f && f->read == d88formats::readD88;
}

// The format IN is read as, or null with `reason` set.
const d88formats::Format* inputFormatOf(const Options& o, const d88common::FileBytes& bytes,
                                        std::string& reason)
{
    const d88formats::Format* byContent = d88formats::formatOfContent(bytes.data(), bytes.size());
    const d88formats::Format* byName =
        std::strcmp(o.input, "-") == 0 ? nullptr : d88formats::formatOfName(o.input);
    const d88formats::Format* chosen = o.inputFormat ? o.inputFormat : byName;
    if (!chosen) {
        if (!byContent)
            reason = "is of no format d88conv reads, by its name or by its content; name one "
                     "with --input-format";
        return byContent;
    }
    // A file that is plainly another format than the one it is taken for is refused, not read
    // as garbage; one that no format claims is left to the reader to judge.
    if (!o.force && byContent && byContent != chosen &&
        chosen->sniff(bytes.data(), bytes.size()) == 0) {
        reason = "is " + shown(byContent) + " by its content, not " + shown(chosen) + " as " +
                 (o.inputFormat ? "--input-format says" : "its name says") +
                 "; --force reads it as " + shown(chosen);
        return nullptr;
    }
    return chosen;
}

// Whether a format other than D88 claims `bytes` by a signature of its own: such a file is no
// archive.
bool claimedBySignature(const d88common::FileBytes& bytes)
{
    constexpr int signatureScore = 80;
    for (size_t i = 0; i < d88formats::formatCount; ++i) {
        const d88formats::Format& f = d88formats::formats[i];
        if (!isD88(&f) && f.sniff(bytes.data(), bytes.size()) >= signatureScore)
            return true;
    }
    return false;
}

// Reads IN, or the disk in the archive it names. Asking whether a file is an archive loads
// libarchive and what it links, which takes longer than converting a disk: a file that is
// taken for a format other than D88 is read as it stands first, and asked about only where no
// signature claims it.
bool readInput(const Options& o, d88common::FileBytes& bytes, struct stat& identity,
               std::string& name, std::string& reason)
{
    const d88formats::Format* named =
        o.inputFormat ? o.inputFormat : d88formats::formatOfName(o.input);
    struct stat st;
    if (named && !isD88(named) && std::strcmp(o.input, "-") != 0 && stat(o.input, &st) == 0 &&
        S_ISREG(st.st_mode) && d88common::readWholeFile(o.input, bytes, identity, reason) &&
        claimedBySignature(bytes)) {
        name = o.input;
        return true;
    }
    reason.clear();
    return d88common::readInputFile(o.input, bytes, identity, name, reason);
}

int convert(const Options& o)
{
    d88common::FileBytes bytes;
    struct stat identity;
    std::string reason;
    std::string name;
    if (!readInput(o, bytes, identity, name, reason))
        return fail(o.input, reason);
    const d88formats::Format* from = inputFormatOf(o, bytes, reason);
    if (!from)
        return fail(name, reason);
    const d88formats::Format* to = o.outputFormat;
    const std::string outName = std::strcmp(o.output, "-") == 0 ? "standard output" : o.output;

    // The images to convert: all of a chained D88 file only into D88, which chains them too.
    std::vector<int> images = {0};
    if (isD88(from)) {
        const int count = d88formats::countD88Images(bytes.data(), bytes.size());
        if (o.image >= 0)
            images = {o.image};
        else if (count > 1 && isD88(to)) {
            images.clear();
            for (int i = 0; i < count; ++i)
                images.push_back(i);
        } else if (count > 1)
            return fail(name, "holds " + std::to_string(count) + " images, and " + shown(to) +
                                  " holds one disk; choose one with --image N (0 to " +
                                  std::to_string(count - 1) + ")");
    } else if (o.image > 0)
        return fail(name, "holds one disk, as every " + shown(from) +
                              " file does; there is no image " + std::to_string(o.image));

    std::vector<uint8_t> out;
    std::vector<std::string> inputNotes, outputNotes;
    for (const int index : images) {
        d88formats::ReadOptions readOptions;
        readOptions.image = index;
        d88formats::Disk disk;
        d88formats::Report read, written;
        if (!from->read(bytes.data(), bytes.size(), readOptions, disk, read))
            return fail(name, read.reason);
        if (!d88formats::writeDisk(*to, disk, d88formats::WriteOptions(), out, written))
            return fail(outName, written.reason);
        const std::string prefix =
            images.size() > 1 ? "image " + std::to_string(index) + ": " : std::string();
        for (const std::string& note : read.notes)
            inputNotes.push_back(prefix + note);
        for (const std::string& note : written.notes)
            outputNotes.push_back(prefix + note);
    }

    d88common::Output file;
    const char* path = std::strcmp(o.output, "-") == 0 ? nullptr : o.output;
    if (!file.open(path, d88common::isInputOf({identity}), reason))
        return fail(file.name().empty() ? outName : file.name(), reason);
    if (!file.write(out.data(), out.size(), reason) || !file.commit(reason))
        return fail(file.name(), reason);
    d88common::sayAll("d88conv", name, inputNotes);
    d88common::sayAll("d88conv", file.name(), outputNotes);
    return inputNotes.empty() && outputNotes.empty() ? exact : notKept;
}

} // namespace

int runD88conv(int argc, char** argv)
{
    Options o;
    const std::string helpString = help();
    d88common::CommandLine line("d88conv", usage, helpString.c_str());
    const int parsed =
        line.parse(argc, argv,
                   {{"output", 'o', true, output},
                    {"input-format", 0, true, inputFormat},
                    {"output-format", 0, true, outputFormat},
                    {"image", 0, true, image},
                    {"force", 'f', false, force}},
                   [&](int key, const char* value) -> std::string {
                       switch (key) {
                       case output:
                           o.output = value;
                           return *value ? "" : "not a file name";
                       case inputFormat:
                       case outputFormat: {
                           const d88formats::Format* f = d88formats::formatNamed(value);
                           if (!f)
                               return "not a format d88conv knows (" + formatNames() + ")";
                           if (key == outputFormat && !f->write)
                               return std::string("d88conv reads ") + f->name +
                                      " files, but does not write them";
                           (key == inputFormat ? o.inputFormat : o.outputFormat) = f;
                           return "";
                       }
                       case image:
                           return d88common::parseNumber(value, 0, d88::maxImages - 1, o.image)
                                      ? ""
                                      : "not an image number from 0 to 63";
                       case force:
                           o.force = true;
                           return "";
                       }
                       return "unknown option";
                   });
    if (parsed >= 0)
        return parsed;
    if (const int status = line.oneFile(o.input); status >= 0)
        return status;
    if (!o.output)
        return line.usageError("no output file: give -o OUT");
    if (!o.outputFormat) {
        const d88formats::Format* f =
            std::strcmp(o.output, "-") == 0 ? nullptr : d88formats::formatOfName(o.output);
        if (!f)
            return line.usageError(std::string("'") + o.output +
                                   "': its name does not say a format to write; name one with "
                                   "--output-format");
        if (!f->write)
            return line.usageError(std::string("'") + o.output + "': d88conv reads " + f->name +
                                   " files, but does not write them");
        o.outputFormat = f;
    }
    try {
        const int status = convert(o);
        return d88common::outputWritten("d88conv") ? status : d88common::failureStatus;
    } catch (const std::bad_alloc&) {
        return fail(o.input, "out of memory");
    }
}
