// d88fix on any input, in process. What it writes, mended again, comes out the same; and every
// sector that a search finds among a track's own records in the input is found, with the same
// bytes, on the same slot of the same image of the output.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "d88/d88file.h"
#include "fix/fix.h"
#include "fix/mend.h"
#include "fuzz/check.h"
#include "layout/layout.h"

namespace {

int fix(const std::vector<std::string>& options, const std::string& in)
{
    std::vector<std::string> args{"d88fix"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(in);
    return fuzz::runQuietly(runD88fix, args);
}

// The bytes a search of `slot` finds for an ID, and the record it found; -1 when not found.
int32_t search(d88::D88File& disk, int slot, const d88::Record& id, std::vector<uint8_t>& data,
               d88::Record& used)
{
    data.resize(65536);
    int32_t size = 0;
    used = d88::Record();
    disk.readTrack(slot, id.c, id.h, id.r, id.r, id.n, data.data(), 65536, &size, &used);
    return used.dataOffset == 0 ? -1 : size;
}

void checkKept(const std::string& inPath, const std::string& outPath, int64_t inSize)
{
    d88::D88File in, out;
    FUZZ_CHECK(in.open(inPath.c_str()) && out.open(outPath.c_str()));
    d88fix::Plan plan;
    std::string reason;
    FUZZ_CHECK(d88fix::planMends(in, inSize, false, plan, reason));
    FUZZ_CHECK(out.getImageCount() == int32_t(plan.images.size()));
    std::vector<uint8_t> a, b;
    for (size_t i = 0; i < plan.images.size(); ++i) {
        const d88fix::ImagePlan& image = plan.images[i];
        FUZZ_CHECK(in.selectImageAt(int32_t(image.offset), image.tracksSize));
        FUZZ_CHECK(out.selectImage(int32_t(i)));
        const int tableSlots = image.shortHeader ? 160 : d88::trackSlots;
        d88layout::Listings listings;
        const d88layout::ImageTracks tracks =
            d88layout::readImage(in, inSize, listings, tableSlots);
        for (const d88layout::Track& track : tracks.tracks) {
            if (out.getTrackOffset(track.slot) == 0)
                continue; // made absent: it pointed into the header, past the disk or the file
            // Copied, so that the searches below cannot move what the listing holds.
            const std::vector<d88::Record> own(track.listing->records.begin(),
                                               track.listing->records.end());
            for (const d88::Record& id : own) {
                d88::Record found, again;
                const int32_t got = search(in, track.slot, id, a, found);
                if (got < 0)
                    continue;
                bool isOwn = false;
                for (const d88::Record& r : own)
                    isOwn = isOwn || r.dataOffset == found.dataOffset;
                if (!isOwn)
                    continue;
                const int32_t kept = search(out, track.slot, id, b, again);
                FUZZ_CHECK(kept == got);
                FUZZ_CHECK(fuzz::sameBytes(a.data(), b.data(), size_t(got)));
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string work = [] {
        std::string dir = fuzz::scratchDir() + "/fix";
        FUZZ_CHECK(mkdir(dir.c_str(), 0700) == 0);
        return dir;
    }();
    const std::string path = fuzz::writeInput(data, size);
    const std::string out = work + "/out.d88", again = work + "/again.d88";
    std::remove(out.c_str());
    const int status = fix({"-o", out}, path);
    bool exists = false;
    const std::vector<uint8_t> written = fuzz::readBack(out, exists);
    if (status != 0) {
        FUZZ_CHECK(status == 1 && !exists);
        return 0;
    }
    FUZZ_CHECK(exists);
    checkKept(path, out, int64_t(size));
    // Mended again, nothing changes.
    FUZZ_CHECK(fix({"-n"}, out) == 0);
    std::remove(again.c_str());
    FUZZ_CHECK(fix({"-o", again}, out) == 0);
    FUZZ_CHECK(fuzz::readBack(again, exists) == written);
    return 0;
}
