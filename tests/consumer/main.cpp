// Lists the files of a disk's first image with the installed libd88: the file system found, as
// d88fs ls names it in its first line, then the name of each file it shows.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <d88/d88.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: d88lister DISK\n");
        return 2;
    }
    d88::D88File file;
    if (!file.open(argv[1]) || !file.selectImage(0)) {
        std::fprintf(stderr, "d88lister: %s: cannot be read\n", argv[1]);
        return 1;
    }
    const d88fs::Disk disk(file);
    std::vector<std::unique_ptr<d88fs::FileSystem>> found = d88fs::detect(disk);
    if (found.empty() || found[0]->score() < d88fs::likelyScore) {
        std::fprintf(stderr, "d88lister: %s: no file system found\n", argv[1]);
        return 1;
    }
    const d88fs::FileSystem& fs = *found[0];
    std::printf("%s: %s\n", fs.name(), fs.description().c_str());
    std::vector<d88fs::Entry> entries;
    std::string problem;
    if (!fs.list("", entries, problem)) {
        std::fprintf(stderr, "d88lister: %s: %s\n", argv[1], problem.c_str());
        return 1;
    }
    for (const d88fs::Entry& e : entries)
        if (!e.deleted && !e.hidden)
            std::printf("%s\n", e.name.c_str());
    return 0;
}
