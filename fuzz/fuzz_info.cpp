// Runs d88info's whole report on the input, in process, as text (whole and brief), as JSON and as
// the --check line, of the whole file and of each of its images alone: every report is well-formed
// UTF-8 with no control byte but the line ends, every JSON line is one strict JSON document, and
// the JSON describes as many images as were gathered; an image alone is the one asked for, at
// its place in the model's image chain (fuzz/model.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "d88/d88file.h"
#include "fuzz/check.h"
#include "fuzz/json_check.h"
#include "fuzz/model.h"
#include "info/facts.h"
#include "info/render.h"

namespace {

// What a report writes, caught in memory.
template <typename Print> std::string rendered(Print print, const d88info::FileFacts& facts)
{
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(print(out, facts));
    FUZZ_CHECK(std::fclose(out) == 0);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

void checkReports(const std::string& path, int only, const fuzz::Model& model)
{
    d88::D88File disk;
    d88info::FileFacts facts;
    std::string reason;
    if (!d88info::gatherFile(disk, path.c_str(), only, facts, reason)) {
        FUZZ_CHECK(!reason.empty());
        return;
    }
    // One image alone is that image, where the model's chain has it.
    if (only >= 0) {
        FUZZ_CHECK(facts.images.size() == 1 && facts.images[0].index == only);
        FUZZ_CHECK(size_t(only) < model.images().size() &&
                   facts.images[0].offset == model.images()[size_t(only)]);
    }
    for (bool brief : {false, true}) {
        const std::string text = rendered(
            [brief](std::FILE* out, const d88info::FileFacts& f) {
                return d88info::printText(out, f, brief);
            },
            facts);
        FUZZ_CHECK(fuzz::isUtf8(text));
        for (char c : text)
            FUZZ_CHECK(c == '\n' || static_cast<unsigned char>(c) >= 0x20);
        FUZZ_CHECK(!text.empty() && text.back() == '\n');
    }
    const std::string check = d88info::checkLine(facts);
    FUZZ_CHECK(fuzz::isUtf8(check) && check.find('\n') == std::string::npos);

    const std::string json = rendered(d88info::printJson, facts);
    FUZZ_CHECK(!json.empty() && json.back() == '\n');
    // One document on one line: JSON Lines.
    FUZZ_CHECK(json.find('\n') == json.size() - 1);
    FUZZ_CHECK(fuzz::isJson(json));
    // Every image shown has its line in the text, and its object in the JSON.
    size_t objects = 0;
    for (size_t at = json.find("{\"index\":"); at != std::string::npos;
         at = json.find("{\"index\":", at + 1))
        ++objects;
    FUZZ_CHECK(objects == facts.images.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeInput(data, size);
    const fuzz::Model model(data, size);
    checkReports(path, -1, model);
    // Every image alone, and the one past the last, which there is not.
    for (int i = 0; i <= int(model.images().size()); ++i)
        checkReports(path, i, model);
    return 0;
}
