// Benchmarks of the reader's operations and of the whole cut, on disks written by the test image
// builder into a scratch directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "builder/image_builder.h"
#include "cutter/cut.h"
#include "d88/d88file.h"

namespace {

struct Disks {
    std::string dir, track26, demo, sixtyFour;

    Disks()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "d88bench.XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;

        // One track of 26 records of 256 bytes, R 1 to 26: a 2HD-style track.
        d88build::Image image;
        for (int r = 1; r <= 26; ++r)
            image.tracks[0].push_back(d88build::labelledSector(0, r, 1));
        track26 = write("track26.d88", image.bytes());
        demo = write("demo.d88", d88build::fiveSectorDisk(80).bytes());
        std::vector<d88build::Bytes> images(64, d88build::fiveSectorDisk(2).bytes());
        sixtyFour = write("sixty-four.d88", d88build::concat(images));
    }
    ~Disks()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string write(const std::string& name, const d88build::Bytes& bytes) const
    {
        std::string path = dir + "/" + name;
        if (!d88build::writeFile(path, bytes))
            std::abort();
        return path;
    }
};

const Disks& disks()
{
    static const Disks d;
    return d;
}

void openAndSelect(d88::D88File& reader, const std::string& path)
{
    if (!reader.open(path.c_str()) || !reader.selectImage(0))
        std::abort();
}

void sectorAt(benchmark::State& state, int r)
{
    d88::D88File reader;
    openAndSelect(reader, disks().track26);
    uint8_t buffer[256];
    for (auto _ : state)
        benchmark::DoNotOptimize(reader.readSector(0, 0, 0, r, 1, buffer, sizeof buffer));
    state.SetBytesProcessed(int64_t(state.iterations()) * 256);
}

void ReadSectorFirstRecord(benchmark::State& state)
{
    sectorAt(state, 1);
}
BENCHMARK(ReadSectorFirstRecord);

void ReadSectorLastRecord(benchmark::State& state)
{
    sectorAt(state, 26);
}
BENCHMARK(ReadSectorLastRecord);

void ReadSectorsThirtySectorRun(benchmark::State& state)
{
    d88::D88File reader;
    openAndSelect(reader, disks().demo);
    reader.setSectorRange(1, 5);
    static uint8_t buffer[30720];
    for (auto _ : state)
        benchmark::DoNotOptimize(reader.readSectors(2, 1, 0, 1, 3, buffer, sizeof buffer));
    state.SetBytesProcessed(int64_t(state.iterations()) * 30720);
}
BENCHMARK(ReadSectorsThirtySectorRun);

void ReadSectorIdsTwentySixRecords(benchmark::State& state)
{
    d88::D88File reader;
    openAndSelect(reader, disks().track26);
    uint8_t buffer[26 * 4];
    for (auto _ : state)
        benchmark::DoNotOptimize(reader.readSectorIds(0, buffer, sizeof buffer));
}
BENCHMARK(ReadSectorIdsTwentySixRecords);

void OpenSixtyFourImages(benchmark::State& state)
{
    d88::D88File reader;
    for (auto _ : state)
        if (!reader.open(disks().sixtyFour.c_str()) || reader.getImageCount() != 64)
            state.SkipWithError("open failed");
}
BENCHMARK(OpenSixtyFourImages);

void WholeCutOfTheSampleDisk(benchmark::State& state)
{
    const std::string work = disks().dir + "/cut";
    std::filesystem::create_directory(work);
    const std::string cwd = std::filesystem::current_path().string();
    // The cut's lines go to /dev/null while it runs; the report needs standard output back.
    std::fflush(stdout);
    const int savedOut = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    if (chdir(work.c_str()) != 0 || savedOut < 0 || null < 0 || dup2(null, 1) < 0)
        std::abort();
    close(null);
    std::vector<char> path(disks().demo.begin(), disks().demo.end());
    path.push_back(0);
    char program[] = "d88cut";
    char* argv[] = {program, path.data(), nullptr};
    for (auto _ : state)
        if (runD88cut(2, argv) != 0)
            state.SkipWithError("the cut failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * (30720 + 2 * 1024 + 2 * 2048));
    std::fflush(stdout);
    if (dup2(savedOut, 1) < 0 || chdir(cwd.c_str()) != 0)
        std::abort();
    close(savedOut);
}
BENCHMARK(WholeCutOfTheSampleDisk);

} // namespace

BENCHMARK_MAIN();
