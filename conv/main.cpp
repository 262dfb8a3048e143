#include "conv/conv.h"

#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// Kept to the end; volatile, so that the block is not left out as unused.
void* volatile keptBeforeBoundary = nullptr;

// A conversion holds every sector of a disk in memory of its own and builds the file it writes
// whole: megabytes of fresh memory, each 4 KiB page of which costs a fault on its first touch,
// most of the time of a conversion between sector formats. The heap is grown in one piece that
// holds a disk, which costs nothing until touched, and asked for huge pages; large blocks come
// from it too, and nothing is given back before the end.
void heapInHugePages()
{
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
    constexpr size_t pad = size_t(32) << 20;
    constexpr uintptr_t hugePage = uintptr_t(2) << 20;
    if (mallopt(M_TOP_PAD, int(pad)) != 1 || mallopt(M_TRIM_THRESHOLD, int(2 * pad)) != 1 ||
        mallopt(M_MMAP_THRESHOLD, int(pad)) != 1)
        return;
    // A block more than the heap holds yet, so that it grows by the pad; given back, the heap's
    // free top begins where it began. The first touch of a page decides whether its 2 MiB are one
    // huge page, and growing the heap touched the page after the block: the advice begins at the
    // boundary after that, and a block up to it is kept, for what follows it to lie in whole huge
    // pages.
    void* probe = std::malloc(hugePage);
    if (!probe)
        return;
    keptBeforeBoundary = probe; // seen, so that the block is not left out either
    const uintptr_t at = reinterpret_cast<uintptr_t>(probe);
    std::free(probe);
    keptBeforeBoundary = nullptr;
    const uintptr_t from = ((at + hugePage - 1) & ~(hugePage - 1)) + hugePage;
    const uintptr_t to = reinterpret_cast<uintptr_t>(sbrk(0));
    // Only where the block came from the heap's top, as it does at the start of a process.
    if (from <= at || from >= to || to - from > 2 * pad)
        return;
    if (madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE) != 0)
        return;
    keptBeforeBoundary = std::malloc(from - at);
#endif
}

} // namespace

int main(int argc, char** argv)
{
    heapInHugePages();
    return runD88conv(argc, argv);
}
