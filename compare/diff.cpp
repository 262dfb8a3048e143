// d88diff: compares two dumps sector by sector, by slot and ID, and says each difference once for
// a run of sectors. Its exit status is cmp's and diff's: 0 the same, 1 different, 2 trouble.
#include "compare/diff.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/input.h"
#include "common/json.h"
#include "compare/sectors.h"
#include "layout/meaning.h"

namespace {

const char usage[] = "usage: d88diff [--image N] [--json] A B\n";

const char help[] =
    "Compares two D88 dumps sector by sector: sectors found in one only, data that differ, and\n"
    "the status, deleted-data mark, density and data size of each sector; then the name, write\n"
    "protect and media of the headers. Sectors are matched by track slot and ID, as a search\n"
    "finds them. Exit status: 0 the same sectors, 1 different, 2 trouble.\n"
    "\n"
    "  --image N   compare image N of each file (default 0)\n"
    "  --json      one JSON object a line for each difference\n"
    "  -h, --help  print this help\n"
    "  --version   print the version\n";

constexpr int same = 0, different = 1, trouble = 2;

int fail(const std::string& what, const std::string& reason)
{
    d88common::say("d88diff", what, reason);
    return trouble;
}

// The kinds of difference, in the order a run's lines are said.
enum Kind { onlyIn, data, dataSize, status, deletedMark, density };

const char* const kindWords[] = {"only", "data", "data_size", "status", "deleted_mark", "density"};

struct DataDiff {
    int64_t bytes = 0;  // bytes that differ, and the bytes one holds past the other's end
    int64_t offset = 0; // the first of them
};

std::string valueWords(Kind kind, int value)
{
    if (kind == dataSize)
        return std::to_string(value);
    const char* meaning = kind == status    ? d88layout::statusName(value)
                          : kind == density ? d88layout::densityName(value)
                                            : nullptr;
    std::string text = d88layout::hexByte(value);
    if (meaning)
        text += std::string(" (") + meaning + ")";
    return text;
}

struct Diff {
    const char* nameA;
    const char* nameB;
    bool json = false;
    std::vector<std::string> lines;

    void header(const char* kind, const std::string& shownA, const std::string& shownB,
                const std::string& jsonA, const std::string& jsonB)
    {
        if (json)
            lines.push_back(std::string("{\"kind\":\"") + kind + "\",\"a\":" + jsonA +
                            ",\"b\":" + jsonB + "}");
        else
            lines.push_back(std::string("header: ") + kind + ": " + shownA + " in " + nameA + ", " +
                            shownB + " in " + nameB);
    }
};

// Whether any sector differs; the lines saying how go to `diff`.
bool compareSectors(const d88compare::Dump& a, const d88compare::Dump& b, Diff& diff)
{
    std::vector<d88compare::Mark> marks;
    std::vector<DataDiff> dataDiffs;
    auto mark = [&](int slot, const d88compare::Sector& s, Kind kind, std::string key,
                    size_t payload = 0) {
        marks.push_back({slot, s.c, s.h, s.n, s.r, int(kind), std::move(key), payload});
    };
    auto field = [&](int slot, const d88compare::Sector& s, Kind kind, int va, int vb) {
        if (va != vb)
            mark(slot, s, kind, std::to_string(va) + " " + std::to_string(vb));
    };
    std::map<int, std::pair<const d88compare::Slot*, const d88compare::Slot*>> slots;
    for (const d88compare::Slot& s : a.slots)
        slots[s.slot].first = &s;
    for (const d88compare::Slot& s : b.slots)
        slots[s.slot].second = &s;
    for (const auto& [slot, pair] : slots) {
        std::map<uint32_t, std::pair<const d88compare::Sector*, const d88compare::Sector*>> ids;
        if (pair.first)
            for (const d88compare::Sector& s : pair.first->sectors)
                ids[s.id()].first = &s;
        if (pair.second)
            for (const d88compare::Sector& s : pair.second->sectors)
                ids[s.id()].second = &s;
        for (const auto& [id, two] : ids) {
            const d88compare::Sector* x = two.first;
            const d88compare::Sector* y = two.second;
            if (!x || !y) {
                mark(slot, x ? *x : *y, onlyIn, x ? "a" : "b");
                continue;
            }
            const size_t common = std::min(x->data.size(), y->data.size());
            DataDiff d;
            d.offset = -1;
            for (size_t i = 0; i < common; ++i)
                if (x->data[i] != y->data[i]) {
                    if (d.offset < 0)
                        d.offset = int64_t(i);
                    ++d.bytes;
                }
            const size_t longer = std::max(x->data.size(), y->data.size());
            if (longer > common) {
                if (d.offset < 0)
                    d.offset = int64_t(common);
                d.bytes += int64_t(longer - common);
            }
            if (d.bytes > 0) {
                dataDiffs.push_back(d);
                mark(slot, *x, data, "", dataDiffs.size() - 1);
            }
            field(slot, *x, dataSize, x->dataSize, y->dataSize);
            field(slot, *x, status, x->status, y->status);
            field(slot, *x, deletedMark, x->deletedMark, y->deletedMark);
            field(slot, *x, density, x->density, y->density);
        }
    }
    for (const auto& [begin, end] : d88compare::runsOf(marks)) {
        const d88compare::Mark& m = marks[begin];
        const int lastR = marks[end - 1].r;
        const Kind kind = Kind(m.kind);
        std::string text, json;
        if (kind == onlyIn) {
            text = std::string("only in ") + (m.key == "a" ? diff.nameA : diff.nameB);
            json = ",\"in\":\"" + m.key + "\"";
        } else if (kind == data) {
            DataDiff sum = dataDiffs[m.payload];
            for (size_t i = begin + 1; i < end; ++i)
                sum.bytes += dataDiffs[marks[i].payload].bytes;
            text = "data differ: " + std::to_string(sum.bytes) +
                   (sum.bytes == 1 ? " byte" : " bytes") + ", the first at offset " +
                   std::to_string(sum.offset) +
                   (end - begin > 1 ? " of R" + std::to_string(m.r) : std::string());
            json = ",\"bytes\":" + std::to_string(sum.bytes) +
                   ",\"offset\":" + std::to_string(sum.offset) +
                   ",\"offset_r\":" + std::to_string(m.r);
        } else {
            const size_t space = m.key.find(' ');
            const int va = std::stoi(m.key.substr(0, space)), vb = std::stoi(m.key.substr(space));
            static const char* const fieldWords[] = {
                "", "", "data size", "status", "deleted-data mark", "density"};
            text = std::string(fieldWords[kind]) + ": " + valueWords(kind, va) + " in " +
                   diff.nameA + ", " + valueWords(kind, vb) + " in " + diff.nameB;
            json = ",\"a\":" + std::to_string(va) + ",\"b\":" + std::to_string(vb);
        }
        if (diff.json)
            diff.lines.push_back(std::string("{\"kind\":\"") + kindWords[kind] + "\",\"slot\":" +
                                 std::to_string(m.slot) + ",\"c\":" + std::to_string(m.c) +
                                 ",\"h\":" + std::to_string(m.h) + ",\"n\":" + std::to_string(m.n) +
                                 ",\"r_first\":" + std::to_string(m.r) +
                                 ",\"r_last\":" + std::to_string(lastR) + json + "}");
        else
            diff.lines.push_back(d88compare::runName(m.slot, m.c, m.h, m.n, m.r, lastR) + ": " +
                                 text);
    }
    return !marks.empty();
}

void compareHeaders(const d88compare::Dump& a, const d88compare::Dump& b, Diff& diff)
{
    if (a.name() != b.name())
        diff.header("name", "\"" + d88compare::shownName(a.name()) + "\"",
                    "\"" + d88compare::shownName(b.name()) + "\"",
                    d88common::jsonString(d88common::validUtf8(a.name())),
                    d88common::jsonString(d88common::validUtf8(b.name())));
    if (a.writeProtect != b.writeProtect)
        diff.header("write_protect", d88layout::hexByte(a.writeProtect),
                    d88layout::hexByte(b.writeProtect), std::to_string(a.writeProtect),
                    std::to_string(b.writeProtect));
    if (a.mediaType != b.mediaType) {
        auto words = [](int media) {
            const char* meaning = d88layout::mediaName(media);
            return d88layout::hexByte(media) + (meaning ? std::string(" (") + meaning + ")" : "");
        };
        diff.header("media", words(a.mediaType), words(b.mediaType), std::to_string(a.mediaType),
                    std::to_string(b.mediaType));
    }
}

struct Options {
    const char* a = nullptr;
    const char* b = nullptr;
    int image = 0;
    bool json = false;
};

int compare(const Options& o)
{
    d88compare::Dump dumps[2];
    const char* paths[2] = {o.a, o.b};
    for (int i = 0; i < 2; ++i) {
        d88::D88File disk;
        d88common::Input input;
        std::string reason;
        if (!d88common::openInput(disk, paths[i], input, reason) ||
            !d88common::selectInputImage(disk, o.image, input, reason) ||
            !d88compare::readDump(disk, dumps[i], reason))
            return fail(paths[i], reason);
    }
    Diff diff;
    diff.nameA = o.a;
    diff.nameB = o.b;
    diff.json = o.json;
    const bool differ = compareSectors(dumps[0], dumps[1], diff);
    compareHeaders(dumps[0], dumps[1], diff);
    for (const std::string& line : diff.lines)
        if (std::printf("%s\n", line.c_str()) < 0)
            break;
    return differ ? different : same;
}

} // namespace

int runD88diff(int argc, char** argv)
{
    Options o;
    d88common::CommandLine line("d88diff", usage, help);
    const int parsed =
        line.parse(argc, argv, {{"image", 0, true, 'i'}, {"json", 0, false, 'j'}},
                   [&](int key, const char* value) -> std::string {
                       if (key == 'j') {
                           o.json = true;
                           return "";
                       }
                       return d88common::parseNumber(value, 0, d88::maxImages - 1, o.image)
                                  ? ""
                                  : "not an image number from 0 to 63";
                   });
    if (parsed >= 0)
        return parsed == d88common::failureStatus ? trouble : parsed;
    if (line.operands().size() != 2)
        return line.usageError(line.operands().size() < 2 ? "two files are needed"
                                                          : "only two files are compared");
    o.a = line.operands()[0];
    o.b = line.operands()[1];
    try {
        const int status = compare(o);
        return d88common::outputWritten("d88diff") ? status : trouble;
    } catch (const std::bad_alloc&) {
        return fail(o.a, "out of memory");
    }
}
