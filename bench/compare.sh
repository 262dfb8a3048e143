#!/bin/sh
# Times the built d88cut as a whole process against the floor of its work: cat of the same disk
# to /dev/null, which also starts a process and reads the file. Prints both means and the ratio.
#
#   bench/compare.sh [BUILD_DIR]      (default build/bench; needs hyperfine)
set -eu
build=$(cd "${1:-build/bench}" && pwd)
d88cut=$build/cutter/d88cut
disk=$build/sample/demo.d88
for f in "$d88cut" "$disk"; do
    [ -e "$f" ] || { echo "compare.sh: $f: not built" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "compare.sh: hyperfine is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
hyperfine --shell=none --warmup 20 --min-runs 300 --export-json times.json \
    "$d88cut $disk" "cat $disk" >/dev/null
# The means, in the order the commands were given.
means=$(grep '"mean"' times.json | sed 's/.*: *\([0-9.eE+-]*\).*/\1/')
echo "$means" | awk 'NR == 1 { cut = $1 } NR == 2 { cat = $1 }
    END { printf "d88cut %.1f us, cat %.1f us, ratio %.2f\n", cut * 1e6, cat * 1e6, cut / cat }'
