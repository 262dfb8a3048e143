"""The README's examples of the library and the module run as shown and print what it shows."""
import os
import re
import subprocess

import pytest

from conftest import tool

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def section(title):
    text = open(README, encoding="utf-8").read()
    start = text.index(f"## {title}\n")
    end = text.find("\n## ", start + 1)
    body = text[start:end if end >= 0 else len(text)]
    return re.findall(r"```(\w*)\n(.*?)```", body, re.S)


def block(blocks, kind, index=0):
    return [text for k, text in blocks if k == kind][index]


@pytest.fixture
def release_tree(tmp_path):
    """A working directory where build/release is the build being tested, as the examples name
    it."""
    build = tool("D88_BUILD_DIR")
    (tmp_path / "build").mkdir()
    os.symlink(build, tmp_path / "build" / "release")
    return tmp_path


def test_the_cpp_example_builds_with_cmake_and_pkg_config_and_prints_what_it_shows(tmp_path):
    build = tool("D88_BUILD_DIR")
    blocks = section("Use it from C++")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    work = tmp_path / "sectors"
    work.mkdir()
    (work / "sectors.cpp").write_text(block(blocks, "cpp"))
    (work / "CMakeLists.txt").write_text(block(blocks, "cmake"))
    shown = block(blocks, "")
    demo = os.path.join(build, "sample", "demo.d88")
    subprocess.run(["cmake", "-S", str(work), "-B", str(work / "out"),
                    f"-DCMAKE_PREFIX_PATH={prefix}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(work / "out")], check=True, capture_output=True)
    got = subprocess.run([str(work / "out" / "sectors"), demo], check=True, capture_output=True)
    assert got.stdout.decode() == shown
    # The pkg-config line as shown, run where the example stands: the prefix is ../prefix.
    line = block(blocks, "sh", 1).strip()
    assert line.startswith("g++ ")
    subprocess.run(line, shell=True, cwd=work, check=True, capture_output=True)
    got = subprocess.run([str(work / "sectors"), demo], check=True, capture_output=True)
    assert got.stdout.decode() == shown


def test_the_python_example_prints_what_it_shows(release_tree):
    blocks = section("Use it from Python")
    commands = block(blocks, "sh").splitlines()
    fs_line = next(c for c in commands if c.startswith("build/release/fscmd/d88fs "))
    subprocess.run(fs_line, shell=True, cwd=release_tree, check=True)
    (release_tree / "example.py").write_text(block(blocks, "python"))
    got = subprocess.run([os.environ.get("D88_PYTHON", "python3"), "example.py"],
                         cwd=release_tree, check=True, capture_output=True)
    assert got.stdout.decode() == block(blocks, "")
