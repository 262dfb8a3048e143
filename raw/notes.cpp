// What d88raw says of the sectors it copies: a line for each track that is not a clean copy, or
// with --quiet one line that sums them.
#include <cstdio>
#include <string>

#include "common/cli.h"
#include "common/text.h"
#include "layout/meaning.h"
#include "raw/command.h"

namespace d88raw {

using d88layout::hexByte;

namespace {

// The kinds of notes, as the lines and the sum name them.
const char missingText[] = "not found, filled";
const char shortText[] = "shorter than the sector, padded";
const char longText[] = "longer than the sector, cut";
const char twiceText[] = "stored more than once, the first used";
const char suspectWord[] = "copied as the dump holds them, not a clean read";

} // namespace

bool TrackNotes::empty() const
{
    return missing.empty() && shortData.empty() && longData.empty() && twice.empty() &&
           suspect.empty() && track.empty();
}

bool TrackNotes::notClean() const
{
    return !missing.empty() || !shortData.empty() || !longData.empty() || !suspect.empty() ||
           !track.empty();
}

std::string TrackNotes::text() const
{
    std::string line = track;
    auto add = [&line](const std::vector<std::string>& names, const char* what) {
        if (names.empty())
            return;
        std::string list;
        for (const std::string& name : names)
            list += (list.empty() ? "" : ", ") + name;
        line += (line.empty() ? "" : "; ") + list + " " + what;
    };
    add(missing, missingText);
    add(shortData, shortText);
    add(longData, longText);
    add(twice, twiceText);
    add(suspect, suspectWord);
    return line;
}

std::string suspectText(const d88::Record& record)
{
    std::string out;
    if (record.deletedMark != 0)
        out = "deleted data";
    // Normal with deleted data is the status that a deleted-data mark gives: said by the mark.
    if (record.status != 0 && !(record.status == 0x10 && record.deletedMark != 0)) {
        const char* meaning = d88layout::statusName(record.status);
        out += (out.empty() ? "" : ", ") + std::string("status ") + hexByte(record.status) + " (" +
               (meaning ? meaning : "unknown") + ")";
    }
    return out;
}

void Report::track(int c, int h, int slot, const TrackNotes& notes)
{
    if (notes.empty())
        return;
    anyNotClean = anyNotClean || notes.notClean();
    ++tracks;
    if (!quiet) {
        d88common::say("d88raw", path,
                       "C" + std::to_string(c) + " H" + std::to_string(h) + " (slot " +
                           std::to_string(slot) + "): " + notes.text());
        return;
    }
    sectors[missingText] += notes.missing.size();
    sectors[shortText] += notes.shortData.size();
    sectors[longText] += notes.longData.size();
    sectors[twiceText] += notes.twice.size();
    sectors[suspectWord] += notes.suspect.size();
    if (!notes.track.empty())
        ++sectors[""]; // a track said as a whole
}

int Report::finish()
{
    if (quiet && tracks > 0) {
        std::string line = d88common::counted(tracks, "track") + " with notes";
        const char* order[] = {missingText, shortText, longText, suspectWord, twiceText};
        for (const char* kind : order)
            if (sectors[kind] > 0)
                line += (line.find(':') == std::string::npos ? ": " : "; ") +
                        d88common::counted(int64_t(sectors[kind]), "sector") + " " + kind;
        if (sectors[""] > 0)
            line += (line.find(':') == std::string::npos ? ": " : "; ") +
                    d88common::counted(int64_t(sectors[""]), "track") +
                    " said as a whole (not of the layout's shape, or absent)";
        d88common::say("d88raw", path, line);
    }
    return anyNotClean ? notClean : ok;
}

} // namespace d88raw
