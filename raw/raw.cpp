// d88raw: writes one image of a D88 file as a raw sector image, every sector found by its ID, or
// the bytes of one run of sectors as the reader's run gives them.
#include "raw/raw.h"

#include <new>
#include <string>

#include "common/input.h"
#include "common/output.h"
#include "d88/d88file.h"
#include "layout/header.h"
#include "raw/command.h"

int runD88raw(int argc, char** argv)
{
    d88raw::Options o;
    const int parsed = d88raw::parse(argc, argv, o);
    if (parsed >= 0)
        return parsed;
    try {
        d88::D88File disk;
        d88common::Input input;
        std::string reason;
        if (!d88common::openInput(disk, o.path, input, reason) ||
            !d88common::selectInputImage(disk, o.image, input, reason))
            return d88raw::fail(o.path, reason);
        if (!o.force) {
            const std::string refusal = d88layout::notD88Refusal(disk, input.size, o.image);
            if (!refusal.empty())
                return d88raw::fail(o.path, refusal);
        }
        d88common::Output out;
        if (!out.open(o.output, d88common::isInputOf(input.identities), reason))
            return d88raw::fail(o.output ? o.output : "standard output", reason);
        return o.run ? d88raw::writeRun(disk, o, input, out)
                     : d88raw::writeImage(disk, o, input, out);
    } catch (const std::bad_alloc&) {
        return d88raw::fail(o.path, "out of memory");
    }
}
