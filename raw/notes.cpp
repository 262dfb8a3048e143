// What d88raw says of the sectors it copies: a line for each track that is not a clean copy, or
// with --quiet one line that sums them.
#include <cstdio>
#include <string>

#include "common/cli.h"
#include "common/text.h"
#include "raw/command.h"

namespace d88raw {

using d88layout::beyondWords;
using d88layout::longWords;
using d88layout::missingWords;
using d88layout::shortWords;
using d88layout::suspectWords;
using d88layout::twiceWords;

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
    sectors[missingWords] += notes.missing.size();
    sectors[shortWords] += notes.shortData.size();
    sectors[longWords] += notes.longData.size();
    sectors[twiceWords] += notes.twice.size();
    sectors[suspectWords] += notes.suspect.size();
    sectors[beyondWords] += notes.beyond.size();
    if (!notes.track.empty())
        ++sectors[""]; // a track said as a whole
}

int Report::finish()
{
    if (quiet && tracks > 0) {
        std::string line = d88common::counted(tracks, "track") + " with notes";
        const char* order[] = {missingWords, shortWords,  longWords,
                               suspectWords, beyondWords, twiceWords};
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
