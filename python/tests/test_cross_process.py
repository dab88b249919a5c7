import os
import subprocess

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
