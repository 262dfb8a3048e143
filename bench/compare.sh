#!/bin/sh
# Times the built commands as whole processes, side by side with the floor of their work: cat of
# the same files to /dev/null, which also starts a process and reads every byte. Prints the means
# and the ratios.
#
#   d88cut of the sample disk;
#   d88info of 1,000 typical 2D disks (348,848 bytes each) in one run, as text, as JSON and
#   with --check;
#   d88raw of a 2HD disk (77 x 2 x 8 x 1024) and of a 2D one (80 x 16 x 256), and of a crafted
#   67 MB file whose 164 slots all point into one chain of 64,000 records (mkdisks' chain.d88);
#   d88pack of that 2HD disk's raw image, and of it back into the disk with --like, side by side
#   with cp of the same file, which writes the same bytes;
#   d88fix of the 2HD disk with its record counts byte-swapped, against cat of it;
#   d88fs ls of a Hu-BASIC 2D disk and of a full PC-98 2HD FAT12 disk, against d88info --brief of
#   the same disk, and d88fs get --all of the FAT12 disk's files, against mcopy (mtools) of them
#   from the disk's raw image, where mtools is installed;
#   d88fs put of a 64 KB file into an empty PC-98 2HD FAT12 disk, against cp of the disk, which
#   writes as many bytes;
#   d88hash of the 1,000 2D disks, against md5sum, sha1sum and sha256sum of them one after
#   another (one sh -c, which starts the three: the floor of the four digests d88hash makes);
#   d88info --check and d88hash of a ZIP archive of those 1,000 2D disks, against unzip -p of it
#   to /dev/null (where zip and unzip are installed);
#   d88info as text, --brief and --json of crafted files of 16 MB and 64 MB whose every other
#   record repeats the ID before it: a warning for every other record.
#   d88conv of the 2HD disk to D88 and to HFE and back, and of it as FDI and as IMD to D88,
#   against cp of the file it reads (a format d88conv does not yet write is skipped, said so).
#
#   bench/compare.sh [BUILD_DIR]      (default build/bench; needs hyperfine)
set -eu
build=$(cd "${1:-build/bench}" && pwd)
d88cut=$build/cutter/d88cut
d88info=$build/info/d88info
d88raw=$build/raw/d88raw
d88pack=$build/pack/d88pack
d88fix=$build/fix/d88fix
d88fs=$build/fscmd/d88fs
d88hash=$build/hash/d88hash
d88conv=$build/conv/d88conv
[ -e "$d88conv" ] || { echo "compare.sh: $d88conv: not built" >&2; exit 1; }
mkdisks=$build/bench/mkdisks
demo=$build/sample/demo.d88
for f in "$d88cut" "$d88info" "$d88raw" "$d88pack" "$d88fix" "$d88fs" "$d88hash" "$mkdisks" "$demo"; do
    [ -e "$f" ] || { echo "compare.sh: $f: not built" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "compare.sh: hyperfine is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir disks
"$mkdisks" disks 1000 crafted
twoD=$(ls disks/2d-*.d88 | tr '\n' ' ')

$d88raw -o disks/2hd.img disks/2hd.d88

# Runs hyperfine on a command and on its floor (cat of the same files, unless a fifth argument
# gives another); prints both means and their ratio. A sixth argument is more options of
# hyperfine's: --ignore-failure for a command whose status is 3 by design.
compare() {
    label=$1
    command=$2
    files=$3
    runs=$4
    floor=${5:-cat $files}
    # shellcheck disable=SC2086 # the options are words
    hyperfine --shell=none ${6:-} --warmup 5 --min-runs "$runs" --export-json times.json \
        "$command" "$floor" >/dev/null
    grep '"mean"' times.json | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' |
        awk -v label="$label" -v floor="${floor%% *}" 'NR == 1 { c = $1 } NR == 2 { f = $1 }
            END { printf "%-28s %9.2f ms, %s %9.2f ms, ratio %.2f\n", label, c * 1e3, floor, f * 1e3, c / f }'
}

compare "d88cut, sample disk" "$d88cut $demo" "$demo" 300
compare "d88info, 1000 2D disks" "$d88info $twoD" "$twoD" 30
compare "d88info --json, 1000 2D" "$d88info --json $twoD" "$twoD" 30
compare "d88info --check, 1000 2D" "$d88info --check $twoD" "$twoD" 30
compare "d88raw, 2HD disk" "$d88raw disks/2hd.d88" "disks/2hd.d88" 300
compare "d88raw, 2D disk" "$d88raw disks/2d-0000.d88" "disks/2d-0000.d88" 300
compare "d88raw, one chain, 164 slots" "$d88raw -q -o chain.img disks/chain.d88" \
    "disks/chain.d88" 30 "cat disks/chain.d88" --ignore-failure
compare "d88pack, 2HD raw image" "$d88pack -o packed.d88 disks/2hd.img" "" 300 \
    "cp disks/2hd.img copied.img"
compare "d88pack --like, 2HD disk" "$d88pack --like disks/2hd.d88 -o packed.d88 disks/2hd.img" \
    "" 300 "cp disks/2hd.d88 copied.d88"
compare "d88fix, 2HD counts swapped" "$d88fix disks/2hd-swapped.d88" "disks/2hd-swapped.d88" 300
compare "d88fs ls, Hu-BASIC 2D" "$d88fs ls disks/hubasic.d88" "" 300 \
    "$d88info --brief disks/hubasic.d88"
compare "d88fs ls, full FAT12 2HD" "$d88fs ls disks/fat12-full.d88" "" 300 \
    "$d88info --brief disks/fat12-full.d88"
if command -v mcopy >/dev/null; then
    $d88raw -o disks/fat12-full.img disks/fat12-full.d88
    # Each run writes into a directory of its own, made afresh.
    compare "d88fs get --all, full FAT12" \
        "sh -c 'rm -rf ours && $d88fs get --all -d ours disks/fat12-full.d88'" "" 50 \
        "sh -c 'rm -rf theirs && mkdir theirs && mcopy -s -n -i disks/fat12-full.img ::* theirs'"
fi
$d88fs format --fs fat12 --format 2hd -o disks/fat12-empty.d88
head -c 65536 disks/2hd.d88 >disks/FILE64K.BIN
compare "d88fs put, 64 KB into 2HD" "$d88fs put -o put.d88 disks/fat12-empty.d88 disks/FILE64K.BIN" \
    "" 300 "cp disks/fat12-empty.d88 copied.d88"
compare "d88hash, 1000 2D disks" "$d88hash $twoD" "" 10 \
    "sh -c 'md5sum $twoD >/dev/null && sha1sum $twoD >/dev/null && sha256sum $twoD >/dev/null'"
if command -v zip >/dev/null && command -v unzip >/dev/null; then
    # The same disks in one ZIP archive, deflated: read in one pass, a member at a time.
    rm -f disks/2d.zip
    zip -q disks/2d.zip $twoD
    compare "d88info --check, ZIP of 1000 2D disks" "$d88info --check disks/2d.zip" "" 10 \
        "sh -c 'unzip -p disks/2d.zip >/dev/null'"
    compare "d88hash, ZIP of 1000 2D disks" "$d88hash disks/2d.zip" "" 10 \
        "sh -c 'unzip -p disks/2d.zip >/dev/null'"
fi
compare "d88info, 16 MB of duplicates" "$d88info disks/dup-16m.d88" "disks/dup-16m.d88" 10
compare "d88info --brief, 16 MB" "$d88info --brief disks/dup-16m.d88" "disks/dup-16m.d88" 10
compare "d88info --json, 16 MB" "$d88info --json disks/dup-16m.d88" "disks/dup-16m.d88" 10
compare "d88info, 64 MB of duplicates" "$d88info disks/dup-64m.d88" "disks/dup-64m.d88" 5
compare "d88info --brief, 64 MB" "$d88info --brief disks/dup-64m.d88" "disks/dup-64m.d88" 5
compare "d88info --json, 64 MB" "$d88info --json disks/dup-64m.d88" "disks/dup-64m.d88" 5

# d88conv: the 2HD disk through each format it converts with, where its writer is there. A
# conversion that writes its file but says something not kept (status 3) is timed all the same,
# its status ignored; one that writes no file is skipped.
compare "d88conv, 2HD D88 to D88" "$d88conv disks/2hd.d88 -o conv.d88" "" 300 \
    "cp disks/2hd.d88 copied.d88"
$d88conv disks/2hd.d88 -o disks/2hd.hfe 2>/dev/null || true
if [ -e disks/2hd.hfe ]; then
    compare "d88conv, 2HD D88 to HFE" "$d88conv disks/2hd.d88 -o conv.hfe" "" 100 \
        "cp disks/2hd.hfe copied.hfe" --ignore-failure
    compare "d88conv, 2HD HFE to D88" "$d88conv disks/2hd.hfe -o conv.d88" "" 100 \
        "cp disks/2hd.hfe copied.hfe" --ignore-failure
else
    echo "d88conv, 2HD D88 to HFE: skipped, HFE is not written"
fi
for format in fdi imd; do
    $d88conv disks/2hd.d88 -o disks/2hd.$format 2>/dev/null || true
    if [ -e disks/2hd.$format ]; then
        compare "d88conv, 2HD $format to D88" "$d88conv disks/2hd.$format -o conv.d88" "" 300 \
            "cp disks/2hd.$format copied.$format" --ignore-failure
    else
        echo "d88conv, 2HD $format to D88: skipped, $format is not written"
    fi
done
