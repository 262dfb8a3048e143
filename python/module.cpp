// The Python module d88: a thin binding of python/disk.h. Every object of a disk holds the disk,
// so that its bytes live as long as any of them does; once the disk is closed they raise
// d88.Closed. Sector and file data are `bytes`, names as stored are `bytes` too.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layout/meaning.h"
#include "python/disk.h"

namespace py = pybind11;

namespace {

using DiskPtr = std::shared_ptr<d88py::Disk>;

py::bytes asBytes(const uint8_t* data, size_t size)
{
    return py::bytes(reinterpret_cast<const char*>(data), size);
}

py::bytes asBytes(const std::vector<uint8_t>& b)
{
    return asBytes(b.data(), b.size());
}

py::bytes asBytes(const std::string& s)
{
    return py::bytes(s);
}

std::vector<uint8_t> bytesOf(const py::buffer& data)
{
    const py::buffer_info info = data.request();
    if (info.ndim > 1 || info.itemsize != 1)
        throw d88py::Error("data are bytes: a buffer of one dimension, one byte an item");
    const auto* p = static_cast<const uint8_t*>(info.ptr);
    return std::vector<uint8_t>(p, p + info.size);
}

struct Record {
    DiskPtr disk;
    d88::Record r;
};

struct Track {
    DiskPtr disk;
    d88py::Track t;
};

struct Image {
    DiskPtr disk;
    int index = 0;
};

struct FileSystem {
    DiskPtr disk;
    int image = 0;
    std::string kind; // as found or named
};

std::vector<Record> recordsOf(const DiskPtr& disk, const std::vector<d88::Record>& records)
{
    std::vector<Record> out;
    out.reserve(records.size());
    for (const d88::Record& r : records)
        out.push_back(Record{disk, r});
    return out;
}

// The slot a sector is read from where none is given: C * 2 + H, as a disk of two heads stores it.
int slotFor(int c, int h, std::optional<int> slot)
{
    return slot ? *slot : c * 2 + h;
}

FileSystem fileSystemOf(const DiskPtr& disk, int image, const std::string& kind)
{
    return FileSystem{disk, image, disk->fileSystem(image, kind).name};
}

py::bytes readSector(const DiskPtr& disk, int image, int c, int h, int r, int n,
                     std::optional<int> slot)
{
    const d88py::View v = disk->readSector(image, slotFor(c, h, slot), c, h, r, n);
    return asBytes(v.data, v.size);
}

py::bytes readSectors(const DiskPtr& disk, int image, int c, int h, int r, int n, int64_t length,
                      std::optional<int> slot, std::optional<int> first, std::optional<int> last)
{
    int from = first.value_or(1), to = 16;
    if (last) {
        to = *last;
    } else {
        const d88py::Layout l = disk->layout(image);
        if (l.found) {
            to = l.last;
            if (!first)
                from = l.first;
        }
    }
    return asBytes(disk->readSectors(image, slotFor(c, h, slot), c, h, r, n, from, to, length));
}

std::vector<Image> imagesOf(const DiskPtr& disk)
{
    std::vector<Image> out;
    for (int i = 0; i < disk->imageCount(); ++i)
        out.push_back(Image{disk, i});
    return out;
}

DiskPtr openSource(const py::object& source, std::optional<std::string> name)
{
    if (py::isinstance<py::bytes>(source) || py::isinstance<py::bytearray>(source) ||
        py::isinstance<py::memoryview>(source))
        return d88py::Disk::openBytes(bytesOf(source.cast<py::buffer>()), name.value_or("<bytes>"));
    const std::string path = py::str(py::module_::import("os").attr("fspath")(source));
    return d88py::Disk::openFile(path);
}

} // namespace

PYBIND11_MODULE(d88, m)
{
    m.doc() = "D88 floppy-disk images: their images, tracks and records, sectors found by ID, "
              "layouts, warnings, raw images, file systems, and a writer.";

    static py::exception<d88py::Error> error(m, "Error");
    static py::exception<d88py::NotFound> notFound(m, "NotFound", error.ptr());
    static py::exception<d88py::Closed> closed(m, "Closed", error.ptr());
    error.doc() = "A disk that cannot be read, an argument out of range, a file system that "
                  "refuses: the message names the file and the reason.";
    notFound.doc() = "No such image, sector, file or directory.";
    closed.doc() = "The disk was closed.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const d88py::Closed& e) {
            PyErr_SetString(closed.ptr(), e.what());
        } catch (const d88py::NotFound& e) {
            PyErr_SetString(notFound.ptr(), e.what());
        } catch (const d88py::Error& e) {
            PyErr_SetString(error.ptr(), e.what());
        }
    });

    py::class_<Record>(m, "Record", "A record of a track as stored: a sector's ID and header.")
        .def_property_readonly("c", [](const Record& r) { return r.r.c; })
        .def_property_readonly("h", [](const Record& r) { return r.r.h; })
        .def_property_readonly("r", [](const Record& r) { return r.r.r; })
        .def_property_readonly("n", [](const Record& r) { return r.r.n; })
        .def_property_readonly(
            "id", [](const Record& r) { return py::make_tuple(r.r.c, r.r.h, r.r.r, r.r.n); },
            "(C, H, R, N)")
        .def_property_readonly(
            "count", [](const Record& r) { return r.r.count; },
            "the track's record count as this record gives it")
        .def_property_readonly(
            "density", [](const Record& r) { return r.r.density; }, "0x00 MFM, 0x40 FM")
        .def_property_readonly(
            "deleted_mark", [](const Record& r) { return r.r.deletedMark; },
            "0x10 for a deleted-data mark")
        .def_property_readonly(
            "status", [](const Record& r) { return r.r.status; },
            "the controller status of the read that made the dump")
        .def_property_readonly("data_size", [](const Record& r) { return r.r.dataSize; })
        .def_property_readonly(
            "data_offset", [](const Record& r) { return r.r.dataOffset; },
            "the file offset of its data")
        .def_property_readonly(
            "data", [](const Record& r) { return asBytes(r.disk->data(r.r)); },
            "its data as stored, fewer bytes where the file ends")
        .def("__repr__", [](const Record& r) {
            return "<d88.Record C" + std::to_string(r.r.c) + " H" + std::to_string(r.r.h) + " R" +
                   std::to_string(r.r.r) + " N" + std::to_string(r.r.n) + ">";
        });

    py::class_<Track>(m, "Track", "A present track of an image.")
        .def_property_readonly("slot", [](const Track& t) { return t.t.slot; })
        .def_property_readonly(
            "offset", [](const Track& t) { return t.t.offset; },
            "its track table entry, from the start of the image")
        .def_property_readonly(
            "records", [](const Track& t) { return recordsOf(t.disk, t.t.records); },
            "its own records, in stored order")
        .def_property_readonly(
            "searched", [](const Track& t) { return recordsOf(t.disk, t.t.searched); },
            "the records a search examines, in the order it walks them; the first of each ID is "
            "what read_sector finds");

    py::class_<d88py::Layout>(m, "Layout", "The layout most tracks of an image agree on.")
        .def_readonly("found", &d88py::Layout::found)
        .def_readonly("first", &d88py::Layout::first)
        .def_readonly("last", &d88py::Layout::last)
        .def_readonly("n", &d88py::Layout::n)
        .def_readonly("density", &d88py::Layout::density)
        .def_property_readonly(
            "sectors", [](const d88py::Layout& l) { return l.found ? l.last - l.first + 1 : 0; })
        .def_readonly("agreeing", &d88py::Layout::agreeing, "tracks of that shape")
        .def_readonly("differing", &d88py::Layout::differing, "the slots of the other tracks")
        .def_readonly("cylinder_per_slot", &d88py::Layout::cylinderPerSlot)
        .def_readonly("cylinders", &d88py::Layout::cylinders)
        .def_readonly("heads", &d88py::Layout::heads);

    py::class_<d88py::Warning>(m, "Warning", "A warning of d88info.")
        .def_readonly("image", &d88py::Warning::image)
        .def_readonly("kind", &d88py::Warning::kind, "a stable name, as d88info --json gives it")
        .def_property_readonly(
            "slot",
            [](const d88py::Warning& w) {
                return w.slot >= 0 ? py::object(py::int_(w.slot)) : py::none();
            },
            "None for the whole image")
        .def_readonly("text", &d88py::Warning::text)
        .def_readonly("message", &d88py::Warning::message, "\"slot N: \" and the text")
        .def_readonly("reasons", &d88py::Warning::reasons)
        .def_readonly("slots", &d88py::Warning::slots)
        .def("__repr__", [](const d88py::Warning& w) {
            return "<d88.Warning " + w.kind + ": " + w.message + ">";
        });

    py::class_<d88fs::Entry>(m, "Entry", "A directory entry of a file system.")
        .def_readonly("name", &d88fs::Entry::name, "as shown and matched, UTF-8")
        .def_property_readonly(
            "stored", [](const d88fs::Entry& e) { return asBytes(e.stored); },
            "the name's bytes as stored")
        .def_readonly("type", &d88fs::Entry::type)
        .def_readonly("attributes", &d88fs::Entry::attributes)
        .def_readonly("size", &d88fs::Entry::size)
        .def_readonly("size_in_sectors", &d88fs::Entry::sizeInSectors)
        .def_property_readonly("load",
                               [](const d88fs::Entry& e) {
                                   return e.load >= 0 ? py::object(py::int_(e.load)) : py::none();
                               })
        .def_property_readonly("exec",
                               [](const d88fs::Entry& e) {
                                   return e.exec >= 0 ? py::object(py::int_(e.exec)) : py::none();
                               })
        .def_readonly("date", &d88fs::Entry::date)
        .def_readonly("deleted", &d88fs::Entry::deleted)
        .def_readonly("hidden", &d88fs::Entry::hidden)
        .def_readonly("directory", &d88fs::Entry::directory)
        .def_readonly("label", &d88fs::Entry::label)
        .def_readonly("user", &d88fs::Entry::user)
        .def_readonly("index", &d88fs::Entry::index)
        .def_readonly("first", &d88fs::Entry::first)
        .def("__repr__", [](const d88fs::Entry& e) { return "<d88.Entry " + e.name + ">"; });

    py::class_<FileSystem>(m, "FileSystem", "The file system of an image.")
        .def_property_readonly("name", [](const FileSystem& f) { return f.kind; })
        .def_property_readonly(
            "description",
            [](const FileSystem& f) { return f.disk->fileSystem(f.image, f.kind).description; })
        .def_property_readonly(
            "score", [](const FileSystem& f) { return f.disk->fileSystem(f.image, f.kind).score; })
        .def_property_readonly(
            "evidence",
            [](const FileSystem& f) { return f.disk->fileSystem(f.image, f.kind).evidence; })
        .def_property_readonly(
            "free_bytes",
            [](const FileSystem& f) { return f.disk->fileSystem(f.image, f.kind).space.freeBytes; })
        .def(
            "ls",
            [](const FileSystem& f, const std::string& path, bool all) {
                return f.disk->list(f.image, f.kind, path, all);
            },
            py::arg("path") = "", py::arg("all") = false,
            "The entries of the directory `path` (the root by default), or the one file it "
            "names; deleted and hidden ones too with all=True.")
        .def(
            "read",
            [](const FileSystem& f, const std::string& name, bool strict) {
                const d88py::FileRead got = f.disk->readFile(f.image, f.kind, name);
                if (strict && !got.findings.empty()) {
                    std::string what = f.disk->name() + ": " + name + ": ";
                    for (size_t i = 0; i < got.findings.size(); ++i)
                        what += (i ? "; " : "") + got.findings[i].subject + ": " +
                                got.findings[i].problem;
                    throw d88py::Error(what);
                }
                return asBytes(got.bytes);
            },
            py::arg("name"), py::arg("strict") = true,
            "The bytes of the file `name`. Where a sector cannot be read whole, raises d88.Error "
            "naming it; with strict=False, zeros stand in for it.")
        .def(
            "put",
            [](const FileSystem& f, const std::string& name, const py::buffer& data,
               std::optional<std::string> type, std::optional<int64_t> load,
               std::optional<int64_t> exec, std::optional<int64_t> time) {
                d88fs::PutOptions o;
                o.type = type.value_or("");
                o.load = load.value_or(-1);
                o.exec = exec.value_or(-1);
                o.time = time.value_or(-1);
                return f.disk->put(f.image, f.kind, name, bytesOf(data), o);
            },
            py::arg("name"), py::arg("data"), py::arg("type") = py::none(),
            py::arg("load") = py::none(), py::arg("exec") = py::none(),
            py::arg("time") = py::none(),
            "Adds the file `name` with `data` to the disk held in memory (Disk.bytes, Disk.save "
            "give it); returns what was taken by default. Raises d88.Error, the disk as it was, "
            "where the file system refuses.");

    py::class_<Image>(m, "Image", "An image of a D88 file: the dump of one disk.")
        .def_property_readonly("index", [](const Image& i) { return i.index; })
        .def_property_readonly(
            "name", [](const Image& i) { return asBytes(i.disk->image(i.index).name); },
            "the header's name bytes up to the first zero byte")
        .def_property_readonly(
            "name_field", [](const Image& i) { return asBytes(i.disk->image(i.index).nameField); },
            "the 17 bytes of the name field as stored")
        .def_property_readonly(
            "media", [](const Image& i) { return i.disk->image(i.index).media; },
            "the media byte: 0x00 2D, 0x10 2DD, 0x20 2HD")
        .def_property_readonly(
            "media_name",
            [](const Image& i) { return d88layout::mediaName(i.disk->image(i.index).media); })
        .def_property_readonly(
            "write_protect", [](const Image& i) { return i.disk->image(i.index).writeProtect; },
            "the write-protect byte, 0x10 when protected")
        .def_property_readonly("offset",
                               [](const Image& i) { return i.disk->image(i.index).offset; })
        .def_property_readonly("disk_size",
                               [](const Image& i) { return i.disk->image(i.index).diskSize; })
        .def_property_readonly(
            "not_d88", [](const Image& i) { return i.disk->image(i.index).notD88; },
            "why its header cannot be a D88 header; empty when it can be one")
        .def_property_readonly(
            "tracks",
            [](const Image& i) {
                std::vector<Track> out;
                for (d88py::Track& t : i.disk->tracks(i.index))
                    out.push_back(Track{i.disk, std::move(t)});
                return out;
            },
            "the present tracks, in slot order")
        .def_property_readonly("layout", [](const Image& i) { return i.disk->layout(i.index); })
        .def_property_readonly(
            "warnings",
            [](const Image& i) {
                std::vector<d88py::Warning> out;
                for (d88py::Warning& w : i.disk->warnings())
                    if (w.image == i.index)
                        out.push_back(std::move(w));
                return out;
            },
            "d88info's warnings of this image")
        .def(
            "read_sector",
            [](const Image& i, int c, int h, int r, int n, std::optional<int> slot) {
                return readSector(i.disk, i.index, c, h, r, n, slot);
            },
            py::arg("c"), py::arg("h"), py::arg("r"), py::arg("n"), py::arg("slot") = py::none(),
            "The data of sector (C, H, R, N) as a search of track slot `slot` (C * 2 + H by "
            "default) finds it; raises d88.NotFound where none is.")
        .def(
            "read_sectors",
            [](const Image& i, int c, int h, int r, int n, int64_t length, std::optional<int> slot,
               std::optional<int> first, std::optional<int> last) {
                return readSectors(i.disk, i.index, c, h, r, n, length, slot, first, last);
            },
            py::arg("c"), py::arg("h"), py::arg("r"), py::arg("n"), py::arg("length"),
            py::arg("slot") = py::none(), py::arg("first") = py::none(),
            py::arg("last") = py::none(),
            "`length` bytes read a sector at a time from (C, H, R, N) on: past sector `last` to "
            "`first`, the next head, and after head 1 the next cylinder (by default the layout's "
            "sector numbers). Fewer bytes where a sector is missing.")
        .def(
            "raw", [](const Image& i, int fill) { return asBytes(i.disk->raw(i.index, fill)); },
            py::arg("fill") = 0,
            "The raw sector image, as d88raw writes it: every sector by the layout, `fill` where "
            "one is not found.")
        .def(
            "raw_notes",
            [](const Image& i, int fill) {
                std::vector<std::string> notes;
                i.disk->raw(i.index, fill, &notes);
                return notes;
            },
            py::arg("fill") = 0,
            "What raw() does not copy cleanly, a line for each such track as d88raw says it; "
            "empty for a clean image.")
        .def(
            "file_system",
            [](const Image& i, const std::string& kind) {
                return fileSystemOf(i.disk, i.index, kind);
            },
            py::arg("kind") = "",
            "The file system, found by its evidence or named: n88, hubasic, fbasic, fat12, "
            "cpm-x1, cpm-pc88.")
        .def_property_readonly(
            "fs", [](const Image& i) { return fileSystemOf(i.disk, i.index, ""); },
            "The file system found on the image.");

    py::class_<d88py::Disk, DiskPtr>(m, "Disk", "A D88 file, held in memory.")
        .def_property_readonly("name", &d88py::Disk::name)
        .def_property_readonly("closed", &d88py::Disk::closed)
        .def("close", &d88py::Disk::close, "Lets the file's bytes go; its objects raise after.")
        .def("__enter__", [](const DiskPtr& d) { return d; })
        .def("__exit__", [](d88py::Disk& d, py::args) { d.close(); })
        .def("__len__", &d88py::Disk::imageCount)
        .def("__getitem__",
             [](const DiskPtr& d, int index) {
                 if (index < 0 || index >= d->imageCount())
                     throw py::index_error("no image " + std::to_string(index));
                 return Image{d, index};
             })
        .def_property_readonly("images", &imagesOf)
        .def("__iter__", [](const DiskPtr& d) { return py::iter(py::cast(imagesOf(d))); })
        .def_property_readonly("warnings", &d88py::Disk::warnings,
                               "d88info's warnings of every image, in the order it tells them")
        .def_property_readonly(
            "fs", [](const DiskPtr& d) { return fileSystemOf(d, 0, ""); },
            "The file system found on the first image.")
        .def(
            "file_system",
            [](const DiskPtr& d, const std::string& kind) { return fileSystemOf(d, 0, kind); },
            py::arg("kind") = "", "Image.file_system of the first image.")
        .def(
            "read_sector",
            [](const DiskPtr& d, int c, int h, int r, int n, std::optional<int> slot) {
                return readSector(d, 0, c, h, r, n, slot);
            },
            py::arg("c"), py::arg("h"), py::arg("r"), py::arg("n"), py::arg("slot") = py::none(),
            "Image.read_sector of the first image.")
        .def(
            "bytes", [](const d88py::Disk& d) { return asBytes(d.bytes()); },
            "The file as it stands, with what FileSystem.put wrote.");

    m.def("open", &openSource, py::arg("source"), py::arg("name") = py::none(),
          "Opens a D88 file: a path, or the bytes of one (named `name` in messages). Raises "
          "d88.Error naming the file and the reason.");

    py::class_<d88py::NewSector>(m, "NewSector", "A record for pack.")
        .def(py::init([](int c, int h, int r, int n, const py::buffer& data, int density,
                         int deletedMark, int status, std::optional<int> count) {
                 auto byte = [](int v, const char* what) {
                     if (v < 0 || v > 255)
                         throw d88py::Error(std::string(what) + " is a byte, 0 to 255");
                     return uint8_t(v);
                 };
                 d88py::NewSector s;
                 s.c = byte(c, "C");
                 s.h = byte(h, "H");
                 s.r = byte(r, "R");
                 s.n = byte(n, "N");
                 s.density = byte(density, "the density");
                 s.deletedMark = byte(deletedMark, "the deleted mark");
                 s.status = byte(status, "the status");
                 s.count = count.value_or(-1);
                 if (count && (*count < 0 || *count > 65535))
                     throw d88py::Error("a record count is 0 to 65535");
                 s.data = bytesOf(data);
                 return s;
             }),
             py::arg("c"), py::arg("h"), py::arg("r"), py::arg("n"), py::arg("data"),
             py::arg("density") = 0, py::arg("deleted_mark") = 0, py::arg("status") = 0,
             py::arg("count") = py::none())
        .def_readonly("c", &d88py::NewSector::c)
        .def_readonly("h", &d88py::NewSector::h)
        .def_readonly("r", &d88py::NewSector::r)
        .def_readonly("n", &d88py::NewSector::n)
        .def_readonly("density", &d88py::NewSector::density)
        .def_readonly("deleted_mark", &d88py::NewSector::deletedMark)
        .def_readonly("status", &d88py::NewSector::status)
        .def_property_readonly("data", [](const d88py::NewSector& s) { return asBytes(s.data); });

    m.def(
        "pack",
        [](const std::vector<py::dict>& images) {
            std::vector<d88py::NewImage> out;
            for (const py::dict& d : images) {
                d88py::NewImage image;
                for (const auto& [key, value] : d) {
                    const std::string k = py::str(key);
                    if (k == "name")
                        image.name = py::bytes(value.cast<py::bytes>());
                    else if (k == "media")
                        image.media = value.cast<uint8_t>();
                    else if (k == "write_protect")
                        image.writeProtect = value.cast<bool>();
                    else if (k == "tracks")
                        for (const auto& [slot, sectors] : value.cast<py::dict>())
                            image.tracks.emplace_back(
                                slot.cast<int>(), sectors.cast<std::vector<d88py::NewSector>>());
                    else
                        throw d88py::Error("pack: an image has no field '" + k + "'");
                }
                out.push_back(std::move(image));
            }
            return asBytes(d88py::pack(out));
        },
        py::arg("images"),
        "The D88 file of `images`, each a dict of name (bytes, at most 16), media (a byte), "
        "write_protect (bool) and tracks ({slot: [NewSector, ...]}, records in stored order).");
}
