// Reads the input as every file system the tools know, forced as `--fs` forces one, and through
// detection: lists every directory, follows every entry's chain and reads every file, and checks
// the file system. Whatever the bytes, a chain names no sector twice (a loop is said, never
// followed), a file's bytes are its chain's sectors as the model's search finds them (zeros for a
// sector it does not find, which a finding names), cut to the chain's length, and the scores,
// listings and findings are the same when read again. d88fs itself runs ls and check on it too.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "d88/d88file.h"
#include "fs/disk.h"
#include "fs/filesystem.h"
#include "fscmd/d88fs.h"
#include "fuzz/check.h"
#include "fuzz/json_check.h"
#include "fuzz/model.h"

namespace {

// No listing of these disks' directories holds more entries than this; a walk of directories ends
// after as many.
constexpr size_t maxEntries = 4096;

// The sector `id` of the selected image as the model's search finds it: its data cut or padded to
// the sector's size, and whether it was found.
struct ModelSector {
    bool found = false;
    std::vector<uint8_t> bytes;
};

ModelSector modelSector(const fuzz::Model& model, int image, const d88fs::SectorId& id)
{
    ModelSector out;
    const size_t size = size_t(128) << id.n;
    out.bytes.assign(size, 0);
    if (id.h < 0 || id.h > 1 || id.c < 0 || id.c * 2 + id.h >= d88::trackSlots)
        return out;
    const int64_t start = model.trackStart(image, id.c * 2 + id.h);
    if (start < 0)
        return out;
    for (const fuzz::Found& f : model.searchFrom(start))
        if (f.c == id.c && f.h == id.h && f.r == id.r && f.n == id.n) {
            out.found = true;
            std::copy_n(f.data.begin(), std::min(f.data.size(), size), out.bytes.begin());
            break;
        }
    return out;
}

// What a reading gave, to compare with a second one.
struct Reading {
    int score = 0;
    std::vector<std::string> lines;
};

void readAll(const d88fs::Disk& disk, const d88fs::FileSystem& fs, const fuzz::Model& model,
             int image, Reading& reading)
{
    reading.score = fs.score();
    FUZZ_CHECK(reading.score >= 0 && reading.score <= 100);
    std::vector<std::string> pending = {""};
    size_t entriesSeen = 0;
    for (size_t next = 0; next < pending.size() && entriesSeen < maxEntries; ++next) {
        const std::string dir = pending[next];
        std::vector<d88fs::Entry> entries;
        std::string problem;
        if (!fs.list(dir, entries, problem)) {
            FUZZ_CHECK(!problem.empty());
            reading.lines.push_back("no " + dir);
            continue;
        }
        for (const d88fs::Entry& e : entries) {
            if (++entriesSeen > maxEntries)
                break;
            // A shown name is one path component of one line.
            FUZZ_CHECK(!e.name.empty() || e.label);
            FUZZ_CHECK(e.name.find('/') == std::string::npos);
            for (char ch : e.name)
                FUZZ_CHECK(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F);
            reading.lines.push_back(dir + "/" + e.name + " " + e.type + " " + e.attributes + " " +
                                    std::to_string(e.size));
            if (e.directory) {
                // Directories that hold themselves are read once per name along a path only as
                // far as the walk's bound.
                if (!e.deleted && dir.size() < 256)
                    pending.push_back(dir.empty() ? e.name : dir + "/" + e.name);
                continue;
            }
            if (e.label)
                continue;
            std::vector<d88fs::Finding> chainFindings;
            const d88fs::Chain chain = fs.chainOf(e, chainFindings);
            for (size_t i = 0; i < chain.sectors.size(); ++i)
                for (size_t j = i + 1; j < chain.sectors.size(); ++j)
                    FUZZ_CHECK(!(chain.sectors[i] == chain.sectors[j]));
            const d88fs::FileData data = d88fs::readFile(disk, fs, e);
            // The bytes are the chain's sectors as the model finds them, read until the end
            // mark or the length, and each one read that the model does not find is said.
            std::vector<uint8_t> expected;
            for (const d88fs::SectorId& id : chain.sectors) {
                const ModelSector s = modelSector(model, image, id);
                const size_t before = expected.size();
                expected.insert(expected.end(), s.bytes.begin(), s.bytes.end());
                if (!s.found) {
                    const std::string named = "sector " + d88fs::describe(id) + " not found";
                    FUZZ_CHECK(std::any_of(
                        data.findings.begin(), data.findings.end(),
                        [&](const d88fs::Finding& f) { return f.problem.rfind(named, 0) == 0; }));
                }
                if (chain.toEndMark) {
                    const auto mark =
                        std::find(expected.begin() + long(before), expected.end(), 0x1A);
                    if (mark != expected.end()) {
                        expected.erase(mark + 1, expected.end());
                        break;
                    }
                }
                if (chain.length >= 0 && int64_t(expected.size()) >= chain.length)
                    break;
            }
            if (chain.length >= 0 && int64_t(expected.size()) > chain.length)
                expected.resize(size_t(chain.length));
            FUZZ_CHECK(data.bytes == expected);
            reading.lines.push_back(std::to_string(data.bytes.size()) + " " +
                                    std::to_string(data.findings.size()));
        }
    }
    std::vector<d88fs::Finding> findings;
    fs.check(findings);
    for (const d88fs::Finding& f : findings) {
        FUZZ_CHECK(!f.problem.empty());
        reading.lines.push_back(f.subject + ": " + f.problem);
    }
}

// The bytes no write of a file system may change: the image's header, and the header of every
// record of every track, as the model reads them.
std::vector<std::pair<int64_t, int64_t>> fixedBytes(const fuzz::Model& model, int image)
{
    std::vector<std::pair<int64_t, int64_t>> ranges;
    if (model.images().empty())
        return ranges;
    ranges.push_back({model.images()[size_t(image)], d88::imageHeaderSize});
    for (int slot = 0; slot < d88::trackSlots; ++slot)
        for (const d88::Record& r : model.records(image, slot, 512))
            ranges.push_back({r.dataOffset - d88::recordHeaderSize, d88::recordHeaderSize});
    return ranges;
}

// Writes onto a copy of the input as file system `kind`: a put of a small file, or a removal of
// the first file of the root. Where the disk checked clean and the write is made, the disk still
// checks clean, the file put reads back, and no header byte of the image or of a record moved.
void writeOnto(const std::string& path, const uint8_t* data, size_t size, const fuzz::Model& model,
               const d88fs::Kind& kind, bool putting)
{
    std::vector<uint8_t> bytes(data, data + size);
    d88::D88File file;
    if (!file.open(path.c_str()))
        return;
    file.readFrom(bytes.data(), int64_t(bytes.size()));
    if (!file.selectImage(0))
        return;
    d88fs::Disk disk(file, bytes.data(), int64_t(bytes.size()));
    std::unique_ptr<d88fs::FileSystem> fs = kind.open(disk);
    if (!fs || !d88fs::checkAll(disk, *fs).empty())
        return;
    std::string problem;
    std::vector<uint8_t> content(300);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = uint8_t(i * 7 + 1);
    if (putting) {
        std::vector<std::string> notes;
        if (!fs->put(disk, "", "FUZZ", content, d88fs::PutOptions(), notes, problem)) {
            FUZZ_CHECK(!problem.empty());
            return;
        }
    } else {
        std::vector<d88fs::Entry> entries;
        if (!fs->list("", entries, problem))
            return;
        const auto victim = std::find_if(entries.begin(), entries.end(), [](const d88fs::Entry& e) {
            return !e.deleted && !e.label && !e.directory;
        });
        if (victim == entries.end())
            return;
        if (!fs->remove(disk, *victim, problem)) {
            FUZZ_CHECK(!problem.empty());
            return;
        }
    }
    fs = kind.open(disk);
    FUZZ_CHECK(fs != nullptr);
    FUZZ_CHECK(d88fs::checkAll(disk, *fs).empty());
    for (const auto& [at, length] : fixedBytes(model, 0))
        FUZZ_CHECK(at >= 0 && size_t(at + length) <= size &&
                   fuzz::sameBytes(bytes.data() + at, data + at, size_t(length)));
    if (putting) {
        std::vector<d88fs::Entry> entries;
        FUZZ_CHECK(fs->list("", entries, problem));
        const auto put = std::find_if(entries.begin(), entries.end(), [&](const d88fs::Entry& e) {
            return !e.deleted && fs->matches(e, "FUZZ");
        });
        FUZZ_CHECK(put != entries.end());
        const d88fs::FileData back = d88fs::readFile(disk, *fs, *put);
        FUZZ_CHECK(back.findings.empty() && back.bytes.size() >= content.size() &&
                   fuzz::sameBytes(back.bytes.data(), content.data(), content.size()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeInput(data, size);
    const fuzz::Model model(data, size);
    d88::D88File file;
    if (!file.open(path.c_str()) || !file.selectImage(0))
        return 0;
    const d88fs::Disk disk(file);
    for (const d88fs::Kind& kind : d88fs::kinds()) {
        std::unique_ptr<d88fs::FileSystem> fs = kind.open(disk);
        if (!fs)
            continue;
        FUZZ_CHECK(std::string(fs->name()) == kind.name);
        Reading first, second;
        readAll(disk, *fs, model, 0, first);
        readAll(disk, *fs, model, 0, second);
        FUZZ_CHECK(first.score == second.score && first.lines == second.lines);
        writeOnto(path, data, size, model, kind, true);
        writeOnto(path, data, size, model, kind, false);
    }
    const std::vector<std::unique_ptr<d88fs::FileSystem>> found = d88fs::detect(disk);
    for (size_t i = 1; i < found.size(); ++i)
        FUZZ_CHECK(found[i - 1]->score() >= found[i]->score());

    // The command's JSON: a document a line, none where it failed, and findings only where check
    // says there are.
    for (const std::string verb : {"ls", "check"}) {
        std::string out, err;
        const int status = fuzz::runCapturing(runD88fs, {"d88fs", verb, "--json", path}, out, err);
        FUZZ_CHECK(status == 0 || status == 1 || (status == 3 && verb == "check"));
        FUZZ_CHECK(out.empty() || out.back() == '\n');
        FUZZ_CHECK((status == 1) == !err.empty() || status == 3);
        if (status == 1 || (verb == "check" && status == 0))
            FUZZ_CHECK(out.empty());
        if (verb == "check" && status == 3)
            FUZZ_CHECK(!out.empty());
        for (size_t at = 0; at < out.size();) {
            const size_t end = out.find('\n', at);
            FUZZ_CHECK(fuzz::isJson(out.substr(at, end - at)));
            at = end + 1;
        }
    }
    return 0;
}
