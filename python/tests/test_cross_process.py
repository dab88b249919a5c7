import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import tolvane

COUNT = 20000


def test_python_consumer_gets_every_block_of_a_cpp_producer(stream, helpers):
    producer = helpers("producer", "producer.cpp", "TOLVANE_TEST_PRODUCER", "c++")
    with tolvane.Reader(stream) as r:
        proc = subprocess.Popen([producer, stream, str(COUNT), str(r.slot), "2000"])
        try:
            seqs = []
            for rec in r.iter_arrays(timeout=120):
                i = int(rec["UserData"][0])
                seqs.append(i)
                assert rec["NItems"] == i % 341
                assert np.array_equal(rec["Buf"], np.arange(340, dtype=np.int64) + i * 1000)
                if len(seqs) == COUNT:
                    break
            assert proc.wait(timeout=120) == 0
        finally:
            proc.kill()
            proc.wait()
        assert seqs == list(range(COUNT))
        assert r.params["BinWidthUs"] == 500
        assert r.lost == 0 and r.pending == 0


def test_python_consumer_of_the_command_line_generator(stream):
    tool = os.environ.get("TOLVANE_TOOL")
    if not tool or not os.path.exists(tool):
        pytest.skip("TOLVANE_TOOL is not set to the built command-line tool")
    count = 4000  # fewer than a ring's worth: nothing can be lost, however slow the reader
    with tolvane.Reader(stream) as r:
        subprocess.run([tool, "generate", stream, "-n", str(count), "-r", "0", "--wave", "ramp",
                        "--freq", "2000", "-q"], check=True, timeout=120)
        got = r.read_batch(2 * count)
        seq = got["UserData"][:, 0].astype(np.int64)
        assert list(seq) == list(range(count))
        ramp = (seq[:, None] * np.arange(1, 341)) % 65536
        assert np.array_equal(got["Buf"], ramp)
        assert r.params["BinWidthUs"] == 500 and r.lost == 0


# The example runs until its writer ends the stream: every block counted,
# the means exact; a writer that never closed gives status 3 and one line.
@pytest.mark.parametrize("close", [True, False])
def test_channel_stats_example_ends_with_the_stream(stream, close):
    example = Path(__file__).resolve().parents[1] / "examples" / "channel_stats.py"
    ex = subprocess.Popen([sys.executable, str(example), stream, "--channels", "2", "--interval", "3600"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert ex.stdout.readline().startswith("stream %s: slot 0" % stream)  # its slot is claimed
        writer = ("import os, sys, numpy, tolvane\n"
                  "w = tolvane.Writer(sys.argv[1])\n"
                  "b = numpy.zeros((), tolvane.TDataArray)\n"
                  "for i in range(3000):\n"
                  "    b['Buf'][:2] = (i, 2 * i)\n"
                  "    w.write(b)\n"
                  "w.close() if sys.argv[2] == '1' else os._exit(0)\n")
        w = subprocess.Popen([sys.executable, "-c", writer, stream, str(int(close))],
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        assert w.wait(timeout=120) == 0
        out, err = ex.communicate(timeout=120)
    finally:
        if ex.poll() is None:
            ex.kill()
            ex.wait()
    assert "3000 blocks read, 0 lost\n" in out, out + err
    means = [float(line.split()[-4]) for line in out.splitlines() if line.split()[:1] in (["0"], ["1"])]
    assert means == [1499.5, 2999.0], out
    if close:
        assert ex.returncode == 0 and err == "" and out.endswith("the writer closed the stream\n"), out + err
    else:
        assert ex.returncode == 3
        assert err == "channel_stats: the writer (pid %d) ended without closing the stream\n" % w.pid
