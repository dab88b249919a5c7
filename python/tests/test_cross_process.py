import subprocess

import numpy as np

import tolvane

COUNT = 20000


def test_python_consumer_gets_every_block_of_a_cpp_producer(stream, helpers):
    producer = helpers("producer", "producer.cpp", "TOLVANE_TEST_PRODUCER", "c++")
    with tolvane.Reader(stream) as r:
        proc = subprocess.Popen([producer, stream, str(COUNT), str(r.slot), "2000"])
        try:
            seqs = []
            for rec in r.iter_arrays(timeout=10):
                i = int(rec["UserData"][0])
                seqs.append(i)
                assert rec["NItems"] == i % 341
                assert np.array_equal(rec["Buf"], np.arange(340, dtype=np.int64) + i * 1000)
                if len(seqs) == COUNT:
                    break
            assert proc.wait(timeout=10) == 0
        finally:
            proc.kill()
            proc.wait()
        assert seqs == list(range(COUNT))
        assert r.params["BinWidthUs"] == 500
        assert r.lost == 0 and r.pending == 0
