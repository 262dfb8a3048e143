// d88info's report for people: a line for each file, image, layout and track, and the warnings.
#include "info/render.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "info/display.h"
#include "info/out.h"
#include "layout/meaning.h"
#include "layout/ranges.h"

namespace d88info {

namespace {

using d88::Record;
using d88layout::hexByte;
using d88layout::ImageTracks;
using d88layout::Layout;
using d88layout::Shape;
using d88layout::Track;

std::string sizeText(int n)
{
    return n <= 23 ? std::to_string(int64_t(128) << n) : "128 << " + std::to_string(n);
}

std::string densityText(int density)
{
    const char* name = densityName(density);
    return name ? name : "density " + hexByte(density);
}

std::string layoutText(const ImageTracks& image)
{
    const Layout& layout = image.layout;
    const size_t tracks = image.tracks.size();
    if (tracks == 0)
        return "no tracks";
    std::string out;
    if (layout.cylinderPerSlot)
        out += "one cylinder per slot (slot k is cylinder k, head 0); ";
    if (!layout.found)
        return out + "no track holds one run of sector numbers of one size";
    const Shape& shape = layout.shape;
    if (size_t(layout.agreeing) < tracks)
        out += std::to_string(layout.agreeing) + " of ";
    out += counted(int64_t(tracks), "track") + " x " + counted(shape.sectors(), "sector") + " of " +
           sizeText(shape.n) + " bytes (N " + std::to_string(shape.n) + "), R " +
           std::to_string(shape.first) +
           (shape.last > shape.first ? "-" + std::to_string(shape.last) : "") + ", " +
           densityText(shape.density) + ", " + counted(layout.cylinders, "cylinder") + " x " +
           counted(layout.heads, "head");
    if (!layout.differing.empty())
        out += "; slot" + std::string(layout.differing.size() == 1 ? " " : "s ") +
               d88layout::slotRanges(layout.differing, SIZE_MAX) +
               (layout.differing.size() == 1 ? " differs" : " differ");
    return out;
}

// Sectors named as the IDs are, in R order: "R1-5,9" where C and H are the slot's, "C40 H1 R2"
// where they are not.
std::string sectorRuns(const std::vector<const Record*>& sectors, const Layout& layout, int slot)
{
    std::vector<d88layout::SectorName> names;
    names.reserve(sectors.size());
    for (const Record* r : sectors) {
        const bool own = r->c == layout.cylinderOf(slot) && r->h == layout.headOf(slot);
        names.push_back(
            {r->r, own ? "" : "C" + std::to_string(r->c) + " H" + std::to_string(r->h) + " ", ""});
    }
    return d88layout::sectorRanges(std::move(names));
}

// What sets a track's records apart from the ordinary case, naming the sectors concerned:
// another density than the disk's, deleted-data marks, a status other than normal, and data
// sizes other than 128 << N.
std::string unusualText(const Track& track, const d88layout::Records& records, const Layout& layout)
{
    const int density = layout.found ? layout.shape.density : 0x00;
    // Normal with deleted data is the status that a deleted-data mark gives.
    auto oddStatusOf = [](const Record& r) {
        return r.status != 0 && !(r.status == 0x10 && r.deletedMark != 0);
    };
    auto ordinary = [&](const Record& r) {
        return r.density == density && r.deletedMark == 0 && !oddStatusOf(r) &&
               r.dataSize == sectorBytes(r);
    };
    if (d88layout::isOrdinary(track, layout))
        return {};
    using Sectors = std::vector<const Record*>;
    std::map<int, Sectors> densities, statuses;
    std::map<int32_t, Sectors> sizes;
    Sectors deleted;
    for (const Record& r : records) {
        if (ordinary(r))
            continue;
        if (r.density != density)
            densities[r.density].push_back(&r);
        if (r.deletedMark != 0)
            deleted.push_back(&r);
        if (oddStatusOf(r))
            statuses[r.status].push_back(&r);
        if (r.dataSize != sectorBytes(r))
            sizes[r.dataSize].push_back(&r);
    }
    auto names = [&](const Sectors& list) { return sectorRuns(list, layout, track.slot); };
    std::string out;
    for (const auto& [value, list] : densities)
        out += "; " + densityText(value) + ": " + names(list);
    if (!deleted.empty())
        out += "; deleted data: " + names(deleted);
    for (const auto& [value, list] : statuses) {
        const char* meaning = statusName(value);
        out += "; status " + hexByte(value) + " (" + (meaning ? meaning : "unknown") +
               "): " + names(list);
    }
    for (const auto& [value, list] : sizes)
        out += "; data size " + std::to_string(value) + ": " + names(list);
    return out;
}

// The R numbers of a run of IDs, grouped by C, H and N, e.g. "C0 H0 N3 R1-5; C9 H9 N1 R7".
void compactIds(Out& out, const d88layout::Records& ids)
{
    for (size_t group = 0; group < ids.size();) {
        const Record& first = ids[group];
        size_t end = group;
        while (end < ids.size() && ids[end].c == first.c && ids[end].h == first.h &&
               ids[end].n == first.n)
            ++end;
        if (group > 0)
            out << "; ";
        out << 'C' << first.c << " H" << first.h << " N" << first.n << " R";
        // Runs of three or more ascending numbers become ranges.
        for (size_t i = group; i < end;) {
            size_t run = i + 1;
            while (run < end && ids[run].r == ids[run - 1].r + 1)
                ++run;
            if (i > group)
                out << ',';
            out << ids[i].r;
            if (run - i >= 3) {
                out << '-' << ids[run - 1].r;
                i = run;
            } else {
                ++i;
            }
        }
        group = end;
    }
}

// Groups an image's warnings as the text tells them: those of one kind and wording on consecutive
// slots are one run, told in one line, "slots 46-79: no record header can be read". Warnings are
// taken a slot at a time, in the order told, and each is matched with the runs of the slot before
// it only, so that the work is linear in their number. What is kept of each is a bit (whether it
// goes on with a run) and, of each run, its last slot: the lines are then told in a second pass.
class Runs {
public:
    // Takes the warnings of one slot (or the image's own, each a run of its own). The warnings
    // taken before must stay as they were until this returns.
    void take(const std::vector<Warning>& slot)
    {
        const bool follows = !slot.empty() && slot[0].slot >= 0 && slot[0].slot == lastSlot + 1;
        next.clear();
        next.reserve(slot.size());
        for (const Warning& w : slot) {
            // Alike warnings of one slot go on with alike runs of the slot before, one each.
            auto [open, end] =
                follows ? runsOf.equal_range(w.text) : std::make_pair(runsOf.end(), runsOf.end());
            while (open != end && (open->second.used || open->second.warning->kind != w.kind))
                ++open;
            const bool on = open != end;
            size_t run = found.ends.size();
            if (on) {
                run = open->second.run;
                open->second.used = true;
            } else {
                found.ends.push_back(w.slot);
            }
            found.ends[run] = w.slot;
            found.goesOn.push_back(on);
            if (w.slot >= 0)
                next.emplace(std::string_view(w.text), Open{&w, run, false});
        }
        std::swap(runsOf, next);
        lastSlot = slot.empty() ? -2 : slot[0].slot;
    }

    // The runs of the warnings taken.
    WarningRuns found;

private:
    struct Open {
        const Warning* warning;
        size_t run;
        bool used;
    };
    int lastSlot = -2;
    // The runs of the last slot taken, by the wording of their warnings there.
    std::unordered_multimap<std::string_view, Open> runsOf, next;
};

// The lines of the warnings of `image`, whose runs are `runs`: the runs are found in one pass
// (checkOf), and told in a second, so that only a slot's warnings are held at a time.
void textWarnings(Out& out, const ImageFacts& image, const WarningRuns& runs, TrackRecords& records)
{
    size_t taken = 0, run = 0;
    slotWarnings(image, records, [&](const std::vector<Warning>& slot) {
        for (const Warning& w : slot) {
            if (runs.goesOn[taken++])
                continue;
            const int last = runs.ends[run++];
            out << "  warning: ";
            if (w.slot >= 0 && last != w.slot)
                out << "slots " << w.slot << '-' << last << ": ";
            else if (w.slot >= 0)
                out << "slot " << w.slot << ": ";
            out << w.text << '\n';
        }
    });
}

void textImage(Out& out, const ImageFacts& image, const WarningRuns& runs, TrackRecords& read,
               bool brief)
{
    const char* media = mediaName(image.mediaType);
    const char* protect = writeProtectName(image.writeProtect);
    const size_t tracks = image.tracks.tracks.size();
    out << "image " << image.index << ": offset " << image.offset << ", disk size "
        << storedText(image.diskSize) << ", media " << hexByte(image.mediaType) << " ("
        << (media ? media : "unknown") << "), "
        << (protect ? std::string(protect)
                    : "write protect " + hexByte(image.writeProtect) + " (unknown)")
        << ", " << counted(int64_t(tracks), "track") << ", name \""
        << displayText(image.name, "CP932", true) << "\"\n";
    const Layout& layout = image.tracks.layout;
    if (!image.notD88)
        out << "  layout: " << layoutText(image.tracks) << '\n';
    for (const Track& t : image.tracks.tracks) {
        if (brief)
            break;
        out << "  slot "
            << (t.slot < 10    ? "  "
                : t.slot < 100 ? " "
                               : "")
            << t.slot << " (C" << layout.cylinderOf(t.slot) << " H" << layout.headOf(t.slot)
            << "): ";
        if (t.sameAs >= 0) {
            out << "the same records as slot " << t.sameAs << '\n';
            continue;
        }
        const d88layout::Records& records = read.of(t);
        out << records.size() << (records.size() == 1 ? " record" : " records");
        if (!records.empty()) {
            out << ": ";
            compactIds(out, records);
            out << unusualText(t, records, layout);
        }
        out << '\n';
    }
    textWarnings(out, image, runs, read);
}

} // namespace

bool printText(std::FILE* file, const FileFacts& facts, bool brief, const CheckResult* check)
{
    const CheckResult found = check ? CheckResult() : checkOf(facts);
    const std::vector<WarningRuns>& runs = (check ? *check : found).runs;
    Out out(file);
    out << displayText(facts.path, "UTF-8") << ": " << counted(facts.imageCount, "image");
    if (facts.size >= 0)
        out << " in " << counted(facts.size, "byte");
    if (facts.moreImages)
        out << ", and more follow: the reader takes the first 64";
    out << '\n';
    const std::vector<ImageFacts>& images = facts.images;
    TrackRecords records(facts);
    for (size_t i = 0; i < images.size(); ++i) {
        if (images[i].sameAs < 0) {
            textImage(out, images[i], runs[i], records, brief);
            continue;
        }
        // A run of images at one offset, as a disk size of 0 makes, is told in one line.
        size_t last = i;
        while (last + 1 < images.size() && images[last + 1].sameAs == images[i].sameAs &&
               images[last + 1].index == images[last].index + 1)
            ++last;
        if (last == i)
            out << "image " << images[i].index;
        else
            out << "images " << images[i].index << " to " << images[last].index;
        out << ": offset " << images[i].offset << ", the same bytes as image " << images[i].sameAs
            << '\n';
        i = last;
    }
    return out.finish();
}

} // namespace d88info

namespace d88info {

CheckResult checkOf(const FileFacts& file)
{
    CheckResult result;
    TrackRecords records(file);
    for (const ImageFacts& image : file.images) {
        Runs runs;
        slotWarnings(image, records, [&](const std::vector<Warning>& slot) {
            runs.take(slot);
            for (const Warning& w : slot)
                if (std::find(result.kinds.begin(), result.kinds.end(), w.kind) ==
                    result.kinds.end())
                    result.kinds.push_back(w.kind);
        });
        result.warnings += runs.found.ends.size();
        result.runs.push_back(std::move(runs.found));
    }
    return result;
}

std::string checkLine(const FileFacts& file)
{
    return checkLine(file, checkOf(file));
}

std::string checkLine(const FileFacts& file, const CheckResult& check)
{
    if (check.warnings == 0)
        return "";
    std::string line =
        displayText(file.path, "UTF-8") + ": " + counted(int64_t(check.warnings), "warning");
    for (size_t i = 0; i < check.kinds.size(); ++i)
        line += (i ? ", " : ": ") + check.kinds[i];
    return line;
}

} // namespace d88info
