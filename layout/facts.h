// What d88info tells of a file: the facts the reader gathers for each image, its tracks and their
// layout, and the warnings that explain why a read of them would find nothing or less. In the
// library, so that every program that reads disks warns of them alike.
#ifndef D88_LAYOUT_FACTS_H
#define D88_LAYOUT_FACTS_H

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "d88/d88file.h"
#include "layout/layout.h"
#include "layout/meaning.h"

namespace d88info {

using d88layout::densityName;
using d88layout::mediaName;
using d88layout::statusName;
using d88layout::writeProtectName;

struct Warning {
    std::string kind;                 // a stable name for scripts
    int slot = -1;                    // -1 when it concerns the whole image
    std::string text;                 // what is wrong, without the slot
    std::vector<std::string> reasons; // for not-d88: each reason on its own
    std::vector<int> slots;           // for tracks-missing: the slots absent
};

struct ImageFacts {
    int index = 0;
    int32_t offset = 0;
    int sameAs = -1;       // an earlier image at the same offset, whose facts these are; -1 if none
    std::string name;      // raw bytes, up to the first zero byte
    std::string nameField; // the 17 bytes of the name field as stored
    int mediaType = 0;
    int writeProtect = 0;
    int32_t diskSize = 0;
    bool notD88 = false; // the header cannot be a D88 header: no track is read
    d88layout::ImageTracks tracks;
    int64_t fileSize = -1;
    // The image's own warnings (of no one slot), and those of the track table, in slot order.
    // The warnings of the tracks are made when they are told, a slot at a time (slotWarnings): a
    // hostile disk has millions.
    std::vector<Warning> warnings, tableWarnings;
};

struct FileFacts {
    std::string path;  // raw bytes, as given
    int64_t size = -1; // -1 when unknown
    int imageCount = 0;
    bool moreImages = false;        // more images follow the ones the reader takes
    bool chainStopped = false;      // at an image that is not a D88 image, the last counted
    std::vector<ImageFacts> images; // those shown
    // What each track is, which the images share, and the records of the first tracks, up to
    // 6 MiB of them (a disk of 154 tracks of 26 sectors holds 4,004: a file of 64 fits); the
    // records of the rest are read again from `disk` as a report comes to them (TrackRecords),
    // so that what a hostile file makes held is bounded, not its records.
    d88layout::Listings listings{size_t(1) << 18};
    d88::D88File* disk = nullptr; // the file, open as gatherFile left it
    // The bytes `disk` reads where it was opened on bytes held in memory, kept as long as it is.
    std::shared_ptr<const void> held;
    // A report read a track's records again and found others than were gathered: the file
    // changed while it was read, and the report is not to be trusted.
    mutable bool changed = false;
};

// The records of the tracks of a file's images, read again from the file a track at a time.
class TrackRecords {
public:
    explicit TrackRecords(const FileFacts& facts) : file(facts) {}
    // The own records of `track`, one of the file's; they stay as they are until the next call.
    const d88layout::Records& of(const d88layout::Track& track);

private:
    const FileFacts& file;
    std::vector<d88::Record> buffer;
    const d88layout::Listing* last = nullptr; // whose records `held` are
    d88layout::Records held;
};

// Gathers the facts of every image of the file `disk` has open (of `path`, of `size` bytes, -1
// when unknown), or of image `only` when it is not -1. The chain is followed up to the first
// image whose header cannot be a D88 header, which is counted and said, but whose tracks are not
// read. False with `reason` set when the file cannot be read or holds no image `only`.
bool gatherImages(d88::D88File& disk, const char* path, int64_t size, int only, FileFacts& file,
                  std::string& reason);

// Whether the chain goes on past the images the reader takes: the next header after the last
// one lies whole in the file. It selects the last image the reader takes.
bool moreImagesFollow(d88::D88File& disk, int64_t fileSize);

// Calls `told` with the warnings of `image` a slot at a time: its own first (each of slot -1),
// then those of each slot, in slot order, a slot without any left out, the records of each track
// taken from `records`. Only two slots' are held: the warnings told last stay as they were while
// the next are told.
template <typename Told>
void slotWarnings(const ImageFacts& image, TrackRecords& records, Told told);
// The warnings of the track `track` of `image`, its records taken from `records` where they are
// needed, in the order they are told, into `out`.
void trackWarnings(const ImageFacts& image, const d88layout::Track& track, TrackRecords& records,
                   std::vector<Warning>& out);

// Makes every warning of `file` once, a slot at a time as a report makes them, and lets them go:
// a file whose warnings memory cannot hold then fails here, before anything of its report is
// printed. Returns how many there are.
size_t countWarnings(const FileFacts& file);

// An offset or size as the file stores it: the reader holds values of 2^31 and more negative.
std::string storedText(int32_t value);
// Names joined by `separator`; past the first 16, only how many more there are, so that a track
// of thousands of alike records does not fill a line with them (JSON has every record).
std::string nameList(const std::vector<std::string>& names, const char* separator);
// "slot N: " and the text of `w`, or the text alone for a warning of the whole image.
std::string messageOf(const Warning& w);
// The data bytes a whole-sector read of `record` needs, 128 << N; more than any data size holds
// for N above 23.
int64_t sectorBytes(const d88::Record& record);
// A sector named for a list: "R5" where its C and H are the slot's, "C40 H1 R5" elsewhere.
std::string sectorName(const d88::Record& record, const d88layout::Layout& layout, int slot);

template <typename Told>
void slotWarnings(const ImageFacts& image, TrackRecords& records, Told told)
{
    if (!image.warnings.empty())
        told(image.warnings);
    std::vector<Warning> slots[2];
    int turn = 0;
    size_t table = 0;
    const std::vector<d88layout::Track>& tracks = image.tracks.tracks;
    for (size_t t = 0; t <= tracks.size(); ++t) {
        // A slot of the table's warnings is absent, so has no track.
        const int before = t < tracks.size() ? tracks[t].slot : INT_MAX;
        for (; table < image.tableWarnings.size() && image.tableWarnings[table].slot < before;
             ++table) {
            turn ^= 1;
            slots[turn].assign(1, image.tableWarnings[table]);
            told(slots[turn]);
        }
        if (t == tracks.size())
            break;
        std::vector<Warning>& slot = slots[turn ^ 1];
        slot.clear();
        trackWarnings(image, tracks[t], records, slot);
        if (!slot.empty()) {
            turn ^= 1;
            told(slot);
        }
    }
}

} // namespace d88info

#endif
