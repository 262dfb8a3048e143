// d88pack: makes D88 files of raw sector images, or puts a raw image back into the disk that
// d88raw took it from.
#include "pack/pack.h"

#include <clocale>
#include <new>

#include "pack/command.h"

int runD88pack(int argc, char** argv)
{
    d88pack::Options o;
    const int parsed = d88pack::parse(argc, argv, o);
    if (parsed >= 0)
        return parsed;
    // --name is taken in the locale's encoding.
    std::setlocale(LC_CTYPE, "");
    try {
        return o.like ? d88pack::packLike(o) : d88pack::packRaws(o);
    } catch (const std::bad_alloc&) {
        return d88pack::fail(o.like ? o.like : o.raws[0], "out of memory");
    }
}
