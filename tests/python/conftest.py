"""The module's tests as CTest runs them: the built module on PYTHONPATH, the built commands and
the builder's disk writer named by the environment (tests/CMakeLists.txt sets them)."""
import json
import os
import subprocess

import pytest


def tool(name):
    path = os.environ.get(name)
    if not path:
        pytest.skip(f"{name} is not set: run the tests through ctest")
    return path


@pytest.fixture(scope="session")
def disks(tmp_path_factory):
    """The builder's disks, written once: fat12, n88, odd, two and 2hd (tests/python/mkdisks.cpp)."""
    where = tmp_path_factory.mktemp("disks")
    subprocess.run([tool("D88_MKDISKS"), str(where)], check=True)
    return where


@pytest.fixture(scope="session")
def realdisks():
    """The real disks beside the checkout, where there are any."""
    folder = os.environ.get("REALDISKS_DIR", "")
    if not folder or not os.path.isdir(folder):
        return []
    return sorted(
        os.path.join(folder, f)
        for f in os.listdir(folder)
        if f.lower().endswith((".d88", ".d77"))
    )


def run(name, *args, ok=(0, 3)):
    """A built command's standard output and error, as bytes, with its status checked."""
    done = subprocess.run([tool(name), *args], capture_output=True)
    assert done.returncode in ok, (args, done.returncode, done.stderr)
    return done


def info_json(path):
    return json.loads(run("D88INFO", "--json", str(path)).stdout)
