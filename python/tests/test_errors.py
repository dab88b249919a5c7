import gc
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tolvane
from tolvane import _lib

PKG = Path(tolvane.__file__).resolve().parent


def run_python(code, env_extra, pythonpath):
    env = {k: v for k, v in os.environ.items() if k != _lib.ENV_VAR}
    env.update(env_extra)
    env["PYTHONPATH"] = str(pythonpath)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


def test_library_lookup_order(tmpdir_clean, lib_path):
    pkg = tmpdir_clean / "tolvane"
    shutil.copytree(PKG, pkg, ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
    show = "import tolvane; print(tolvane.load_library()._name)"

    # Nothing anywhere (an empty library path): the error names every place tried.
    res = run_python(show, {"LD_LIBRARY_PATH": str(tmpdir_clean)}, tmpdir_clean)
    if res.returncode == 0:
        pytest.skip("a libtolvane is installed on the system search path: %s" % res.stdout)
    assert "LibraryNotFoundError" in res.stderr
    assert str(pkg / "libtolvane.so") in res.stderr and "system search path" in res.stderr
    # The package folder, then the variable ahead of it.
    shutil.copy(lib_path, pkg / "libtolvane.so")
    res = run_python(show, {}, tmpdir_clean)
    assert res.stdout.strip() == str(pkg / "libtolvane.so"), res.stderr
    res = run_python(show, {_lib.ENV_VAR: lib_path}, tmpdir_clean)
    assert res.stdout.strip() == lib_path, res.stderr
    # A wrong explicit choice is an error, not a silent fallback.
    res = run_python(show, {_lib.ENV_VAR: str(tmpdir_clean / "nope.so")}, tmpdir_clean)
    assert res.returncode != 0 and str(tmpdir_clean / "nope.so") in res.stderr


def test_a_library_that_is_not_tolvane_is_refused():
    import ctypes.util
    libm = ctypes.util.find_library("m")
    with pytest.raises(tolvane.LibraryNotFoundError, match="lacks kx_OpenRead"):
        _lib.open_library(libm)


def test_failed_opens_carry_the_library_message(tmpdir_clean):
    name = str(tmpdir_clean / "missing-dir" / "s")
    for open_ in (tolvane.Reader, tolvane.Writer):
        with pytest.raises(tolvane.OpenError) as e:
            open_(name)
        message = str(e.value)
        assert repr(name) in message and message.split(": ", 1)[1].strip()
    with pytest.raises(tolvane.OpenError):
        tolvane.release_slot(name, 0)


@pytest.mark.parametrize("kwargs, data, error", [
    ({}, bytes(1497), tolvane.RecordTooLargeError),
    ({"item_size": 8}, bytes(12), tolvane.RecordTooLargeError),
    ({}, b"", ValueError),
])
def test_rejected_records(stream, kwargs, data, error):
    with tolvane.Writer(stream, **kwargs) as w:
        head = w.head_pos
        with pytest.raises(error):
            w.write(data)
        assert w.head_pos == head


@pytest.mark.parametrize("kwargs", [{"freq": 0}, {"freq": -5}, {"item_size": -1}])
def test_bad_writer_arguments(stream, kwargs):
    with pytest.raises(ValueError):
        tolvane.Writer(stream, **kwargs)
    assert not os.path.exists(stream + ".#")


def tail_map(stream):
    with open(stream + ".#", "rb") as f:
        f.seek(tolvane.formats.HDR_TAIL_MAP)
        return f.read(1)[0]


def test_ninth_reader_raises_and_slots_come_back(stream):
    readers = [tolvane.Reader(stream) for _ in range(8)]
    assert [r.slot for r in readers] == list(range(8)) and tail_map(stream) == 0xFF
    with pytest.raises(tolvane.NoReaderSlotError, match="all 8 are claimed"):
        tolvane.Reader(stream)
    assert tail_map(stream) == 0xFF
    readers[2].close()
    assert readers[2].closed
    with pytest.raises(ValueError, match="closed"):
        readers[2].read()
    with tolvane.Reader(stream) as again:
        assert again.slot == 2
    assert tail_map(stream) == 0xFB
    for r in readers:
        r.close()
    assert tail_map(stream) == 0


@pytest.mark.parametrize("view", [lambda r: r.params, lambda r: r.user_area,
                                  lambda r: r.borrow(), lambda r: r.borrow_array()])
def test_dropping_a_reader_closes_it_once_no_view_is_left(stream, view):
    with tolvane.Writer(stream) as w:
        w.write(bytes(1492))
        r = tolvane.Reader(stream)
        w.write(bytes(1492))
        v = view(r)
        del r
        # A view of the mapping keeps the reader's handle, and so its slot.
        assert tail_map(stream) == 0b1 and v is not None
        # No reference cycle: the slot is released at once, without a collection.
        gc.disable()
        try:
            del v
            assert tail_map(stream) == 0
        finally:
            gc.enable()


def test_release_slot_of_a_dead_reader_process(stream):
    code = "import os, tolvane; r = tolvane.Reader(%r); os._exit(0)" % stream
    subprocess.run([sys.executable, "-c", code], check=True,
                   env=dict(os.environ, PYTHONPATH=str(PKG.parent)))
    assert tail_map(stream) == 0b1
    assert tolvane.release_slot(stream, 0) is True
    assert tolvane.release_slot(stream, 0) is False
    assert tail_map(stream) == 0
    with pytest.raises(ValueError):
        tolvane.release_slot(stream, 8)


def test_remove_stream_takes_its_shared_objects_along(stream):
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm to look into")
    tag = os.path.basename(os.path.dirname(stream))

    def objects(ino):
        return [n for n in os.listdir("/dev/shm")
                if (n.startswith("tolvane.ev") and tag in n) or
                (n.startswith("tolvane.cmp") and n.endswith("%%2E%016x" % ino))]

    with tolvane.Writer(stream) as w, tolvane.Reader(stream):
        w.write(b"abcd")
        ino = os.stat(stream + ".#").st_ino
        assert objects(ino)
        assert tolvane.remove_stream(stream) is True
    assert not os.path.exists(stream + ".#") and objects(ino) == []
    assert tolvane.remove_stream(stream) is False


def test_writer_geometry_requests(stream):
    with pytest.raises(tolvane.OpenError, match="multiple of 4096"):
        tolvane.Writer(stream, nodes=5000)
    assert not os.path.exists(stream + ".#")
    with tolvane.Writer(stream, nodes=8192) as w:
        # An existing stream keeps its geometry: fewer nodes asked is no harm,
        # a larger item size would have every record refused.
        with tolvane.Writer(stream, nodes=4096) as again:
            assert again.nodes == 8192 and again.item_size == 1496
        with pytest.raises(tolvane.OpenError, match="exists with item size 1496"):
            tolvane.Writer(stream, item_size=2000)
        assert w.write(b"1234") >= 2


def test_writer_state_follows_opens_and_closes(stream):
    with tolvane.Reader(stream) as r:
        assert r.writer == ("unknown", 0, 0)
        with tolvane.Writer(stream) as w:
            assert r.writer == ("writing", os.getpid(), 1) == w.writer
        assert r.writer == ("closed", os.getpid(), 1)
