// The tracks of an image as an inspection sees them, and the layout that they agree on: what
// d88info shows and what d88raw reads by.
//
// A track's own records are as d88/track.h decides them, within the bytes up to where the next
// track of the image begins (or the image, or the file, ends). The search's walk can go on past
// them, through whatever follows: it is followed only as far as one record past those bytes, and
// whether it would go on is noted, so that work and what is held stay proportional to the file.
#ifndef D88_LAYOUT_LAYOUT_H
#define D88_LAYOUT_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "d88/d88file.h"
#include "d88/track.h"

namespace d88layout {

// A track of sector numbers first to last, each once in some order, of one size code and one
// density.
struct Shape {
    int first = 0, last = 0, n = 0, density = 0;
    int sectors() const { return last - first + 1; }
    bool operator<(const Shape& o) const;
    bool operator==(const Shape& o) const;
};

// Records that stand one after another in memory.
struct Records {
    const d88::Record* first = nullptr;
    size_t count = 0;
    const d88::Record* begin() const { return first; }
    const d88::Record* end() const { return first + count; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const d88::Record& operator[](size_t i) const { return first[i]; }
};

// The records of a track that lie within its own bytes, and how far its walk goes.
struct Listing {
    Records records;         // the track's own, in stored order, where the listings kept them
    d88::TrackExtent extent; // how its records end; `extent.records` is how many are its own
    d88::Record first;       // the first of them, where it has any
    bool oneId = false;      // all of them name the first's C and H
    int64_t start = 0;       // file offset where the track begins
    int64_t bound = 0;       // the file offset past which none of its records lies
    size_t searched = 0;     // how many of them, from the first, a search examines
    bool overrun = false;    // the search walks on past them, into records not the track's
    bool pastEnd = false;    // and past `end`, into what follows the track's bytes
    int64_t end = 0;         // file offset where the track's bytes end at the latest
    int endSlot = -1;        // the slot whose track begins at `end`; -1: the image ends
    bool shaped = false;     // the records form a shape (no ID is then stored twice)
    Shape shape;
    // What most tracks are: a shape whose records share one C and H, agree on the count, which
    // is theirs, hold 128 << N bytes each within the track, with no deleted-data mark and a
    // normal status. There is then nothing more to say of the track.
    bool ordinary = false;
};

struct Track {
    int slot = 0;
    int32_t offset = 0;               // the track table entry, from the start of the image
    const Listing* listing = nullptr; // shared by every slot, of every image, that reads alike
    int sameAs = -1;                  // an earlier slot of the image with the same listing, or -1
};

struct Layout {
    bool found = false;           // some track has a shape
    Shape shape;                  // the shape that most tracks have
    int agreeing = 0;             // tracks of that shape
    std::vector<int> differing;   // the slots of the other present tracks
    bool cylinderPerSlot = false; // slot k holds cylinder k, head 0 (some single-sided dumps)
    int cylinders = 0, heads = 0; // as the present tracks span them

    // The slot where a sector of cylinder c, head h is stored.
    int slotOf(int c, int h) const { return cylinderPerSlot ? c : c * 2 + h; }
    // The cylinder and head that slot `slot` stands for.
    int cylinderOf(int slot) const { return cylinderPerSlot ? slot : slot / 2; }
    int headOf(int slot) const { return cylinderPerSlot ? 0 : slot % 2; }
};

// Listings already read, by the file offsets where a track begins and where its own bytes end, and
// what begins there:
// a listing depends on nothing else, and hostile files point many slots, or many images, at the
// same place.
class Listings {
public:
    // Listings keep the records of the tracks they read up to `keptRecords` of them in all; of
    // tracks past that they hold only what each track is (its extent, shape, first record), for
    // a tool that reads a track's records again when it comes to them (recordsOf): what it holds
    // is then at most that many records and one track's, however large the file.
    explicit Listings(size_t keptRecords = SIZE_MAX) : budget(keptRecords) {}
    const Listing* read(d88::D88File& disk, int64_t start, int64_t end, int endSlot);

private:
    size_t budget; // records that may still be kept
    // By start, end and the slot that begins at the end (-1: the image ends there, and the file
    // bounds the track); a map's entries stay where they are.
    std::map<std::tuple<int64_t, int64_t, int>, Listing> known;
    // The records of all listings, in blocks that never move once made: a disk's thousands of
    // records are then not thousands of allocations.
    std::vector<std::vector<d88::Record>> blocks;
    std::vector<d88::Record> walk; // where a walk is read before its own records are kept
};

struct ImageTracks {
    std::vector<Track> tracks; // the present ones, in slot order
    Layout layout;
};

// The records of `listing`, its own as it has them where the listings kept them; otherwise read
// again from `disk` into `buffer`: fewer, or others, than the listing was made of only where the
// file has changed since, or a read of it failed.
Records recordsOf(d88::D88File& disk, const Listing& listing, std::vector<d88::Record>& buffer);

// The records that a search of a present track examines, in the order it walks them (the first of
// each ID is what D88File::readSector finds), as D88File::readSearchedRecords lists them and
// d88/track.h's searchReach counts them; of listings that keep their records. A walk that stays
// within the track's own records is its listing's; one that runs on is read from the file once for
// every track that begins on the same chain of records: hostile tables point every slot into one
// long chain, and the walks from each are then the rest of that chain.
class Searches {
public:
    // Reads the walks of the tracks of `image` that run past their own records, from the lowest
    // start up, so that a chain is read from its first track.
    Searches(d88::D88File& disk, const ImageTracks& image);
    // The records a search of `track`, one of the image's, examines.
    Records of(const Track& track) const;

private:
    Records walkFrom(d88::D88File& disk, int slot, int64_t start);

    struct Chain {
        std::vector<d88::Record> laid; // laid end to end, headers at rising offsets
        bool ended = false;            // no header could be read after them
    };
    std::deque<Chain> chains;         // never moved once made
    std::map<int64_t, Records> walks; // by the file offset where the track begins
    int64_t base = 0;                 // the image's offset in the file
};

// Reads the present tracks of the selected image of `disk` and summarises their layout.
// `fileSize` is -1 when unknown. `tableSlots` is the length of the track table: 160 for a header
// of that variant, whose last four entries are the first record's header.
// `table`, where given, stands for the header's track table (0: absent), for a tool that judges
// what the tracks would be with some entries changed.
ImageTracks readImage(d88::D88File& disk, int64_t fileSize, Listings& listings,
                      int tableSlots = d88::trackSlots, const int32_t* table = nullptr);

// The layout that the tracks agree on. Slots that share a listing vote for its shape once: a
// table that points many slots at one track does not make that track the disk's layout.
Layout summarise(const std::vector<Track>& tracks);

// The slots that hold no track below the last one that holds records, on a disk of two heads or
// of a cylinder a slot (on a disk of one head, its even slots only): a disk that lost tracks.
std::vector<int> absentSlots(const ImageTracks& image);

// The sector numbers of the layout's shape that a track lacks where its records are all of the
// layout's size code, density and numbers: a track that its writer cut short. None where it holds
// a sector of another kind (a track of its own format) or none at all.
std::vector<int> lackedSectors(const Track& track, const Layout& layout);
// The same of a track's own records `records`, and of records that form the shape `held`.
std::vector<int> lackedSectors(const Records& records, const Layout& layout);
std::vector<int> lackedSectors(const Shape& held, const Layout& layout);

// Whether there is nothing to say of a track: its listing is ordinary, its IDs name the cylinder
// and head its slot stands for, and its density is the layout's (MFM where there is none).
bool isOrdinary(const Track& track, const Layout& layout);

} // namespace d88layout

#endif
