"""Builds the module d88 for pip, from the library's sources beside this folder, with pybind11's
setup helpers (Debian's python3-pybind11): pip install --no-build-isolation python/"""
import re
import shutil
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

# Every core, or D88_BUILD_JOBS of them.
ParallelCompile("D88_BUILD_JOBS").install()

HERE = Path(__file__).resolve().parent
TOP = HERE.parent

# The library's folders, as CMake builds libd88 of them; the geometry options are the commands'.
LEFT_OUT = {"layout/geometry_option.cpp"}
SOURCES = [str(HERE / "module.cpp"), str(HERE / "disk.cpp")] + sorted(
    str(p) for folder in ("d88", "layout", "fs", "formats")
    for p in (TOP / folder).glob("*.cpp")
    if f"{folder}/{p.name}" not in LEFT_OUT)

VERSION = re.search(r"project\(\w+ VERSION ([0-9.]+)",
                    (TOP / "CMakeLists.txt").read_text()).group(1)


class BuildWithStubs(build_ext):
    """Places the type stubs beside the module, where the interpreter's checkers look."""

    def run(self):
        super().run()
        shutil.copy(HERE / "d88.pyi", Path(self.build_lib) / "d88.pyi")


setup(
    name="d88",
    version=VERSION,
    description="D88 floppy-disk images: images, tracks, sectors by ID, warnings, raw images, "
                "file systems and a writer",
    ext_modules=[Pybind11Extension("d88", SOURCES, include_dirs=[str(TOP)], cxx_std=17)],
    cmdclass={"build_ext": BuildWithStubs},
    zip_safe=False,
)
