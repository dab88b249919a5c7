import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
# Tests run against the checkout's package unless told otherwise (an installed copy).
if os.environ.get("TOLVANE_TEST_INSTALLED") != "1":
    sys.path.insert(0, str(HERE.parent))

import tolvane  # noqa: E402


@pytest.fixture
def tmpdir_clean():
    """A fresh folder per test, removed afterwards with its streams and their shared memory."""
    d = Path(tempfile.mkdtemp(prefix="tolvane-py-"))
    try:
        yield d
    finally:
        for f in d.rglob("*.#"):
            tolvane.remove_stream(str(f)[:-2])
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def stream(tmpdir_clean):
    """A stream name whose file ("<name>.#") lives in the test's own folder."""
    return str(tmpdir_clean / "s")


@pytest.fixture(scope="session")
def lib_path():
    return tolvane.load_library()._name


@pytest.fixture(scope="session")
def helpers(lib_path):
    """Paths of the C/C++ helper programs: from the build (environment) or compiled here."""
    out = tempfile.mkdtemp(prefix="tolvane-py-helpers-")
    built = {}

    def get(name, src, env_var, compiler):
        if os.environ.get(env_var):
            return os.environ[env_var]
        if name not in built:
            cc = shutil.which(compiler)
            if cc is None:
                pytest.skip("%s is not set and no %s compiler is available to build %s"
                            % (env_var, compiler, src))
            exe = os.path.join(out, name)
            subprocess.run([cc, "-O1", "-I", str(REPO / "include"), str(HERE / src), "-o", exe,
                            lib_path, "-Wl,-rpath," + os.path.dirname(lib_path)], check=True)
            built[name] = exe
        return built[name]

    yield get
    shutil.rmtree(out, ignore_errors=True)
