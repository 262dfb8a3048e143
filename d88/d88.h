// libd88: reads and writes D88 floppy-disk images, lays out their tracks, warns of what would make
// a read find nothing, reads and writes the files of their file systems, and converts other disk
// image formats. This header includes every public header of the library.
//
// Stable within a major version (the library's SONAME): the declarations of the installed headers
// named here, their behaviour as their comments describe it, and the meaning of every field.
// Records, entries and results may gain fields, and classes members, in a minor version: build
// against the headers of the version you link. What is not installed (the commands' code, their
// output and their command lines) is not part of the library.
#ifndef D88_D88_H
#define D88_D88_H

#include "d88/d88file.h"
#include "d88/format.h"
#include "d88/track.h"
#include "d88/writer.h"
#include "formats/formats.h"
#include "formats/model.h"
#include "fs/disk.h"
#include "fs/filesystem.h"
#include "fs/names.h"
#include "layout/facts.h"
#include "layout/formats.h"
#include "layout/geometry.h"
#include "layout/header.h"
#include "layout/layout.h"
#include "layout/meaning.h"
#include "layout/ranges.h"
#include "layout/rawimage.h"

#endif
