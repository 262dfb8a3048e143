// D88 in the model: every record of every present track in the order it is stored, with every
// field of its header, read by the layout library's judgement of what a track's records are, as
// the other commands read them; and written back through the library's writer.
//
// The model keeps what a D88 image says of its sectors, not how the file lays them out: what a
// writer left between tracks, a record count that disagrees with the records, tracks stored out
// of slot order or shared by several slots, a disk size that is not the image's bytes. A sound
// image (counts right, no padding, tracks in slot order, each held once) is written back byte for
// byte; of any other, each such thing is a note, and a last check of where the image's bytes
// stand against where the writer puts them catches whatever the specific notes missed.
#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "d88/d88file.h"
#include "d88/track.h"
#include "d88/writer.h"
#include "formats/d88.h"
#include "formats/formats.h"
#include "layout/header.h"
#include "layout/layout.h"

namespace d88formats {

namespace {

std::string hexByte(unsigned value)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    text += digits[(value >> 4) & 0xF];
    text += digits[value & 0xF];
    return text;
}

std::string trackName(int slot)
{
    return "cylinder " + std::to_string(slot / 2) + " head " + std::to_string(slot % 2) +
           " (slot " + std::to_string(slot) + ")";
}

// The images a conversion takes, counted on an open reader.
int imagesOf(d88::D88File& disk, int64_t size)
{
    const int32_t count = disk.getImageCount();
    int taken = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!disk.selectImage(i))
            break;
        if (i > 0 && !d88layout::notD88Reasons(disk, size).empty())
            break;
        ++taken;
        if (disk.getImageSize() == 0)
            break;
    }
    return taken;
}

} // namespace

int countD88Images(const uint8_t* bytes, size_t size)
{
    d88::D88File disk;
    if (!disk.openMemory(bytes, int64_t(size)))
        return 0;
    return imagesOf(disk, int64_t(size));
}

int sniffD88(const uint8_t* bytes, size_t size)
{
    if (size < size_t(d88::imageHeaderSize))
        return 0;
    // Every sign against the header counts here: a D88 header has no signature, and another
    // format's file may show one sign by chance, as a disk does now and then.
    if (!d88layout::notD88Reasons(bytes, 0, int64_t(size)).empty())
        return 0;
    const uint32_t diskSize = d88::readLE32(bytes + d88::diskSizeOffset);
    bool tracks = false;
    for (int slot = 0; slot < d88::trackSlots; ++slot) {
        const uint32_t offset = d88::readLE32(bytes + d88::trackTableOffset + 4 * slot);
        if (offset == 0)
            continue;
        if (offset < uint32_t(d88::imageHeaderSize) - 16 || offset > diskSize)
            return 0;
        tracks = true;
    }
    // A disk size that is the whole file, or a chain of images that ends at its end, is as
    // sure as a file without a signature gets.
    if (diskSize == size)
        return tracks ? 60 : 40;
    d88::D88File disk;
    if (disk.openMemory(bytes, int64_t(size))) {
        const int images = imagesOf(disk, int64_t(size));
        if (images > 1 && disk.selectImage(images - 1) &&
            int64_t(disk.getImageOffset()) + uint32_t(disk.getImageSize()) == int64_t(size))
            return 60;
    }
    return 30;
}

bool readD88(const uint8_t* bytes, size_t size, const ReadOptions& options, Disk& disk,
             Report& report)
{
    d88::D88File file;
    if (!file.openMemory(bytes, int64_t(size))) {
        report.reason = "cannot be read";
        return false;
    }
    const int images = imagesOf(file, int64_t(size));
    if (images == 0) {
        report.reason = "is no D88 file: it is shorter than the 688-byte header";
        return false;
    }
    if (options.image < 0 || options.image >= images) {
        report.reason = "holds " + std::to_string(images) + (images == 1 ? " image" : " images") +
                        "; there is no image " + std::to_string(options.image);
        return false;
    }
    if (!file.selectImage(options.image)) {
        report.reason = "image " + std::to_string(options.image) + " cannot be read";
        return false;
    }
    const std::string refusal = d88layout::notD88Refusal(file, int64_t(size), options.image);
    if (!refusal.empty()) {
        report.reason = refusal;
        return false;
    }

    // Tracks that the table places past the disk size but within the file are read where they
    // stand, as other readers read them: the disk size is then taken to run to the file's end.
    std::vector<std::string> notes;
    {
        const int64_t offset = file.getImageOffset(), diskSize = file.getImageSize();
        const int64_t toEnd = std::min<int64_t>(int64_t(size) - offset, INT32_MAX);
        bool beyond = false;
        for (int slot = 0; slot < d88::trackSlots; ++slot) {
            const int64_t entry = uint32_t(file.getTrackOffset(slot));
            beyond = beyond || (entry >= diskSize && entry + d88::recordHeaderSize <= toEnd);
        }
        if (beyond && toEnd > diskSize) {
            if (!file.selectImageAt(int32_t(offset), int32_t(toEnd))) {
                report.reason = "image " + std::to_string(options.image) + " cannot be read";
                return false;
            }
            notes.push_back("its disk size " + std::to_string(diskSize) +
                            " falls short of tracks its table places in the file; they are read "
                            "to the file's end");
        }
    }

    Disk out;
    const uint8_t* header = file.getHeaderBytes();
    std::memcpy(out.nameField, header + d88::nameOffset, sizeof out.nameField);
    std::memcpy(out.reserved, header + d88::nameFieldSize, sizeof out.reserved);
    out.mediaType = header[d88::mediaTypeOffset];
    const uint8_t protect = header[d88::writeProtectOffset];
    out.writeProtect = protect != 0;
    if (protect != 0 && protect != d88::writeProtected)
        notes.push_back("its write-protect byte " + hexByte(protect) + " is kept as " +
                        hexByte(d88::writeProtected));

    d88layout::Listings listings;
    const d88layout::ImageTracks image = d88layout::readImage(file, int64_t(size), listings);
    const int64_t base = file.getImageOffset();

    // Table entries whose track the image does not hold.
    size_t at = 0;
    for (int slot = 0; slot < d88::trackSlots; ++slot) {
        const int32_t entry = file.getTrackOffset(slot);
        while (at < image.tracks.size() && image.tracks[at].slot < slot)
            ++at;
        if (entry != 0 && (at == image.tracks.size() || image.tracks[at].slot != slot))
            notes.push_back(trackName(slot) + ": its table entry " +
                            std::to_string(uint32_t(entry)) +
                            " points past the image's end; the track is not kept");
    }

    std::vector<d88::Record> buffer;
    const d88layout::Searches searches(file, image);
    int64_t lastStart = -1;
    bool outOfOrder = false;
    for (const d88layout::Track& t : image.tracks) {
        const d88layout::Listing& listing = *t.listing;
        const d88layout::Records records = d88layout::recordsOf(file, listing, buffer);
        const std::string where = trackName(t.slot);
        if (t.sameAs >= 0)
            notes.push_back(where + ": its records are those of slot " + std::to_string(t.sameAs) +
                            "; it is written as a copy of its own");
        if (listing.start < lastStart)
            outOfOrder = true;
        lastStart = std::max(lastStart, listing.start);
        if (records.empty() && searches.of(t).empty()) {
            notes.push_back(where + ": no whole record stands where its table entry points; the "
                                    "track is not kept");
            continue;
        }
        Track track;
        track.cylinder = t.slot / 2;
        track.head = t.slot % 2;
        int64_t ownEnd = listing.start;
        bool countsRight = true;
        int32_t otherCount = 0;
        // A sector as the record at `r` gives it, its data as far as the file holds it.
        auto sectorOf = [&](const d88::Record& r) {
            Sector s;
            s.c = r.c;
            s.h = r.h;
            s.r = r.r;
            s.n = r.n;
            s.density = r.density;
            s.deletedMark = r.deletedMark;
            s.status = r.status;
            const int64_t headerAt = r.dataOffset - d88::recordHeaderSize;
            if (headerAt >= 0 && r.dataOffset <= int64_t(size))
                std::memcpy(s.reserved, bytes + headerAt + 9, sizeof s.reserved);
            int64_t held = 0;
            if (r.dataOffset >= 0 && r.dataOffset <= int64_t(size) && r.dataSize > 0)
                held = std::min<int64_t>(r.dataSize, int64_t(size) - r.dataOffset);
            s.data.assign(bytes + r.dataOffset, bytes + r.dataOffset + held);
            if (held < r.dataSize)
                notes.push_back(sectorName(track, s) +
                                ": its data is cut short by the end of "
                                "the file: " +
                                std::to_string(held) + " of " + std::to_string(r.dataSize) +
                                " bytes are kept");
            return s;
        };
        std::set<int64_t> own;
        for (const d88::Record& r : records) {
            if (r.count != int32_t(records.size()) && countsRight) {
                countsRight = false;
                otherCount = r.count;
            }
            ownEnd = std::max(ownEnd, r.dataOffset + std::max<int32_t>(r.dataSize, 0));
            own.insert(r.dataOffset);
            track.sectors.push_back(sectorOf(r));
        }
        // What a search of the slot finds past its own records (the first of each ID it has not
        // met before) is kept as records of the track, after its own: found by ID as before.
        std::set<uint32_t> met;
        size_t beyond = 0;
        for (const d88::Record& r : searches.of(t)) {
            const uint32_t id =
                uint32_t(r.c) << 24 | uint32_t(r.h) << 16 | uint32_t(r.r) << 8 | r.n;
            if (!met.insert(id).second || own.count(r.dataOffset))
                continue;
            track.sectors.push_back(sectorOf(r));
            ++beyond;
        }
        if (!countsRight)
            notes.push_back(where + ": a record count of " + std::to_string(otherCount) +
                            " disagrees with its " + std::to_string(records.size()) +
                            " records; every count is written as " +
                            std::to_string(records.size()));
        if (listing.end > ownEnd)
            notes.push_back(where + ": the " + std::to_string(listing.end - ownEnd) +
                            " bytes after its records are not kept");
        if (beyond > 0)
            notes.push_back(where + ": a search walks on past its records and finds " +
                            std::to_string(beyond) + (beyond == 1 ? " sector" : " sectors") +
                            " more there; they are written as records of the track, after its "
                            "own");
        out.tracks.push_back(std::move(track));
    }
    if (outOfOrder)
        notes.push_back("its tracks are stored out of slot order; they are written in slot order");

    // The writer lays the header, then each track's records end to end in slot order, and gives
    // the disk size of what it wrote: where the image stands otherwise, its bytes are not kept as
    // they are, whatever the notes above have said.
    if (notes.empty()) {
        int64_t expected = d88::imageHeaderSize;
        bool laidAsWritten = true;
        for (const d88layout::Track& t : image.tracks) {
            const d88layout::Records records = d88layout::recordsOf(file, *t.listing, buffer);
            laidAsWritten = laidAsWritten && t.offset == expected;
            for (const d88::Record& r : records) {
                laidAsWritten =
                    laidAsWritten && r.dataOffset - d88::recordHeaderSize == base + expected;
                expected += d88::recordHeaderSize + std::max<int32_t>(r.dataSize, 0);
            }
        }
        const uint32_t stated = d88::readLE32(header + d88::diskSizeOffset);
        if (!laidAsWritten || stated != expected)
            notes.push_back("its bytes are not laid out as a D88 writer lays them (its disk size " +
                            std::to_string(stated) + ", " + std::to_string(expected) +
                            " bytes of header and tracks); they are written so");
    }
    if (file.getReadError() != 0) {
        report.reason = "cannot be read";
        return false;
    }
    report.notes.insert(report.notes.end(), notes.begin(), notes.end());
    disk = std::move(out);
    return true;
}

bool writeD88(const Disk& disk, const WriteOptions&, std::vector<uint8_t>& out, Report& report)
{
    d88::ImageOut image;
    std::memcpy(image.nameField, disk.nameField, sizeof image.nameField);
    std::memcpy(image.reserved, disk.reserved, sizeof image.reserved);
    image.writeProtect = disk.writeProtect ? d88::writeProtected : 0;
    image.mediaType = disk.mediaType;
    std::vector<std::string> notes;
    if (!disk.comment.empty())
        notes.push_back("the comment is not kept: a D88 image holds none");

    // By slot, the first track of each; others of a slot that D88 cannot hold are said.
    std::vector<const Track*> bySlot(size_t(d88::trackSlots), nullptr);
    for (const Track& t : disk.tracks) {
        const std::string where =
            "cylinder " + std::to_string(t.cylinder) + " head " + std::to_string(t.head);
        if (t.cylinder < 0 || t.head < 0 || t.head > 1 ||
            t.cylinder * 2 + t.head >= d88::trackSlots) {
            notes.push_back(where + ": is not kept: a D88 image holds cylinders 0 to 81 of "
                                    "heads 0 and 1");
            continue;
        }
        const Track*& held = bySlot[size_t(t.cylinder * 2 + t.head)];
        if (held) {
            notes.push_back(where + ": a second track of that place is not kept");
            continue;
        }
        held = &t;
    }
    for (int slot = 0; slot < d88::trackSlots; ++slot) {
        const Track* t = bySlot[size_t(slot)];
        if (!t || t->sectors.empty())
            continue;
        d88::TrackOut track;
        track.slot = slot;
        size_t kept = std::min<size_t>(t->sectors.size(), size_t(d88::maxRecords));
        if (kept < t->sectors.size())
            notes.push_back(trackName(slot) + ": only its first " + std::to_string(kept) +
                            " sectors are kept: a D88 track holds no more");
        for (size_t i = 0; i < kept; ++i) {
            const Sector& s = t->sectors[i];
            d88::RecordOut r;
            r.c = s.c;
            r.h = s.h;
            r.r = s.r;
            r.n = s.n;
            r.count = uint16_t(kept);
            r.density = s.density;
            r.deletedMark = s.deletedMark;
            r.status = s.status;
            std::memcpy(r.reserved, s.reserved, sizeof r.reserved);
            r.data = s.data.data();
            r.dataSize = std::min<size_t>(s.data.size(), 0xFFFF);
            if (r.dataSize < s.data.size())
                notes.push_back(sectorName(*t, s) + ": only the first 65535 of its " +
                                std::to_string(s.data.size()) + " bytes are kept");
            track.records.push_back(r);
        }
        image.tracks.push_back(std::move(track));
    }
    if (!d88::appendImage(image, out)) {
        report.reason = "is too large for a D88 image";
        return false;
    }
    report.notes.insert(report.notes.end(), notes.begin(), notes.end());
    return true;
}

} // namespace d88formats
