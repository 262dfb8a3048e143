#include "python/disk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "d88/track.h"
#include "d88/writer.h"
#include "layout/facts.h"
#include "layout/geometry.h"
#include "layout/header.h"
#include "layout/layout.h"
#include "layout/rawimage.h"

namespace d88py {

using d88fs::joined;
using d88fs::partsOf;

namespace {

constexpr int32_t largestData = 65535;

} // namespace

Disk::Disk(Bytes bytes, const std::string& name) : held(std::move(bytes)), shown(name)
{
    if (held.size() > size_t(INT64_MAX))
        fail("too large");
    // The reader takes no bytes of no address: an empty file is opened as one byte it never
    // reads past the size of.
    static const uint8_t none = 0;
    const uint8_t* at = held.empty() ? &none : held.data();
    if (!file.openMemory(at, int64_t(held.size())))
        fail(std::strerror(errno));
    if (file.getImageCount() == 0)
        fail("no D88 image: the file is shorter than a 688-byte header");
}

std::unique_ptr<Disk> Disk::openFile(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw Error(path + ": " + std::strerror(errno));
    Bytes bytes;
    uint8_t chunk[65536];
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, f);
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (got < sizeof chunk)
            break;
    }
    const bool failed = std::ferror(f) != 0;
    const int error = errno;
    std::fclose(f);
    if (failed)
        throw Error(path + ": " + std::strerror(error));
    return std::unique_ptr<Disk>(new Disk(std::move(bytes), path));
}

std::unique_ptr<Disk> Disk::openBytes(Bytes bytes, const std::string& name)
{
    return std::unique_ptr<Disk>(new Disk(std::move(bytes), name));
}

void Disk::fail(const std::string& reason) const
{
    throw Error(shown + ": " + reason);
}

void Disk::notFound(const std::string& reason) const
{
    throw NotFound(shown + ": " + reason);
}

void Disk::check() const
{
    if (isClosed)
        throw Closed(shown + ": the disk is closed");
}

void Disk::close()
{
    if (isClosed)
        return;
    file.open(nullptr);
    isClosed = true;
    Bytes().swap(held);
}

const Bytes& Disk::bytes() const
{
    check();
    return held;
}

int Disk::imageCount() const
{
    check();
    return file.getImageCount();
}

void Disk::select(int index)
{
    check();
    if (index == file.getImageIndex())
        return;
    if (index < 0 || index >= file.getImageCount())
        notFound("no image " + std::to_string(index) + ": the file holds " +
                 std::to_string(file.getImageCount()));
    if (!file.selectImage(index))
        fail("image " + std::to_string(index) + " cannot be read");
}

Image Disk::image(int index)
{
    select(index);
    Image out;
    out.index = index;
    out.offset = file.getImageOffset();
    out.diskSize = file.getImageSize();
    out.name = file.getName();
    out.nameField.assign(reinterpret_cast<const char*>(file.getNameField()),
                         size_t(d88::nameFieldSize));
    out.media = file.getMediaType();
    out.writeProtect = file.getWriteProtect();
    out.notD88 = d88layout::notD88Reasons(file, int64_t(held.size()));
    return out;
}

std::vector<Track> Disk::tracks(int image)
{
    select(image);
    d88layout::Listings listings;
    const d88layout::ImageTracks read = d88layout::readImage(file, int64_t(held.size()), listings);
    const d88layout::Searches searches(file, read);
    std::vector<Track> out;
    std::vector<d88::Record> buffer;
    for (const d88layout::Track& t : read.tracks) {
        Track track;
        track.slot = t.slot;
        track.offset = t.offset;
        const d88layout::Records own = d88layout::recordsOf(file, *t.listing, buffer);
        track.records.assign(own.begin(), own.end());
        const d88layout::Records searched = searches.of(t);
        track.searched.assign(searched.begin(), searched.end());
        out.push_back(std::move(track));
    }
    return out;
}

Bytes Disk::data(const d88::Record& record) const
{
    check();
    const int64_t size = int64_t(held.size());
    if (record.dataOffset < 0 || record.dataOffset > size || record.dataSize <= 0)
        return {};
    const int64_t length = std::min<int64_t>(record.dataSize, size - record.dataOffset);
    const auto from = held.begin() + record.dataOffset;
    return Bytes(from, from + length);
}

View Disk::readSector(int image, int slot, int c, int h, int r, int n)
{
    select(image);
    if (c < 0 || c > 255 || h < 0 || h > 255 || r < 0 || r > 255 || n < 0 || n > 255)
        fail("a sector ID is four bytes: C, H, R and N from 0 to 255");
    if (scratch.empty())
        scratch.resize(size_t(largestData));
    const int32_t got = file.readSector(slot, c, h, r, n, scratch.data(), largestData);
    if (got <= 0)
        notFound("image " + std::to_string(image) + " slot " + std::to_string(slot) +
                 ": no sector C" + std::to_string(c) + " H" + std::to_string(h) + " R" +
                 std::to_string(r) + " N" + std::to_string(n));
    return View{scratch.data(), size_t(got)};
}

Bytes Disk::readSectors(int image, int slot, int c, int h, int r, int n, int first, int last,
                        int64_t length)
{
    select(image);
    if (n < 0 || n > 8)
        fail("a run reads sectors of size code 0 to 8");
    if (first < 0 || last > 255 || first > last)
        fail("a run's sector numbers are FIRST to LAST, from 0 to 255");
    // A run moves on a slot at a time: past the table's last slot it finds nothing.
    const int64_t longest = int64_t(d88::trackSlots) * (last - first + 1) * (int64_t(128) << n);
    if (length < 0 || length > longest)
        fail("a run of sectors " + std::to_string(first) + " to " + std::to_string(last) +
             " of size code " + std::to_string(n) + " reads 0 to " + std::to_string(longest) +
             " bytes");
    file.setSectorRange(first, last);
    Bytes out(static_cast<size_t>(length));
    const int32_t got = file.readSectors(slot, c, h, r, n, out.data(), int32_t(length));
    out.resize(size_t(got < 0 ? 0 : got));
    return out;
}

Layout Disk::layout(int image)
{
    select(image);
    d88layout::Listings listings;
    const d88layout::ImageTracks read = d88layout::readImage(file, int64_t(held.size()), listings);
    const d88layout::Layout& l = read.layout;
    Layout out;
    out.found = l.found;
    out.first = l.shape.first;
    out.last = l.shape.last;
    out.n = l.shape.n;
    out.density = l.shape.density;
    out.agreeing = l.agreeing;
    out.differing = l.differing;
    out.cylinderPerSlot = l.cylinderPerSlot;
    out.cylinders = l.cylinders;
    out.heads = l.heads;
    return out;
}

std::vector<Warning> Disk::warnings()
{
    check();
    d88info::FileFacts facts;
    std::string reason;
    if (!d88info::gatherImages(file, shown.c_str(), int64_t(held.size()), -1, facts, reason))
        fail(reason);
    std::vector<Warning> out;
    d88info::TrackRecords records(facts);
    for (const d88info::ImageFacts& image : facts.images)
        d88info::slotWarnings(image, records, [&](const std::vector<d88info::Warning>& told) {
            for (const d88info::Warning& w : told) {
                Warning o;
                o.image = image.index;
                o.kind = w.kind;
                o.slot = w.slot;
                o.text = w.text;
                o.message = d88info::messageOf(w);
                o.reasons = w.reasons;
                o.slots = w.slots;
                out.push_back(std::move(o));
            }
        });
    return out;
}

Bytes Disk::raw(int image, int fill, std::vector<std::string>* notes)
{
    select(image);
    if (fill < 0 || fill > 255)
        fail("the fill is a byte, 0 to 255");
    const std::string refusal = d88layout::notD88Refusal(file, int64_t(held.size()), image);
    if (!refusal.empty())
        fail(refusal);
    d88layout::Listings listings;
    const d88layout::ImageTracks read = d88layout::readImage(file, int64_t(held.size()), listings);
    d88layout::Geometry g;
    std::string reason;
    if (!d88layout::chooseGeometry(d88layout::GeometryChoice{}, read.layout, g, reason))
        fail(reason);
    d88layout::RawImage rawImage(file, read, g, false, uint8_t(fill));
    d88layout::RawTrack track;
    Bytes out;
    for (int c = 0; c < g.cylinders; ++c)
        for (int h = 0; h < g.heads; ++h) {
            rawImage.readTrack(c, h, track);
            out.insert(out.end(), track.bytes.begin(), track.bytes.end());
            if (notes && !track.notes.empty())
                notes->push_back("C" + std::to_string(c) + " H" + std::to_string(h) + " (slot " +
                                 std::to_string(rawImage.slotOf(c, h)) +
                                 "): " + track.notes.text());
        }
    return out;
}

Disk::Mounted Disk::mount(int image, const std::string& kind)
{
    select(image);
    const std::string refusal = d88layout::notD88Refusal(file, int64_t(held.size()), image);
    if (!refusal.empty())
        fail(refusal);
    Mounted m;
    m.disk = std::make_unique<d88fs::Disk>(file, held.data(), int64_t(held.size()));
    if (!kind.empty()) {
        const d88fs::Kind* k = d88fs::kindNamed(kind);
        if (!k)
            fail("no file system named " + kind);
        m.fs = k->open(*m.disk);
        if (!m.fs)
            fail("holds none of the geometries " + kind + " disks have");
        return m;
    }
    std::vector<std::unique_ptr<d88fs::FileSystem>> found = d88fs::detect(*m.disk);
    if (found.empty() || found[0]->score() < d88fs::likelyScore) {
        std::string best;
        if (!found.empty() && found[0]->score() > 0)
            best = " (the likeliest, " + std::string(found[0]->name()) + ", scores " +
                   std::to_string(found[0]->score()) + " of 100: " + found[0]->evidence() + ")";
        fail("no file system found" + best + "; name one with kind=");
    }
    if (found.size() > 1 && found[1]->score() == found[0]->score())
        fail(std::string("it may be ") + found[0]->name() + " or " + found[1]->name() +
             " alike; name one with kind=");
    m.fs = std::move(found[0]);
    return m;
}

FileSystemInfo Disk::fileSystem(int image, const std::string& kind)
{
    const Mounted m = mount(image, kind);
    FileSystemInfo out;
    out.name = m.fs->name();
    out.description = m.fs->description();
    out.evidence = m.fs->evidence();
    out.score = m.fs->score();
    out.space = m.fs->space();
    return out;
}

d88fs::Entry Disk::find(const d88fs::FileSystem& fs, const std::string& path,
                        std::string& dir) const
{
    if (partsOf(path).empty())
        fail("'" + path + "': not a file name");
    d88fs::Entry found;
    std::string problem;
    if (!d88fs::findEntry(fs, path, found, dir, problem))
        notFound(path + ": " + problem);
    return found;
}

std::vector<d88fs::Entry> Disk::list(int image, const std::string& kind, const std::string& path,
                                     bool all)
{
    const Mounted m = mount(image, kind);
    std::string dir, problem;
    std::vector<d88fs::Entry> entries;
    if (!partsOf(path).empty()) {
        const d88fs::Entry entry = find(*m.fs, path, dir);
        if (!entry.directory)
            return {entry};
        dir = joined(dir, entry.name);
    }
    if (!m.fs->list(dir, entries, problem))
        notFound(path + ": " + problem);
    std::vector<d88fs::Entry> shownEntries;
    for (d88fs::Entry& e : entries)
        if (all || (!e.deleted && !e.hidden))
            shownEntries.push_back(std::move(e));
    return shownEntries;
}

FileRead Disk::readFile(int image, const std::string& kind, const std::string& path)
{
    const Mounted m = mount(image, kind);
    std::string dir;
    const d88fs::Entry entry = find(*m.fs, path, dir);
    if (entry.directory)
        fail(path + ": is a directory");
    d88fs::FileData data = d88fs::readFile(*m.disk, *m.fs, entry);
    return FileRead{std::move(data.bytes), std::move(data.findings)};
}

std::vector<std::string> Disk::put(int image, const std::string& kind, const std::string& path,
                                   const Bytes& data, const d88fs::PutOptions& options)
{
    Mounted m = mount(image, kind);
    std::vector<std::string> parts = partsOf(path);
    if (parts.empty())
        fail("'" + path + "': not a file name");
    const std::string name = parts.back();
    parts.pop_back();
    std::string dir;
    for (const std::string& part : parts)
        dir = joined(dir, part);
    // The file system writes its sectors into the held bytes; a failed write would leave them
    // partly written, so they are put back as they were.
    Bytes before = held;
    std::vector<std::string> notes;
    std::string problem;
    if (!m.fs->put(*m.disk, dir, name, data, options, notes, problem)) {
        std::memcpy(held.data(), before.data(), held.size());
        fail(path + ": " + problem);
    }
    return notes;
}

Bytes pack(const std::vector<NewImage>& images)
{
    Bytes file;
    for (size_t i = 0; i < images.size(); ++i) {
        const NewImage& image = images[i];
        const std::string which = "image " + std::to_string(i);
        d88::ImageOut out;
        if (image.name.size() > size_t(d88::nameSize))
            throw Error(which + ": a name holds at most 16 bytes");
        std::memcpy(out.nameField, image.name.data(), image.name.size());
        out.mediaType = image.media;
        out.writeProtect = image.writeProtect ? 0x10 : 0x00;
        for (const auto& [slot, sectors] : image.tracks) {
            d88::TrackOut track;
            track.slot = slot;
            if (sectors.size() > 65535)
                throw Error(which + ": slot " + std::to_string(slot) + " holds too many records");
            for (const NewSector& s : sectors) {
                if (s.count > 65535)
                    throw Error(which + ": a record count is 0 to 65535");
                d88::RecordOut r;
                r.c = s.c;
                r.h = s.h;
                r.r = s.r;
                r.n = s.n;
                r.count = uint16_t(s.count < 0 ? sectors.size() : size_t(s.count));
                r.density = s.density;
                r.deletedMark = s.deletedMark;
                r.status = s.status;
                r.data = s.data.data();
                r.dataSize = s.data.size();
                track.records.push_back(r);
            }
            out.tracks.push_back(std::move(track));
        }
        if (!d88::appendImage(out, file))
            throw Error(which + ": cannot be written as a D88 image: a slot outside 0 to " +
                        std::to_string(d88::trackSlots - 1) +
                        " or given twice, data of more than 65535 bytes, or past 2 GiB");
    }
    return file;
}

} // namespace d88py
