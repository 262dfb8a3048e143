// Runs d88diff and d88merge in process on two disks cut from the input (the first byte says
// where), and checks them against the model of the format: a disk compared with itself is the
// same and nothing is said; two disks are the same only where the model finds the same sectors
// in every slot; a disk merged with itself gives one whose sectors, as the model finds them, are
// the input's, and is doubtful exactly where a sector the model finds was read with an error; a
// merge that is refused writes nothing.
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "compare/diff.h"
#include "compare/merge.h"
#include "fuzz/check.h"
#include "fuzz/model.h"

namespace {

using Sectors = std::map<std::pair<int, uint32_t>, std::vector<uint8_t>>;

// Every sector the model finds in image 0, by slot and ID, with its data; `errorRead` is set
// where one was read with an error status.
Sectors sectorsOf(const uint8_t* data, size_t size, bool& errorRead)
{
    Sectors out;
    errorRead = false;
    const fuzz::Model model(data, size);
    if (model.images().empty())
        return out;
    for (int slot = 0; slot < 164; ++slot) {
        const int64_t start = model.trackStart(0, slot);
        if (start < 0)
            continue;
        for (const fuzz::Found& f : model.searchFrom(start)) {
            const uint32_t id =
                uint32_t(f.c) << 24 | uint32_t(f.h) << 16 | uint32_t(f.r) << 8 | f.n;
            out[{slot, id}] = f.data;
            const uint8_t status = data[f.header + 8];
            errorRead = errorRead || (status != 0x00 && status != 0x10);
        }
    }
    return out;
}

void checkSelf(const std::string& path, const uint8_t* data, size_t size)
{
    const bool opens = !fuzz::Model(data, size).images().empty();
    std::string out, err;
    const int same = fuzz::runCapturing(runD88diff, {"d88diff", path, path}, out, err);
    FUZZ_CHECK(same == (opens ? 0 : 2));
    FUZZ_CHECK(out.empty());

    const std::string merged = fuzz::scratchDir() + "/merged.d88";
    unlink(merged.c_str());
    const int status = fuzz::runQuietly(runD88merge, {"d88merge", "-o", merged, path, path});
    bool exists = false;
    const std::vector<uint8_t> bytes = fuzz::readBack(merged, exists);
    if (!opens) {
        FUZZ_CHECK(status == 1 && !exists);
        return;
    }
    bool errorRead = false, errorAfter = false;
    const Sectors before = sectorsOf(data, size, errorRead);
    FUZZ_CHECK(status == (errorRead ? 3 : 0));
    FUZZ_CHECK(exists);
    FUZZ_CHECK(sectorsOf(bytes.data(), bytes.size(), errorAfter) == before);
    FUZZ_CHECK(errorAfter == errorRead);
}

void checkPair(const std::string& a, const std::string& b, const uint8_t* dataA, size_t sizeA,
               const uint8_t* dataB, size_t sizeB)
{
    const bool opens =
        !fuzz::Model(dataA, sizeA).images().empty() && !fuzz::Model(dataB, sizeB).images().empty();
    std::string out, err;
    const int status = fuzz::runCapturing(runD88diff, {"d88diff", "--json", a, b}, out, err);
    bool errorA = false, errorB = false;
    if (!opens)
        FUZZ_CHECK(status == 2);
    else if (sectorsOf(dataA, sizeA, errorA) != sectorsOf(dataB, sizeB, errorB))
        FUZZ_CHECK(status == 1 && !out.empty());
    else
        FUZZ_CHECK(status == 0 || status == 1);

    const std::string merged = fuzz::scratchDir() + "/merged.d88";
    unlink(merged.c_str());
    const int merge = fuzz::runQuietly(runD88merge, {"d88merge", "-o", merged, a, b});
    bool exists = false;
    fuzz::readBack(merged, exists);
    FUZZ_CHECK(merge == 0 || merge == 1 || merge == 3);
    FUZZ_CHECK(exists == (merge != 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t rest = size - 1;
    const size_t cut = rest * data[0] / 255;
    const uint8_t* a = data + 1;
    const uint8_t* b = data + 1 + cut;
    const std::string pathA = fuzz::scratchDir() + "/a.d88";
    const std::string pathB = fuzz::scratchDir() + "/b.d88";
    fuzz::writeFile(pathA, a, cut);
    fuzz::writeFile(pathB, b, rest - cut);
    checkSelf(pathA, a, cut);
    // The seeds are whole disks: each is also compared and merged with itself whole.
    const std::string whole = fuzz::scratchDir() + "/whole.d88";
    fuzz::writeFile(whole, data, size);
    checkSelf(whole, data, size);
    checkPair(whole, pathA, data, size, a, cut);
    checkPair(pathA, pathB, a, cut, b, rest - cut);
    return 0;
}
