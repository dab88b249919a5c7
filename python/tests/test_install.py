import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tolvane

SRC = Path(__file__).resolve().parents[1]


def test_pip_installs_the_package_offline(tmpdir_clean, lib_path, stream):
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode:
        pytest.skip("pip is not available for %s (install python3-pip)" % sys.executable)
    # Build from a copy: the build leaves egg-info and build/ folders behind.
    src = tmpdir_clean / "src"
    shutil.copytree(SRC, src, ignore=shutil.ignore_patterns("__pycache__", "*.so*", "build",
                                                             "*.egg-info", "tests", "bench"))
    shutil.copy(lib_path, src / "tolvane" / "libtolvane.so")
    target = tmpdir_clean / "site"
    res = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                          "--no-deps", "--target", str(target), str(src)],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stdout + res.stderr
    # The installed copy finds the library shipped inside it, with no variable set.
    code = ("import tolvane, sys; w = tolvane.Writer(sys.argv[1]); w.write(b'abcd');"
            "print(tolvane.__file__); print(tolvane.load_library()._name)")
    env = {k: v for k, v in os.environ.items() if k != "TOLVANE_LIBRARY"}
    env["PYTHONPATH"] = str(target)
    with tolvane.Reader(stream) as r:
        res = subprocess.run([sys.executable, "-c", code, stream], env=env, capture_output=True,
                             text=True, cwd=tmpdir_clean)
        assert res.returncode == 0, res.stderr
        where, lib = res.stdout.split()
        assert Path(where).parent == target / "tolvane"
        assert Path(lib) == target / "tolvane" / "libtolvane.so"
        assert r.read() == b"abcd"
