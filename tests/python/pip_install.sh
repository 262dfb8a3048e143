#!/bin/sh
# Installs the module with pip into a fresh venv of PYTHON that sees the system's packages (no
# network: setuptools and pybind11 are Debian's), from a copy of the sources so that the build
# leaves the checkout as it was, then imports it there and reads DISK.
#   pip_install.sh PYTHON SOURCE DISK
set -eu
python=$1 source=$2 disk=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
cp "$source/CMakeLists.txt" "$work/src/"
cp -r "$source/d88" "$source/layout" "$source/fs" "$source/formats" "$source/python" "$work/src/"
mkdir "$work/src/common"
cp "$source/common/text.h" "$work/src/common/"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index "$work/src/python"
cd "$work"
"$work/venv/bin/python" - "$disk" <<'PY'
import os, sys
import d88
site = os.path.dirname(d88.__file__)
assert os.path.exists(os.path.join(site, "d88.pyi")), "the stubs are not installed"
disk = d88.open(sys.argv[1])
assert disk.read_sector(1, 0, 1, 3).startswith(b"slot 002 C01 H0 R1 +0000")
print("installed", d88.__file__)
PY
