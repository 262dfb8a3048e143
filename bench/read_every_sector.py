"""Reads every sector of a disk's first image by its ID, as the layout names them, through the
module d88: what bench/read_every_sector.cpp does with the C++ reader. Prints the microseconds of
one pass over the disk, the best of PASSES.

    python3 bench/read_every_sector.py DISK [PASSES]   (the module on PYTHONPATH)"""
import sys
import time

import d88

path = sys.argv[1]
passes = int(sys.argv[2]) if len(sys.argv) > 2 else 200
image = d88.open(path)[0]
layout = image.layout
ids = [(c, h, r, layout.n) for c in range(layout.cylinders) for h in range(layout.heads)
       for r in range(layout.first, layout.last + 1)]
read = image.read_sector
best = float("inf")
for _ in range(passes):
    start = time.perf_counter()
    total = 0
    for c, h, r, n in ids:
        total += len(read(c, h, r, n))
    best = min(best, time.perf_counter() - start)
print(f"Python module: {best * 1e6:.1f} us a pass ({total} bytes a pass)")
