// The geometry of a raw sector image, one for d88raw and d88pack alike: what d88raw writes by, what
// d88pack writes a D88 image by, and what d88pack --like reads a raw image back by. The options
// that give it are read here, and a geometry is checked here, once, so that what one command
// takes the other takes too.
#ifndef D88_LAYOUT_GEOMETRY_H
#define D88_LAYOUT_GEOMETRY_H

#include <cstddef>
#include <string>

namespace d88layout {

struct Layout;

// For each cylinder and head, sectors first to last of size code n, in MFM, or FM for every track
// or for cylinder 0 head 0 alone (at its own size code).
struct Geometry {
    int first = 1, last = 0, n = 0;
    int cylinders = 0, heads = 2;
    bool cylinderPerSlot = false; // slot k holds cylinder k, head 0 (some single-sided dumps)
    bool fm = false;              // every track in FM
    int fmTrack0N = -1;           // cylinder 0 head 0 in FM at this size code, or -1

    // The slot where the track of cylinder c, head h is stored.
    int slotOf(int c, int h) const { return cylinderPerSlot ? c : c * 2 + h; }
    size_t sectors() const { return size_t(last - first + 1); }
    // The bytes of each sector of every track but an FM cylinder 0 head 0.
    size_t sectorSize() const { return size_t(128) << n; }
    size_t trackBytes(int c, int h) const;
    size_t bytes() const;
};

// What the options give of a geometry; -1 for what is to be taken from elsewhere.
struct GeometryChoice {
    int first = -1, last = -1; // --sectors
    int n = -1;                // --size
    int cylinders = -1;        // --cylinders
    int heads = -1;            // --heads
    bool any() const { return first >= 0 || n >= 0 || cylinders >= 0 || heads >= 0; }
};

enum class GeometryOption { sectors, size, cylinders, heads };

// Takes the value of a geometry option into `choice`; "" when taken, otherwise what is wrong with
// the value, as a usage error says it.
std::string takeGeometryOption(GeometryOption option, const char* value, GeometryChoice& choice);

// "" when `g` can be a raw image's geometry and a D88 image's: its size code within what a record
// holds, and every track on a slot of the track table. Otherwise the reason, said of the geometry
// as a whole.
std::string checkGeometry(const Geometry& g);

// The geometry of the raw image of a disk whose tracks are `layout`: `choice`, the rest from the
// layout (heads 2 where the image holds no tracks). False with `reason` set, naming every option
// that is still needed, when neither gives it, or when it fails checkGeometry.
bool chooseGeometry(const GeometryChoice& choice, const Layout& layout, Geometry& g,
                    std::string& reason);

} // namespace d88layout

#endif
