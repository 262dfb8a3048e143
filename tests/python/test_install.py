"""cmake --install places the module and its stubs where the interpreter it was built for looks
under the prefix."""
import os
import subprocess
import sysconfig

from conftest import tool


def test_cmake_install_places_the_module_and_its_stubs_in_site_packages(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", tool("D88_BUILD_DIR"), "--prefix", str(prefix)],
                   check=True, capture_output=True)
    modules = [os.path.join(d, f) for d, _, files in os.walk(prefix) for f in files
               if f.startswith("d88.cpython") or f == "d88.pyi"]
    assert len(modules) == 2, modules
    site = os.path.dirname(modules[0])
    assert os.path.dirname(modules[1]) == site
    # Under the prefix as the interpreter's own scheme places it (Debian's dist-packages).
    assert os.path.relpath(site, prefix).startswith("lib/python3")
    assert os.path.basename(site) == os.path.basename(sysconfig.get_path("platlib"))
    done = subprocess.run([os.environ.get("D88_PYTHON", "python3"), "-c",
                           "import d88; print(d88.__file__)"],
                          env={**os.environ, "PYTHONPATH": site}, check=True,
                          capture_output=True)
    assert done.stdout.decode().startswith(site)
