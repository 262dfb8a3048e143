// d88merge: one disk from several dumps of it. Each sector, by slot and ID, is taken from the
// reads the dumps hold of it: a read without an error status over one with, and of those the
// reads that agree over one that does not; where good reads disagree with no majority, the first
// dump's is kept and the conflict said.
#include "compare/merge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/input.h"
#include "common/output.h"
#include "common/text.h"
#include "compare/sectors.h"
#include "d88/writer.h"
#include "layout/meaning.h"

namespace {

const char usage[] = "usage: d88merge [--image N] -o OUT A B [C...]\n";

const char help[] =
    "Writes one disk from several dumps of it to OUT: for each sector, by track slot and ID, a\n"
    "read without an error status over one with, and reads that agree over one that does not;\n"
    "where good reads disagree with no majority, the first dump's is kept. The header and the\n"
    "order of the tracks are the first dump's. Says what is left doubtful; exit status 3 when\n"
    "anything is. Dumps of different disks are refused.\n"
    "\n"
    "  -o, --output OUT  the file to write (- for standard output)\n"
    "  --image N         take image N of each file (default 0)\n"
    "  -h, --help        print this help\n"
    "  --version         print the version\n";

constexpr int clean = 0, doubtful = 3;

int fail(const std::string& what, const std::string& reason)
{
    return d88common::fail("d88merge", what, reason);
}

struct Options {
    std::vector<const char*> paths;
    const char* out = nullptr;
    int image = 0;
};

// How many of the sectors two dumps both hold have the same data: of those both read without an
// error where there are any (a failed read's bytes say nothing of the disk), otherwise of all.
void agreement(const d88compare::Dump& a, const d88compare::Dump& b, int64_t& common,
               int64_t& agreeing)
{
    int64_t all = 0, allAgreeing = 0;
    common = agreeing = 0;
    for (const d88compare::Slot& s : a.slots) {
        const d88compare::Slot* t = b.find(s.slot);
        if (!t)
            continue;
        std::map<uint32_t, const d88compare::Sector*> ids;
        for (const d88compare::Sector& x : t->sectors)
            ids[x.id()] = &x;
        for (const d88compare::Sector& x : s.sectors) {
            auto at = ids.find(x.id());
            if (at == ids.end())
                continue;
            const bool same = at->second->data == x.data;
            ++all;
            allAgreeing += same ? 1 : 0;
            if (!d88compare::isErrorRead(x) && !d88compare::isErrorRead(*at->second)) {
                ++common;
                agreeing += same ? 1 : 0;
            }
        }
    }
    if (common == 0) {
        common = all;
        agreeing = allAgreeing;
    }
}

int64_t sectorCount(const d88compare::Dump& d)
{
    int64_t n = 0;
    for (const d88compare::Slot& s : d.slots)
        n += int64_t(s.sectors.size());
    return n;
}

// What is said of a sector, in the order a run's lines come: notes first, the doubtful last.
enum Kind { partial, replaced, outvoted, errorOnly, conflict };

int merge(const Options& o)
{
    const size_t count = o.paths.size();
    std::vector<d88compare::Dump> dumps(count);
    std::vector<struct stat> identities;
    for (size_t i = 0; i < count; ++i) {
        d88::D88File disk;
        d88common::Input input;
        std::string reason;
        if (!d88common::openInput(disk, o.paths[i], input, reason) ||
            !d88common::selectInputImage(disk, o.image, input, reason) ||
            !d88compare::readDump(disk, dumps[i], reason))
            return fail(o.paths[i], reason);
        identities.insert(identities.end(), input.identities.begin(), input.identities.end());
    }
    // Dumps of two disks of one format share every ID, not the data: less than half of the
    // sectors both hold agreeing is another disk.
    for (size_t i = 1; i < count; ++i) {
        int64_t common = 0, agreeing = 0;
        agreement(dumps[0], dumps[i], common, agreeing);
        const bool other = common > 0 ? agreeing * 2 < common
                                      : sectorCount(dumps[0]) > 0 && sectorCount(dumps[i]) > 0;
        if (other)
            return fail(o.paths[i], std::string("not a dump of the disk of ") + o.paths[0] + ": " +
                                        std::to_string(agreeing) + " of the " +
                                        d88common::counted(common, "sector") + " both hold agree");
    }

    // The slots in the first dump's order of tracks, then those only others hold.
    std::vector<const d88compare::Slot*> base;
    for (const d88compare::Slot& s : dumps[0].slots)
        base.push_back(&s);
    std::stable_sort(base.begin(), base.end(),
                     [](const auto* x, const auto* y) { return x->offset < y->offset; });
    std::vector<int> order;
    std::set<int> ordered;
    for (const d88compare::Slot* s : base)
        if (ordered.insert(s->slot).second)
            order.push_back(s->slot);
    for (size_t i = 1; i < count; ++i)
        for (const d88compare::Slot& s : dumps[i].slots)
            if (ordered.insert(s.slot).second)
                order.push_back(s.slot);

    d88::ImageOut image;
    std::memcpy(image.nameField, dumps[0].nameField, sizeof image.nameField);
    std::memcpy(image.reserved, dumps[0].reserved, sizeof image.reserved);
    image.writeProtect = uint8_t(dumps[0].writeProtect);
    image.mediaType = uint8_t(dumps[0].mediaType);
    std::vector<d88compare::Mark> marks;
    int64_t sectors = 0;
    for (int slot : order) {
        // The IDs in the order the first dump to hold each meets them.
        std::vector<uint32_t> ids;
        std::map<uint32_t, std::vector<std::pair<size_t, const d88compare::Sector*>>> reads;
        for (size_t i = 0; i < count; ++i)
            if (const d88compare::Slot* s = dumps[i].find(slot))
                for (const d88compare::Sector& x : s->sectors) {
                    auto& list = reads[x.id()];
                    if (list.empty())
                        ids.push_back(x.id());
                    list.emplace_back(i, &x);
                }
        d88::TrackOut track;
        track.slot = slot;
        for (uint32_t id : ids) {
            const auto& all = reads[id];
            std::vector<std::pair<size_t, const d88compare::Sector*>> pool;
            for (const auto& read : all)
                if (!d88compare::isErrorRead(*read.second))
                    pool.push_back(read);
            const bool good = !pool.empty();
            if (!good)
                pool = all;
            // Groups of reads that agree, by their first read; the largest wins, the earliest of
            // the largest where they tie.
            std::vector<std::vector<size_t>> groups;
            for (size_t k = 0; k < pool.size(); ++k) {
                bool placed = false;
                for (auto& g : groups)
                    if (d88compare::sameRead(*pool[g[0]].second, *pool[k].second)) {
                        g.push_back(k);
                        placed = true;
                        break;
                    }
                if (!placed)
                    groups.push_back({k});
            }
            size_t best = 0;
            for (size_t g = 1; g < groups.size(); ++g)
                if (groups[g].size() > groups[best].size())
                    best = g;
            bool tie = false;
            for (size_t g = 0; g < groups.size(); ++g)
                tie = tie || (g != best && groups[g].size() == groups[best].size());
            const d88compare::Sector& chosen = *pool[groups[best][0]].second;
            auto mark = [&](Kind kind, std::string key) {
                marks.push_back(
                    {slot, chosen.c, chosen.h, chosen.n, chosen.r, int(kind), std::move(key), 0});
            };
            auto named = [&](const std::vector<size_t>& which) {
                std::string text;
                for (size_t k = 0; k < which.size(); ++k)
                    text += (k ? ", " : "") + std::string(o.paths[which[k]]);
                return text;
            };
            if (all.size() < count) {
                std::vector<size_t> holders;
                for (const auto& read : all)
                    holders.push_back(read.first);
                mark(partial, "only in " + named(holders));
            }
            if (!good)
                mark(errorOnly,
                     "only error reads (status " + d88layout::hexByte(chosen.status) + ")");
            else if (pool.size() < all.size()) {
                std::vector<size_t> failed;
                for (const auto& read : all)
                    if (d88compare::isErrorRead(*read.second))
                        failed.push_back(read.first);
                mark(replaced, "the error read of " + named(failed) + " set aside for " +
                                   o.paths[pool[groups[best][0]].first] + "'s");
            }
            if (groups.size() > 1) {
                std::vector<size_t> others;
                for (size_t g = 0; g < groups.size(); ++g)
                    if (g != best)
                        for (size_t k : groups[g])
                            others.push_back(pool[k].first);
                std::sort(others.begin(), others.end());
                if (tie && good)
                    mark(conflict, std::string("reads disagree: ") +
                                       o.paths[pool[groups[best][0]].first] + "'s kept, not " +
                                       named(others) + "'s");
                else if (good)
                    mark(outvoted, "the read of " + named(others) + " differs from the " +
                                       std::to_string(groups[best].size()) + " that agree");
            }
            d88::RecordOut out;
            out.c = chosen.c;
            out.h = chosen.h;
            out.r = chosen.r;
            out.n = chosen.n;
            out.density = chosen.density;
            out.deletedMark = chosen.deletedMark;
            out.status = chosen.status;
            std::memcpy(out.reserved, chosen.reserved, sizeof out.reserved);
            out.data = chosen.data.data();
            out.dataSize = chosen.data.size();
            track.records.push_back(out);
        }
        for (d88::RecordOut& r : track.records)
            r.count = uint16_t(track.records.size());
        sectors += int64_t(track.records.size());
        if (!track.records.empty())
            image.tracks.push_back(std::move(track));
    }

    const char* shown = std::strcmp(o.out, "-") == 0 ? "standard output" : o.out;
    std::vector<uint8_t> bytes;
    if (!d88::appendImage(image, bytes))
        return fail(shown, "the merged disk cannot be written as a D88 image");
    d88common::Output out;
    std::string reason;
    if (!out.open(std::strcmp(o.out, "-") == 0 ? nullptr : o.out, d88common::isInputOf(identities),
                  reason) ||
        !out.write(bytes.data(), bytes.size(), reason) || !out.commit(reason))
        return fail(shown, reason);

    // The notes first, then what is still doubtful.
    std::vector<std::string> notes, left;
    int64_t errorSectors = 0, conflicts = 0;
    for (const auto& [begin, end] : d88compare::runsOf(marks)) {
        const d88compare::Mark& m = marks[begin];
        const std::string line =
            d88compare::runName(m.slot, m.c, m.h, m.n, m.r, marks[end - 1].r) + ": " + m.key;
        const bool isDoubt = m.kind == errorOnly || m.kind == conflict;
        (isDoubt ? left : notes).push_back(line);
        if (m.kind == errorOnly)
            errorSectors += int64_t(end - begin);
        else if (m.kind == conflict)
            conflicts += int64_t(end - begin);
    }
    notes.insert(notes.end(), left.begin(), left.end());
    if (!notes.empty())
        d88common::sayAll("d88merge", out.name(), notes);
    std::string summary = d88common::counted(sectors, "sector") + " from " +
                          d88common::counted(int64_t(count), "dump");
    if (errorSectors + conflicts == 0)
        summary += ": a clean disk";
    else
        summary += ": still doubtful: " + d88common::counted(errorSectors, "sector") +
                   " only with error reads, " + d88common::counted(conflicts, "sector") +
                   " in conflict";
    d88common::say("d88merge", out.name(), summary);
    return errorSectors + conflicts == 0 ? clean : doubtful;
}

} // namespace

int runD88merge(int argc, char** argv)
{
    Options o;
    d88common::CommandLine line("d88merge", usage, help);
    const int parsed =
        line.parse(argc, argv, {{"output", 'o', true, 'o'}, {"image", 0, true, 'i'}},
                   [&](int key, const char* value) -> std::string {
                       if (key == 'o') {
                           o.out = value;
                           return *value ? "" : "not a file name";
                       }
                       return d88common::parseNumber(value, 0, d88::maxImages - 1, o.image)
                                  ? ""
                                  : "not an image number from 0 to 63";
                   });
    if (parsed >= 0)
        return parsed;
    o.paths = line.operands();
    if (o.paths.size() < 2)
        return line.usageError("two dumps or more are needed");
    if (!o.out)
        return line.usageError("no output file: -o OUT is needed");
    try {
        return merge(o);
    } catch (const std::bad_alloc&) {
        return fail(o.paths[0], "out of memory");
    }
}
