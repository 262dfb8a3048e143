#!/bin/sh
# Installs the build into a temporary prefix, builds tests/consumer against it with CMake (shared
# and static) and with a plain g++ command from pkg-config, runs each on the builder's disks, and
# compares what they list with the first line and the names of d88fs ls.
#   run.sh BUILD_DIR CONSUMER_DIR D88FS MKDISKS CXX
set -eu
build=$1 consumer=$2 d88fs=$3 mkdisks=$4 cxx=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for kind in shared static; do
    static=OFF
    [ "$kind" = static ] && static=ON
    cmake -S "$consumer" -B "$work/$kind" -DCMAKE_PREFIX_PATH="$work/prefix" \
        -DCMAKE_CXX_COMPILER="$cxx" -DLISTER_STATIC=$static >/dev/null
    cmake --build "$work/$kind" >/dev/null
done
libdir=$(cd "$work/prefix" && dirname "$(find . -name d88.pc)")
flags=$(PKG_CONFIG_PATH="$work/prefix/$libdir" pkg-config --cflags --libs d88)
# $flags is pkg-config's, split on purpose.
# shellcheck disable=SC2086
"$cxx" -std=c++17 "$consumer/main.cpp" $flags -o "$work/pkgconfig-lister"
lib=$(dirname "$work/prefix/$libdir")
mkdir "$work/disks"
"$mkdisks" "$work/disks"
for disk in fat12.d88 n88.d88; do
    "$d88fs" ls "$work/disks/$disk" | awk 'NR == 1 { print; next } /^free: / { next } { print $1 }' \
        >"$work/expected"
    for lister in "$work/shared/d88lister" "$work/static/d88lister" "$work/pkgconfig-lister"; do
        LD_LIBRARY_PATH="$lib" "$lister" "$work/disks/$disk" >"$work/got"
        if ! cmp -s "$work/expected" "$work/got"; then
            echo "$lister $disk: lists otherwise than d88fs ls:" >&2
            diff "$work/expected" "$work/got" >&2 || true
            exit 1
        fi
    done
done
# The shared library carries the major version in its SONAME.
readelf -d "$work/shared/d88lister" | grep -q 'libd88\.so\.1' || {
    echo "the consumer does not link libd88.so.1" >&2
    exit 1
}
echo "ok: CMake (shared, static) and pkg-config consumers list as d88fs ls does"
