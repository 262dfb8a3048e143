#!/bin/sh
# Runs a whole cut under valgrind: no memory error, nothing left allocated, and no heap memory of
# the cut's own. The only blocks are stdio's: a FILE for each of the six streams (the image and
# five outputs) and a buffer for each output and standard output, 12 blocks of about 27 KB in
# glibc. The cut buffer is static; a total near its 409,600 bytes means the cut allocated.
set -eu
d88cut=$1
disk=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! valgrind --error-exitcode=3 --leak-check=full --errors-for-leak-kinds=all \
    "$d88cut" "$disk" >/dev/null 2>log; then
    cat log
    exit 1
fi
summary=$(grep 'total heap usage' log)
allocs=$(echo "$summary" | sed 's/.*usage: \([0-9,]*\) allocs.*/\1/' | tr -d ,)
bytes=$(echo "$summary" | sed 's/.* \([0-9,]*\) bytes allocated.*/\1/' | tr -d ,)
echo "$summary"
if [ "$(ls | sort | tr '\n' ' ')" != "MUS00 MUS01 MUS02 MUS03 PROG log " ]; then
    echo "the cut did not write its five files"
    exit 1
fi
if [ "$allocs" -gt 14 ] || [ "$bytes" -ge 65536 ]; then
    echo "more heap than stdio needs"
    exit 1
fi
