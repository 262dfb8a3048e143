#!/bin/sh
# Times reading every sector of a 2HD disk (77 x 2 x 8 x 1024, the builder's) from Python through
# the module and in process with the C++ reader, and prints the ratio.
#
#   bench/python_vs_cpp.sh [BUILD_DIR]      (default build/bench)
set -eu
build=$(cd "${1:-build/bench}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/read_every_sector" --write "$work/2hd.d88"
python=/usr/bin/python3
[ -x "$python" ] || python=python3
cpp=$("$build/bench/read_every_sector" "$work/2hd.d88")
py=$(PYTHONPATH="$build/python" "$python" "$(dirname "$0")/read_every_sector.py" "$work/2hd.d88")
echo "$cpp"
echo "$py"
echo "$cpp" "$py" | awk '{ c = $3; p = $13; printf "ratio: %.2f\n", p / c }'
