"""`tolvane record` and `tolvane replay` as a user runs them: real processes,
real streams, real HDF5 files read back with h5py. Every wait counts state
(status lines, claimed slots, dataset sizes); deadlines only catch hangs."""

import glob
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import tolvane.recording as recording  # noqa: E402

TOOL = os.environ.get("TOLVANE_TOOL")
HANG = 120.0  # seconds: only a real hang takes this long

pytestmark = pytest.mark.skipif(not TOOL, reason="TOLVANE_TOOL not set")


def run(*args, **kw):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=HANG, **kw)


def start(*args, **kw):
    return subprocess.Popen([TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def wait_until(what, cond):
    deadline = time.monotonic() + HANG
    while not cond():
        assert time.monotonic() < deadline, f"hang: {what}"
        time.sleep(0.01)


def claimed(stream):
    out = run("info", stream, "--json")
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)["claimed_slots"]


class StatusReader:
    """Follows a recorder's --status lines."""

    def __init__(self, proc):
        self.proc = proc
        self.last = {}

    def until(self, what, cond):
        deadline = time.monotonic() + HANG
        while True:
            line = self.proc.stdout.readline()
            assert line, f"recorder ended before {what}: {self.proc.stderr.read()}"
            word, *fields = line.split()
            self.last = {"word": word, **dict(f.split("=", 1) for f in fields)}
            if cond(self.last):
                return self.last
            assert time.monotonic() < deadline, f"hang: {what}, last status {self.last}"


def start_recorder(stream, out, *extra):
    p = start("record", stream, "--out", out, "--status", "-q", *extra)
    st = StatusReader(p)
    st.until("the slot claim", lambda s: s["word"] == "started")
    return p, st


def files_of(out):
    stem = out[:-3]
    return [out] + sorted(glob.glob(stem + ".[0-9][0-9][0-9][0-9].h5"))


def framed(path_list):
    """The records of recording files in `cat --raw` form, and their seqs."""
    blob, seqs = bytearray(), []
    for f in path_list:
        with recording.open(f) as r:
            for i in range(len(r)):
                rec = r.record(i)
                blob += len(rec).to_bytes(4, "little") + rec
            seqs.extend(r.seq.tolist())
    return bytes(blob), seqs


@pytest.fixture
def tmp(tmp_path):
    yield str(tmp_path)
    # The streams' shared-memory companions outlive their files otherwise.
    if os.environ.get("TOLVANE_LIBRARY"):
        import tolvane
        for f in glob.glob(str(tmp_path / "*.#")):
            tolvane.remove_stream(f[:-2])


# Each codec's filter pipeline, as h5py reports it for records/data: what
# any HDF5 reader needs (Blosc: the plugin, found by h5py by itself).
PIPELINES = {"none": set(), "deflate": {"shuffle", "gzip"}, "lz4": {"32001"}}


# Compressed files hold the same records in fewer bytes. The cases with
# 8 MB files put several whole chunks of every dataset into each file, so
# that chunks compressed on three threads finish out of order and must
# still be written in order, up to each rotation. A bare --compress is lz4.
# With --checksum every chunk carries a sum that HDF5 checks on each read:
# whole chunks summed by the recorder, the rest by HDF5's own filter.
@pytest.mark.parametrize("compress, codec, rotate_mb, n, extra", [
    (["--compress", "0"], "none", "1", 3000, []),
    (["--compress", "0"], "none", "1", 3000, ["--checksum"]),
    (["--compress", "1"], "deflate", "0.2", 3000, []),
    (["--compress", "1"], "deflate", "8", 12000, ["--compress-threads", "3"]),
    (["--compress"], "lz4", "0.5", 3000, []),
    (["--compress", "lz4"], "lz4", "8", 12000, ["--compress-threads", "3", "--checksum"]),
])
def test_record_replay_cat_byte_for_byte_across_rotation(tmp, compress, codec, rotate_mb, n, extra):
    a, b, out = f"{tmp}/src", f"{tmp}/dst", f"{tmp}/run.h5"
    assert run("generate", a, "-n", "1", "-q").returncode == 0
    # Into a file, not a pipe: a cat blocked on a full pipe would be lapped.
    with open(f"{tmp}/source.raw", "wb") as sink:
        cat_a = subprocess.Popen([TOOL, "cat", a, "--raw", "--follow", "-n", str(n)], stdout=sink)
    wait_until("cat on the source", lambda: claimed(a) == 1)
    rec, st = start_recorder(a, out, "--rotate-mb", rotate_mb, *compress, *extra)
    gen = run("generate", a, "-n", str(n), "-r", "5000", "-q")
    assert gen.returncode == 0, gen.stderr
    st.until("every record stored", lambda s: int(s["records"]) >= n)
    rec.send_signal(signal.SIGINT)
    done = st.until("the final status", lambda s: s["word"] == "done")
    assert rec.wait(timeout=HANG) == 0, rec.stderr.read()
    assert cat_a.wait(timeout=HANG) == 0
    with open(f"{tmp}/source.raw", "rb") as f:
        source = f.read()
    assert int(done["records"]) == n and int(done["lost"]) == 0

    files = files_of(out)
    assert len(files) >= 3, [os.path.getsize(f) for f in files]
    if "--compress-threads" in extra:
        with h5py.File(files[0], "r") as f:
            assert len(f["records/seq"]) >= 3 * 512, "too few whole chunks in a file to test their order"
    with h5py.File(files[-1], "r") as f:
        assert f.attrs["codec"] == codec.encode()
        summed = "--checksum" in extra
        assert f.attrs["checksum"] == (b"fletcher32" if summed else b"none")
        for name in ("records/data", "records/seq", "blocks/samples"):
            want = PIPELINES[codec] | ({"fletcher32"} if summed else set())
            assert set(f[name]._filters) == want, (name, f[name]._filters)
    blob, seqs = framed(files)
    with recording.open(files[0]) as r:
        claim = int(r.meta["claim_seq"])
    # Numbers are the writer's own: block k of this run is the record the
    # writer numbered claim + k, and none is missing.
    assert seqs == list(range(claim, claim + n))
    for f in files:
        with recording.open(f) as r:
            assert r.meta["item_size"] == 1496 and r.meta["stream"] == a
            assert r.params["UsedChanNumber"] == 340
            hdr = r.block_headers
            assert r.valid.all()
            assert ((hdr[:, 6].astype(np.int64) + claim) == r.seq).all()  # UserData[0] is the block counter
            assert (r.samples() == r.raw()[:, 128:128 + 4 * 340].copy().view("<i4")).all()
            assert r.summary["received"] + r.summary["lapped"] == r.summary["next_seq"] - int(r.meta["claim_seq"])
    assert blob == source

    assert run("write", b, "--item-size", "1496").returncode == 0  # creates the stream, writes nothing
    with open(f"{tmp}/replayed.raw", "wb") as sink:
        cat_b = subprocess.Popen([TOOL, "cat", b, "--raw", "--follow", "-n", str(n)], stdout=sink)
    wait_until("cat on the destination", lambda: claimed(b) == 1)
    rp = run("replay", *files, b, "--speed", "4", "-q")
    assert rp.returncode == 0, rp.stderr
    assert cat_b.wait(timeout=HANG) == 0
    with open(f"{tmp}/replayed.raw", "rb") as f:
        assert f.read() == blob


@pytest.mark.parametrize("compress", ["0", "1", "lz4"])
def test_kill9_keeps_every_flushed_record_and_the_metadata(tmp, compress):
    a, out = f"{tmp}/src", f"{tmp}/crash.h5"
    assert run("generate", a, "-n", "1", "--freq", "2000", "-q").returncode == 0
    rec, st = start_recorder(a, out, "--flush-s", "0.2", "--compress", compress)
    gen = start("generate", a, "-r", "2000", "-s", "600", "-q")
    try:
        last = st.until("1000 records flushed", lambda s: int(s["flushed"]) >= 1000)
        rec.send_signal(signal.SIGKILL)
        rec.wait(timeout=HANG)
    finally:
        gen.send_signal(signal.SIGTERM)
        gen.wait(timeout=HANG)
    flushed = int(last["flushed"])
    with h5py.File(out, "r", libver="latest", swmr=True) as f:
        assert f.attrs["format"] == b"tolvane-recording"
        assert len(f["records/seq"]) >= flushed
    with recording.open(out) as r:
        assert len(r) >= flushed
        seq = r.seq
        claim = int(r.meta["claim_seq"])
        assert (np.diff(seq) == 1).all() and seq[0] == claim
        assert r.meta["item_size"] == 1496 and r.params["BinWidthUs"] == 500
        assert len(r.anchors) >= 1
        assert ((r.block_headers[:, 6].astype(np.int64) + claim) == seq).all()
    # The replayer takes a file its recorder never closed.
    rp = run("replay", out, f"{tmp}/again", "--rate", "0", "-q")
    assert rp.returncode == 0, rp.stderr


def test_swmr_reader_sees_the_file_grow(tmp):
    a, out = f"{tmp}/src", f"{tmp}/live.h5"
    assert run("generate", a, "-n", "1", "-q").returncode == 0
    rec, st = start_recorder(a, out, "--flush-s", "0.1")
    gen = start("generate", a, "-r", "1000", "-s", "600", "-q")
    try:
        with recording.open(out, swmr=True) as r:
            sizes = []

            def grown():
                r.refresh()
                if not sizes or len(r) > sizes[-1]:
                    sizes.append(len(r))
                return len(sizes) >= 4

            wait_until("three growths seen by the reader", grown)
            assert sizes == sorted(sizes) and sizes[-1] > sizes[0]
            assert (np.diff(r.seq) == 1).all()
    finally:
        gen.send_signal(signal.SIGTERM)
        gen.wait(timeout=HANG)
        rec.send_signal(signal.SIGTERM)
        st.until("the final status", lambda s: s["word"] == "done")
        assert rec.wait(timeout=HANG) == 0


def namespaces_work():
    return shutil.which("unshare") and subprocess.run(
        ["unshare", "-m", "sh", "-c", "mount --make-rprivate / && mount -t tmpfs -o size=1m t /mnt"],
        capture_output=True).returncode == 0


@pytest.mark.skipif(not namespaces_work(), reason="no private mount namespace here")
def test_full_disk_one_line_nonzero_and_file_readable(tmp):
    a, mnt = f"{tmp}/src", f"{tmp}/small"
    os.mkdir(mnt)
    assert run("generate", a, "-n", "1", "-q").returncode == 0
    # The small disk exists only inside the namespace: check the file there.
    check = ("import sys; sys.path.insert(0, sys.argv[2]); import tolvane.recording as R; "
             "r = R.open(sys.argv[1]); s = r.seq; "
             "print('readable', len(r), 'in order' if all(s[1:] == s[:-1] + 1) else 'bad seq', r.meta['stream'])")
    script = (f'mount --make-rprivate / && mount -t tmpfs -o size=3m tolvane-test {mnt} || exit 99; '
              f'"$0" record {a} --out {mnt}/full.h5 -q --status --flush-s 0.2; rc=$?; '
              f'{sys.executable} -c "{check}" {mnt}/full.h5 "$1" >&2; exit $rc')
    pkg = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")
    supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
    env = {**os.environ, "LSAN_OPTIONS": f"suppressions={supp}:print_suppressions=0"}  # for a sanitizer-built tool
    p = subprocess.Popen(["unshare", "-m", "sh", "-c", script, TOOL, pkg], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env)
    gen = None
    try:
        st = StatusReader(p)
        st.until("the slot claim", lambda s: s["word"] == "started")
        # A first flush that fits (200 blocks, about 0.6 MB), then a flood that does not.
        assert run("generate", a, "-n", "200", "-q").returncode == 0
        st.until("200 records flushed", lambda s: int(s["flushed"]) >= 200)
        gen = start("generate", a, "-r", "20000", "-s", "600", "-q")
        _, err = p.communicate(timeout=HANG)
    finally:
        if gen:
            gen.send_signal(signal.SIGTERM)
            gen.wait(timeout=HANG)
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode not in (0, 99), err
    lines = err.strip().split("\n")
    assert len(lines) == 2, err  # the recorder's one line, then the checker's
    assert lines[0].startswith("tolvane: ") and "No space left on device" in lines[0], lines[0]
    # Rows the last flush did not cover are not shown as records.
    m = re.match(r"readable (\d+) in order (.*)", lines[1])
    assert m and int(m.group(1)) >= 200 and m.group(2) == a, lines[1]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_bad_input_one_line_nonzero_nothing_damaged(tmp):
    a, out = f"{tmp}/src", f"{tmp}/good.h5"
    assert run("generate", a, "-n", "1", "-q").returncode == 0
    rec, st = start_recorder(a, out)
    assert run("generate", a, "-n", "10", "-q").returncode == 0
    st.until("10 records", lambda s: int(s["records"]) >= 10)
    rec.send_signal(signal.SIGINT)
    assert rec.wait(timeout=HANG) == 0
    text = f"{tmp}/notes.h5"
    with open(text, "w") as f:
        f.write("not a recording\n")
    other = f"{tmp}/other.h5"
    with h5py.File(other, "w") as f:
        f["x"] = np.arange(3)
    small = f"{tmp}/small"
    assert run("write", small, "--item-size", "800").returncode == 0
    notdir = f"{tmp}/plainfile"
    open(notdir, "w").close()

    cases = [
        (["replay", text, f"{tmp}/x"], "not a recording", [text]),
        (["replay", other, f"{tmp}/x"], "not a recording", [other]),
        (["replay", f"{tmp}/missing.h5", f"{tmp}/x"], "No such file", []),
        (["replay", out, small], "item size 800", [out, small + ".#"]),
        (["record", a, "--out", f"{notdir}/r.h5"], "cannot create", [a + ".#"]),
        (["record", a, "--out", f"{tmp}/no/such/dir/r.h5"], "cannot create", []),
        (["record", a, "--out", out], "already exists", [out]),
        (["record", a, "--out", f"{tmp}/z.h5", "--compress", "zip"], "expected lz4, deflate or a deflate level", []),
        (["record", f"{tmp}/nostream", "--out", f"{tmp}/n.h5"], "no such stream", []),
    ]
    for args, message, kept in cases:
        before = {k: digest(k) for k in kept}
        p = run(*args, "-q")
        lines = p.stderr.strip().split("\n")
        assert p.returncode != 0, args
        assert len(lines) == 1 and lines[0].startswith("tolvane: ") and message in lines[0], (args, p.stderr)
        assert {k: digest(k) for k in kept} == before, args
    assert not os.path.exists(f"{tmp}/x.#"), "a refused replay must not create its stream"
    assert not os.path.exists(f"{tmp}/nostream.#")
    assert not os.path.exists(f"{tmp}/n.h5") and not os.path.exists(f"{tmp}/z.h5")
    assert claimed(a) == 0, "a refused recorder leaves no slot claimed"


def damaged_copy(src, dst, dataset):
    """src with the first bytes of the dataset's first chunk overwritten."""
    shutil.copy(src, dst)
    with h5py.File(src, "r") as f:
        info = f[dataset].id.get_chunk_info(0)
    with open(dst, "r+b") as f:
        f.seek(info.byte_offset)
        f.write(b"\xff" * 16)


def refiltered_copy(src, dst, dataset, **filters):
    """src with one dataset stored again through other filters."""
    group, name = dataset.split("/")
    with h5py.File(src, "r") as f, h5py.File(dst, "w") as g:
        g.attrs.update(f.attrs)
        for k in f:
            if k != group:
                f.copy(k, g)
        for k in f[group]:
            if k != name:
                f.copy(f"{group}/{k}", g.require_group(group))
        d = f[dataset]
        g[group].create_dataset(name, data=d[:], chunks=d.chunks, maxshape=d.maxshape, **filters)


# What the Python reader says of a file, in a process of its own (HDF5 reads
# HDF5_PLUGIN_PATH once): "ok N" or its one-line error.
READ_ALL = ("import sys; sys.path.insert(0, sys.argv[2]); import tolvane.recording as R\n"
            "try:\n r = R.open(sys.argv[1]); n = len(r.raw()); r.samples(); r.seq; print('ok', n)\n"
            "except R.UnreadableRecordingError as e:\n print(e); sys.exit(3)")


def test_damaged_chunk_or_missing_filter_one_line_each(tmp):
    a = f"{tmp}/src"
    assert run("generate", a, "-n", "1", "-q").returncode == 0
    made = {}
    for codec in ("1", "lz4"):  # 1,200 records: chunk 0 of records/data is whole, written directly
        made[codec] = f"{tmp}/c{codec}.h5"
        rec, _ = start_recorder(a, made[codec], "--compress", codec, "-n", "1200")
        assert run("generate", a, "-n", "1200", "-r", "5000", "-q").returncode == 0
        assert rec.wait(timeout=HANG) == 0, rec.stderr.read()
    damaged_copy(made["1"], f"{tmp}/bad-deflate.h5", "records/data")
    damaged_copy(made["lz4"], f"{tmp}/bad-lz4.h5", "records/data")
    # LZF: h5py carries it within itself, HDF5 alone has no such filter.
    refiltered_copy(made["1"], f"{tmp}/other-filter.h5", "records/data", compression="lzf")
    no_plugins = f"{tmp}/no-plugins"
    os.mkdir(no_plugins)
    pkg = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")

    # file, plugins found?, what replay says and what the Python reader says ("" = it reads)
    cases = [
        ("bad-deflate.h5", True, "cannot read", "cannot read records/data"),
        ("bad-lz4.h5", True, "damaged chunk", "cannot read records/data"),
        ("bad-lz4.h5", False, "damaged chunk", "needs HDF5 filter 32001 (blosc)"),
        ("clz4.h5", False, "", "needs HDF5 filter 32001 (blosc)"),  # replay decodes Blosc by itself
        ("other-filter.h5", True, "needs HDF5 filter 32000 ('lzf')", ""),
    ]
    for i, (name, plugins, replay_says, reader_says) in enumerate(cases):
        path = f"{tmp}/{name}"
        env = {**os.environ} if plugins else {**os.environ, "HDF5_PLUGIN_PATH": no_plugins}
        p = run("replay", path, f"{tmp}/dst{i}", "--rate", "0", "-q", env=env)
        if replay_says:
            lines = p.stderr.strip().split("\n")
            assert p.returncode == 1 and len(lines) == 1, (name, p.stderr)
            assert lines[0].startswith(f"tolvane: '{path}': ") and replay_says in lines[0], (name, lines[0])
        else:
            assert p.returncode == 0 and p.stderr == "", (name, p.stderr)
        r = subprocess.run([sys.executable, "-c", READ_ALL, path, pkg], capture_output=True, text=True,
                           timeout=HANG, env=env)
        lines = r.stdout.strip().split("\n")
        if not reader_says:
            assert r.returncode == 0 and lines == ["ok 1200"], (name, r.stdout, r.stderr)
            continue
        assert r.returncode == 3 and r.stderr == "" and len(lines) == 1, (name, r.stdout, r.stderr)
        assert lines[0].startswith(path) and reader_says in lines[0], (name, lines[0])
    # Left out instead: the rows of the damaged chunk, counted, and the rest replayed.
    with h5py.File(made["lz4"], "r") as f:
        rows = f["records/data"].chunks[0]
    p = run("replay", f"{tmp}/bad-lz4.h5", f"{tmp}/skipped", "--rate", "0", "--skip-damaged")
    assert p.returncode == 0, p.stderr
    assert f"replay: {1200 - rows:,} records" in p.stderr and f"{rows} left out as damaged" in p.stderr, p.stderr
    # The undamaged files read in full, plugins found.
    for path in made.values():
        r = subprocess.run([sys.executable, "-c", READ_ALL, path, pkg], capture_output=True, text=True, timeout=HANG)
        assert r.returncode == 0 and r.stdout.split() == ["ok", "1200"], r.stdout + r.stderr


def flipped_copy(src, dst, dataset):
    """src with one bit flipped in the middle of the dataset's first chunk."""
    shutil.copy(src, dst)
    with h5py.File(src, "r") as f:
        info = f[dataset].id.get_chunk_info(0)
    with open(dst, "r+b") as f:
        f.seek(info.byte_offset + info.size // 2)
        b = f.read(1)[0]
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([b ^ 0x10]))


def test_checksum_turns_a_flipped_bit_into_one_line_naming_the_dataset(tmp):
    a = f"{tmp}/src"
    assert run("generate", a, "-n", "1", "-q").returncode == 0
    made = {}
    for name, extra in (("plain", []), ("summed", ["--checksum"]), ("summed-lz4", ["--checksum", "--compress"])):
        made[name] = f"{tmp}/{name}.h5"
        rec, _ = start_recorder(a, made[name], "-n", "1200", *extra)
        assert run("generate", a, "-n", "1200", "-r", "5000", "-q").returncode == 0
        assert rec.wait(timeout=HANG) == 0, rec.stderr.read()
    pkg = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")
    # (file, dataset damaged, what replay says, what the Python reader says); "" = read as if whole
    cases = [
        ("plain", "records/data", "", ""),  # the fault a checksum is for: wrong bytes, read back silently
        ("plain", "blocks/samples", "", ""),
        ("summed", "records/data", "cannot read records/data", "cannot read records/data"),
        ("summed", "blocks/samples", "", "cannot read blocks/samples"),  # replay never reads the samples
        ("summed-lz4", "records/data", "cannot read records/data", "cannot read records/data"),
        ("summed-lz4", "records/seq", "cannot read records/seq", "cannot read records/seq"),
    ]
    for i, (name, dataset, replay_says, reader_says) in enumerate(cases):
        path = f"{tmp}/bad{i}.h5"
        flipped_copy(made[name], path, dataset)
        p = run("replay", path, f"{tmp}/dst{i}", "--rate", "0", "-q")
        if replay_says:
            lines = p.stderr.strip().split("\n")
            assert p.returncode == 1 and len(lines) == 1, (name, dataset, p.stderr)
            assert lines[0].startswith(f"tolvane: '{path}': ") and replay_says in lines[0], (name, lines[0])
            assert "Fletcher32" in lines[0], lines[0]
        else:
            assert p.returncode == 0 and p.stderr == "", (name, dataset, p.stderr)
        r = subprocess.run([sys.executable, "-c", READ_ALL, path, pkg], capture_output=True, text=True, timeout=HANG)
        lines = r.stdout.strip().split("\n")
        if not reader_says:
            assert r.returncode == 0 and lines == ["ok 1200"], (name, dataset, r.stdout, r.stderr)
            continue
        assert r.returncode == 3 and r.stderr == "" and len(lines) == 1, (name, dataset, r.stdout, r.stderr)
        assert lines[0].startswith(path) and reader_says in lines[0] and "Fletcher32" in lines[0], lines[0]
    # Undamaged, a summed file reads in full, every chunk's sum checked.
    for path in made.values():
        r = subprocess.run([sys.executable, "-c", READ_ALL, path, pkg], capture_output=True, text=True, timeout=HANG)
        assert r.returncode == 0 and r.stdout.split() == ["ok", "1200"], r.stdout + r.stderr


def test_markers_from_the_command_line_fall_on_the_next_record_stored(tmp):
    a, out = f"{tmp}/src", f"{tmp}/marked.h5"
    assert run("generate", a, "-n", "1", "-q").returncode == 0
    rec, st = start_recorder(a, out)
    claim = int(st.last["next_seq"])
    assert stat.S_ISSOCK(os.stat(out + ".ctl").st_mode)
    marks = []
    for k, text in enumerate(("stimulus on", "stimulus off, 5 mV")):
        assert run("generate", a, "-n", "300", "-q").returncode == 0
        st.until(f"block {300 * (k + 1)} read", lambda s: int(s["next_seq"]) == claim + 300 * (k + 1))
        p = run("annotate", out, *text.split(" "))
        assert p.returncode == 0 and p.stderr == "", p.stderr
        assert p.stdout == f"marker at record {claim + 300 * (k + 1)}\n"
        marks.append((claim + 300 * (k + 1), text))
    # Refused, one line each, the recording untouched: a second recorder of
    # the same recording, and a marker longer than the file keeps.
    second = run("record", a, "--out", out, "--overwrite", "-q", "-n", "5")
    assert second.returncode == 1 and second.stderr.count("\n") == 1, second.stderr
    assert "another recorder of this recording is running" in second.stderr, second.stderr
    long = run("annotate", out, "x" * 257)
    assert long.returncode == 2 and long.stderr.count("\n") == 1 and "at most 256 bytes" in long.stderr, long.stderr
    assert run("generate", a, "-n", "10", "-q").returncode == 0  # the second marker's record
    st.until("the last block", lambda s: int(s["records"]) == 610)
    rec.send_signal(signal.SIGINT)
    assert rec.wait(timeout=HANG) == 0, rec.stderr.read()
    assert not os.path.exists(out + ".ctl"), "the socket goes with its recorder"
    gone = run("annotate", out, "late")
    assert gone.returncode == 1 and "no recorder listens there (no such control socket)" in gone.stderr, gone.stderr
    with h5py.File(out, "r") as f:
        notes = f["annotations"]
        assert [(int(q), t.rstrip(b"\0").decode()) for q, t in zip(notes["seq"][:], notes["text"][:])] == marks
        seqs = set(f["records/seq"][:].tolist())
        assert all(q in seqs for q, _ in marks)

    # A socket named elsewhere, on a path longer than a socket address holds,
    # and one left by a recorder killed with -9: refused by annotate,
    # replaced by the next recorder.
    deep = os.path.join(tmp, "d" * 100)
    os.mkdir(deep)
    ctl = os.path.join(deep, "rec.sock")
    for attempt in ("killed", "replaced"):
        rec, st = start_recorder(a, f"{tmp}/named.h5", "--control", ctl, "--overwrite")
        assert not os.path.exists(f"{tmp}/named.h5.ctl")
        p = run("annotate", ctl, attempt)
        assert p.returncode == 0 and p.stdout.startswith("marker at record "), p.stderr
        if attempt == "killed":
            rec.kill()
            rec.wait(timeout=HANG)
            stale = run("annotate", ctl, "late")
            assert stale.returncode == 1 and "left from one that ended" in stale.stderr, stale.stderr
    rec.send_signal(signal.SIGINT)
    assert rec.wait(timeout=HANG) == 0, rec.stderr.read()
    with open(f"{tmp}/not-a-socket", "w") as f:
        f.write("keep")
    p = run("record", a, "--out", f"{tmp}/other.h5", "--control", f"{tmp}/not-a-socket")
    assert p.returncode == 1 and "exists and is not a control socket" in p.stderr, p.stderr
    assert open(f"{tmp}/not-a-socket").read() == "keep" and not os.path.exists(f"{tmp}/other.h5")


def stopped(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def test_lapped_recorder_states_its_gap_and_replay_keeps_it_in_time(tmp):
    a, out, c = f"{tmp}/src", f"{tmp}/lapped.h5", f"{tmp}/again"
    assert run("generate", a, "-n", "1", "-q").returncode == 0
    rec, st = start_recorder(a, out)
    claim = int(st.last["next_seq"])
    assert run("generate", a, "-n", "100", "-q").returncode == 0
    st.until("the first 100", lambda s: int(s["records"]) >= 100)
    rec.send_signal(signal.SIGSTOP)  # the writer laps a recorder that cannot run
    wait_until("the recorder stopped", lambda: stopped(rec.pid))
    assert run("generate", a, "-n", "10000", "-r", "0", "-q").returncode == 0
    rec.send_signal(signal.SIGCONT)
    # Nothing is written until the recorder has taken what the ring still holds.
    st.until("the lap taken", lambda s: int(s["next_seq"]) - claim >= 10100)
    assert run("generate", a, "-n", "100", "-q").returncode == 0
    last = st.until("the last block", lambda s: int(s["next_seq"]) - claim >= 10200)
    assert int(last["records"]) + int(last["lost"]) == 10200, last
    rec.send_signal(signal.SIGINT)
    assert rec.wait(timeout=HANG) == 0
    with recording.open(out) as r:
        summ, gaps, seq = r.summary, r.gaps, r.seq
        lapped = int(gaps[gaps[:, 2] == recording.GAP_LAPPED, 1].sum())
        # Back to the oldest record intact after the lap: only what was
        # overwritten is lost, the ring's 4,095 readable nodes are kept.
        assert lapped == 10000 - 4095, lapped
        assert summ["received"] == len(seq) and summ["lapped"] == lapped
        assert summ["received"] + summ["lapped"] == summ["next_seq"] - int(r.meta["claim_seq"]) == 10200
        # Every gap row is exactly the hole in the stored numbers.
        holes = [(int(s0) + 1, int(s1 - s0 - 1)) for s0, s1 in zip(seq[:-1], seq[1:]) if s1 - s0 > 1]
        assert holes == [(int(g[0]), int(g[1])) for g in gaps if g[2] == recording.GAP_LAPPED]
        span = int(seq[-1] - seq[0])
    # At a fixed rate the lost records still take their time: the replay of
    # the stored blocks cannot end before the whole numbered span elapsed.
    rp = run("replay", out, c, "--rate", "20000")
    assert rp.returncode == 0, rp.stderr
    m = re.search(r"replay: ([\d,]+) records in ([\d.]+) s", rp.stderr)
    assert m and int(m.group(1).replace(",", "")) == len(seq)
    assert float(m.group(2)) >= span / 20000 * 0.99


def test_count_is_the_next_n_records_stored_or_lost_and_then_it_stops(tmp):
    a = f"{tmp}/src"
    assert run("generate", a, "-n", "1", "-q").returncode == 0
    gen = start("generate", a, "-r", "20000", "-s", "600", "-q")
    try:
        for n in (10, 5000):  # a batch reads up to 2,048: -n 10 once stored 1,584
            out = f"{tmp}/n{n}.h5"
            rec, st = start_recorder(a, out, "-n", str(n))
            claim = int(st.last["next_seq"])
            done = st.until("the recorder's end", lambda s: s["word"] == "done")
            assert rec.wait(timeout=HANG) == 0, rec.stderr.read()
            assert int(done["records"]) + int(done["lost"]) == n, str((claim, done))
            with recording.open(out) as r:
                seq, lapped = r.seq, int(r.summary["lapped"])
                assert len(seq) + lapped == n and int(r.summary["next_seq"]) == claim + n
                assert seq[0] >= claim and seq[-1] < claim + n and (np.diff(seq) > 0).all()
    finally:
        gen.send_signal(signal.SIGTERM)
        gen.wait(timeout=HANG)
    # Lapped on the way: it still ends at its N, with what was lost counted in it.
    out = f"{tmp}/lapped.h5"
    rec, st = start_recorder(a, out, "-n", "8000")
    claim = int(st.last["next_seq"])
    assert run("generate", a, "-n", "100", "-q").returncode == 0
    st.until("the first 100", lambda s: int(s["records"]) >= 100)
    rec.send_signal(signal.SIGSTOP)
    wait_until("the recorder stopped", lambda: stopped(rec.pid))
    assert run("generate", a, "-n", "10000", "-r", "0", "-q").returncode == 0
    rec.send_signal(signal.SIGCONT)
    done = st.until("the recorder's end", lambda s: s["word"] == "done")
    assert rec.wait(timeout=HANG) == 0
    assert int(done["records"]) + int(done["lost"]) == 8000 and int(done["next_seq"]) == claim + 8000, str((claim, done, rec.stderr.read()))
    # Records claim+100 .. claim+10099 written while it stood: the ring kept the last 4,095.
    assert int(done["lost"]) == 10100 - 4095 - 100, done
    with recording.open(out) as r:
        assert r.seq[-1] == claim + 7999 and len(r) == int(done["records"])


def info_of(stream):
    out = run("info", stream, "--json")
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


# --until-end: the recorder ends by itself once the writer closed the stream
# (status 0) or vanished without closing it (status 4 and one line), every
# record written after its claim stored or counted lost, lapped or not, in
# a ring of the default depth and in a deep one. Started while no writer
# writes, it takes the next writer's run.
@pytest.mark.parametrize("end, nodes", [("closed", 4096), ("closed", 65536), ("gone", 4096)])
def test_until_end_stops_once_every_record_is_stored_or_counted(tmp, end, nodes):
    a, out = f"{tmp}/src", f"{tmp}/{end}.h5"
    assert run("generate", a, "-n", "1", "--nodes", str(nodes), "-q").returncode == 0
    rec, st = start_recorder(a, out, "--until-end")  # the first writer has closed: the next run is recorded
    claim = int(st.last["next_seq"])
    if end == "closed":
        rec.send_signal(signal.SIGSTOP)  # lapped on the way: the loss is counted, the end still found
        wait_until("the recorder stopped", lambda: stopped(rec.pid))
        total, writer = nodes + 6004, None
        assert run("generate", a, "-n", str(total), "-r", "0", "-q").returncode == 0
        rec.send_signal(signal.SIGCONT)
    else:
        gen = start("generate", a, "-r", "2000", "-s", "600", "-q")
        try:
            st.until("records of the doomed writer", lambda s: int(s["records"]) >= 500)
        finally:
            gen.send_signal(signal.SIGKILL)
            gen.wait(timeout=HANG)
        writer = gen.pid
        total = info_of(a)["records_written"] - claim
    done = st.until("the recorder's end", lambda s: s["word"] == "done")
    status, err = rec.wait(timeout=HANG), rec.stderr.read()
    assert int(done["records"]) + int(done["lost"]) == total and int(done["next_seq"]) == claim + total, (done, total)
    if end == "closed":
        assert status == 0 and err == "", err
        assert int(done["lost"]) == 6005, done  # the ring kept its newest nodes - 1
    else:
        assert status == 4, err
        assert err == (f"tolvane record: the writer of {a}.# (pid {writer}) ended without closing the stream; "
                       "every record it wrote was stored or counted lost\n")
    with recording.open(out) as r:
        seq, lapped = r.seq, int(r.summary["lapped"])
        assert len(seq) + lapped == total and int(r.summary["next_seq"]) == claim + total
        assert len(seq) == int(done["records"]) and (np.diff(seq) > 0).all() and seq[-1] == claim + total - 1
    # Started on a stream whose writer has ended, it waits for the next run.
    again, st = start_recorder(a, f"{tmp}/again.h5", "--until-end")
    assert run("generate", a, "-n", "7", "-q").returncode == 0
    done = st.until("the next run's end", lambda s: s["word"] == "done")
    assert again.wait(timeout=HANG) == 0 and int(done["records"]) == 7, again.stderr.read()
    with recording.open(f"{tmp}/again.h5") as r:
        assert len(r) == 7


def test_replay_ranges_by_sequence_number_and_by_seconds(tmp):
    a, out = f"{tmp}/src", f"{tmp}/range.h5"
    assert run("generate", a, "-n", "1", "-q").returncode == 0
    rec, st = start_recorder(a, out)
    assert run("generate", a, "-n", "600", "-r", "2000", "-q").returncode == 0
    st.until("600 records", lambda s: int(s["records"]) >= 600)
    rec.send_signal(signal.SIGINT)
    assert rec.wait(timeout=HANG) == 0
    blob, seqs = framed([out])
    with recording.open(out) as r:
        t = r.time_s - r.time_s[0]  # seconds are the producer's acquisition time
    lo, hi = t[100], t[400]
    by_time = [i for i in range(len(t)) if lo <= t[i] <= hi]
    offsets, off = [], 0
    for _ in seqs:
        offsets.append(off)
        off += 4 + int.from_bytes(blob[off:off + 4], "little")
    offsets.append(off)
    c = seqs[0]  # row k holds sequence number c + k
    cases = [
        (["--from", str(c + 200), "--to", str(c + 299)], list(range(200, 300))),
        (["--from", f"{lo!r}s", "--to", f"{hi!r}s"], by_time),
        (["--from", str(c + 549)], list(range(549, 600))),
    ]
    for i, (args, rows) in enumerate(cases):
        dst = f"{tmp}/part{i}"
        assert run("write", dst, "--item-size", "1496").returncode == 0
        cat = subprocess.Popen([TOOL, "cat", dst, "--raw", "--follow", "-n", str(len(rows))], stdout=subprocess.PIPE)
        wait_until("cat on the destination", lambda: claimed(dst) == 1)
        rp = run("replay", out, dst, "--rate", "0", "-q", *args)
        assert rp.returncode == 0, rp.stderr
        got, _ = cat.communicate(timeout=HANG)
        assert got == blob[offsets[rows[0]]:offsets[rows[-1] + 1]], args
    for args, says in [(["--from", "ten"], "expected seconds"), (["--from", "5s", "--to", "1s"], "the range is empty"),
                       (["--from", "500", "--to", "100"], "the range is empty")]:
        bad = run("replay", out, f"{tmp}/x", *args)
        assert bad.returncode == 2 and says in bad.stderr and len(bad.stderr.strip().split("\n")) == 1, bad.stderr
    assert not os.path.exists(f"{tmp}/x.#")


def test_plot_example_draws_a_channel_into_a_png(tmp):
    a, out, png = f"{tmp}/src", f"{tmp}/plot.h5", f"{tmp}/ch.png"
    assert run("generate", a, "-n", "1", "-q").returncode == 0
    rec, st = start_recorder(a, out)
    assert run("generate", a, "-n", "300", "-r", "3000", "--wave", "sine", "-q").returncode == 0
    st.until("300 records", lambda s: int(s["records"]) >= 300)
    rec.send_signal(signal.SIGINT)
    assert rec.wait(timeout=HANG) == 0
    example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "examples",
                           "plot_recording.py")
    p = subprocess.run([sys.executable, example, out, "--channel", "2", "--out", png], capture_output=True,
                       text=True, timeout=HANG)
    assert p.returncode == 0, p.stderr
    assert p.stdout == f"{png}: x axis acquisition time: sequence number x bin width (s)\n", p.stdout
    with open(png, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    # No line across a gap: a break (NaN) goes in wherever sequence numbers jump.
    import runpy
    with_breaks = runpy.run_path(example)["with_breaks"]  # the example's own function, not its main
    t, y = with_breaks(np.array([0.0, 1.0, 5.0, 6.0, 9.0]), np.array([1, 2, 3, 4, 5]), np.array([10, 11, 15, 16, 19]))
    assert np.array_equal(np.isnan(t), [False, False, True, False, False, True, False])
    assert np.array_equal(y[~np.isnan(y)], [1, 2, 3, 4, 5])
    bad = subprocess.run([sys.executable, example, out, "--channel", "340", "--out", png], capture_output=True,
                         text=True, timeout=HANG)
    assert bad.returncode != 0 and "channels 0 to 339" in bad.stderr


def test_replay_refuses_what_it_would_misplay_and_says_which_dataset(tmp):
    a = f"{tmp}/src"
    assert run("generate", a, "-n", "1", "-q").returncode == 0
    made = {}
    for name, extra in (("blocks", []), ("raw", ["--no-decode"])):  # paced by time_s, and by recv_ns
        made[name] = f"{tmp}/{name}.h5"
        rec, _ = start_recorder(a, made[name], "-n", "300", *extra)
        assert run("generate", a, "-n", "300", "-r", "5000", "-q").returncode == 0
        assert rec.wait(timeout=HANG) == 0, rec.stderr.read()

    def edited(src, name, edit):
        dst = f"{tmp}/{name}.h5"
        shutil.copy(src, dst)
        with h5py.File(dst, "r+") as f:
            edit(f)
        return dst

    def put(f, path, row, value):
        d = f[path]
        d[row] = d[row] + value

    def scalar_length(f):
        del f["records/length"]
        f["records/length"] = np.uint32(1496)

    # file, what replay says ("" = it replays every record)
    cases = [
        (edited(made["raw"], "far-recv", lambda f: put(f, "records/recv_ns", 5, 10**15)),
         "records/recv_ns of record"),
        (edited(made["raw"], "back-recv", lambda f: put(f, "records/recv_ns", 5, -10**9)), "goes back"),
        (edited(made["blocks"], "far-time", lambda f: put(f, "blocks/time_s", 5, 1e6)), "blocks/time_s of record"),
        (edited(made["blocks"], "narrow", lambda f: f.attrs.modify("item_size", np.int64(800))),
         "records/data is 1,496 bytes wide but item_size says 800"),
        (edited(made["blocks"], "negative", lambda f: f.attrs.modify("item_size", np.int64(-5))),
         "item size -5 is not usable"),
        (edited(made["blocks"], "scalar", scalar_length), "records/length is not a 1-D dataset"),
        (edited(made["blocks"], "vlen-format", lambda f: f.attrs.__setitem__("format", "tolvane-recording")), ""),
    ]
    for i, (path, says) in enumerate(cases):
        p = run("replay", path, f"{tmp}/dst{i}", "--speed", "100", "-q")
        if not says:
            assert p.returncode == 0 and p.stderr == "", (path, p.stderr)
            continue
        lines = p.stderr.strip().split("\n")
        assert p.returncode == 1 and len(lines) == 1, (path, p.stderr)
        assert lines[0].startswith(f"tolvane: '{path}': ") and says in lines[0], (path, lines[0])
    # A fixed rate needs no recorded spacing: the far receive time replays.
    p = run("replay", cases[0][0], f"{tmp}/fixed", "--rate", "0")
    assert p.returncode == 0 and "replay: 300 records" in p.stderr, p.stderr


@pytest.mark.skipif(not shutil.which("strace"), reason="no strace here")
def test_every_file_is_named_durably_its_folder_synced_after_creation(tmp):
    a, out, log = f"{tmp}/src", f"{tmp}/rot/run.h5", f"{tmp}/calls.log"
    os.mkdir(f"{tmp}/rot")
    assert run("generate", a, "-n", "1", "-q").returncode == 0
    p = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=openat,fsync", "-o", log, TOOL, "record", a, "--out", out,
                          "--rotate-mb", "0.3", "-n", "1000", "--status", "-q"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    st = StatusReader(p)
    st.until("the slot claim", lambda s: s["word"] == "started")
    # Rotation is decided before a read's records are stored, so how reads
    # split a run decides where files end. Each step is stored whole before
    # the next is written: a step of 400 rows (past 0.3 MB) either rotates
    # within itself or leaves a full file that the next step's first read
    # rotates, whatever the split: three steps make at least three files.
    stored = 0
    for n in (400, 400, 200):
        assert run("generate", a, "-n", str(n), "-r", "5000", "-q").returncode == 0
        stored += n
        st.until(f"{stored} records stored", lambda s: int(s["records"]) >= stored)
    assert p.wait(timeout=HANG) == 0, p.stderr.read()
    files = files_of(out)
    assert len(files) >= 3, files
    # Each file's creation is followed by an fsync of a descriptor opened on its folder.
    folder_fds, synced = set(), 0
    with open(log) as f:
        for line in f:
            m = re.search(r'openat\(AT_FDCWD, "([^"]+)", [^)]*O_DIRECTORY[^)]*\) = (\d+)', line)
            if m and m.group(1) == f"{tmp}/rot":
                folder_fds.add(m.group(2))
            m = re.search(r"fsync\((\d+)\) += 0", line)
            if m and m.group(1) in folder_fds:
                synced += 1
                folder_fds.discard(m.group(1))
    assert synced == len(files), (synced, files)
