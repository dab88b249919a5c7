"""Round trips through one stream in one process: every way of reading a record."""
import os

import numpy as np
import pytest

import tolvane


def pattern(size, seed):
    return np.random.default_rng(seed).integers(0, 256, size, dtype=np.uint8).tobytes()


def data_array(i):
    rec = np.zeros((), tolvane.DATA_ARRAY)
    rec["NItems"] = i
    rec["UserData"][0] = i
    rec["Buf"] = np.arange(340) + 1000 * i
    return rec


@pytest.mark.parametrize("size", [4, 100, 1492, 1496])
def test_round_trip_every_read_kind(stream, size):
    with tolvane.Writer(stream) as w, tolvane.Reader(stream) as r:
        recs = [pattern(size, i) for i in range(5)]
        for rec in recs:
            w.write(rec)
        assert r.pending == 5
        assert r.peek() == recs[0] and r.pending == 5
        assert r.read() == recs[0]
        buf = bytearray(r.item_size)
        assert r.read_into(buf) == size and bytes(buf[:size]) == recs[1]
        view = r.borrow(peek=True)
        assert view.readonly and bytes(view) == recs[2] and r.pending == 3
        assert bytes(r.borrow()) == recs[2]
        got, lengths = r.read_batch(8, dtype=np.dtype((np.uint8, r.item_size)), lengths=True)
        assert list(lengths) == [size, size]
        assert [g[:size].tobytes() for g in got] == recs[3:]
        assert r.read() is None and r.borrow() is None and r.read_into(buf) == 0
        assert len(r.read_batch(8)) == 0


def test_partial_last_word_reads_as_zero(stream):
    with tolvane.Writer(stream) as w, tolvane.Reader(stream) as r:
        w.write(b"abcdef")
        w.write(b"ghijkl")
        assert r.read() == b"abcd\0\0"
        buf = bytearray(b"\xff" * r.item_size)
        assert r.read_into(buf) == 6 and bytes(buf[:6]) == b"ghij\0\0"


def test_numpy_records_and_batches(stream):
    with tolvane.Writer(stream) as w, tolvane.Reader(stream) as r:
        positions = [w.write(data_array(i)) for i in range(10)]
        assert positions == list(range(positions[0], positions[0] + 10))
        assert w.head_pos == r.head_pos == positions[-1] + 1
        assert r.tail_pos == positions[0]

        one = r.read_array()
        assert one.dtype == tolvane.DATA_ARRAY and one["UserData"][0] == 0
        assert np.array_equal(one["Buf"], np.arange(340))
        first = r.read_batch(np.int64(4))  # a count computed with numpy is a count too
        assert first.dtype == tolvane.DATA_ARRAY and list(first["NItems"]) == [1, 2, 3, 4]
        rest = r.read_batch(100)
        assert list(rest["UserData"][:, 0]) == [5, 6, 7, 8, 9]
        assert np.array_equal(rest["Buf"][-1], np.arange(340) + 9000)
        assert r.read_array() is None and r.tail_pos == r.head_pos


def test_borrowed_view_sees_the_node_in_place(stream):
    with tolvane.Writer(stream) as w, tolvane.Reader(stream) as r:
        pos = w.write(data_array(1))
        w.write(data_array(2))
        borrowed = r.borrow_array()
        copied = r.read_array()
        assert borrowed["UserData"][0] == 1 and copied["UserData"][0] == 2
        # Node k (position k + 4096 // node size) starts at file offset 4096 + k * node size.
        node = r.item_size + 4
        base = r.user_area.__array_interface__["data"][0] - tolvane.formats.USER_AREA
        k = pos - 4096 // node
        assert borrowed.__array_interface__["data"][0] == base + 4096 + k * node + 4
        with pytest.raises(ValueError):
            borrowed["NItems"] = 5
        # Once the writer comes round to that node again, the view shows the new record.
        for i in range(4096):
            w.write(data_array(100 + i))
        assert borrowed["UserData"][0] == 100 + 4094
        assert copied["UserData"][0] == 2


def test_small_item_size_stream(stream):
    with tolvane.Writer(stream, item_size=64) as w, tolvane.Reader(stream) as r:
        assert w.item_size == r.item_size == 64
        w.write(bytes(range(64)))
        with pytest.raises(tolvane.RecordTooLargeError):
            w.write(bytes(65))
        for call in (r.read_array, r.borrow_array, lambda: r.read_batch(4)):
            with pytest.raises(tolvane.RecordTooLargeError, match="item size 64"):
                call()
        assert r.read() == bytes(range(64))


def test_positions_reset_and_slots(stream):
    with tolvane.Writer(stream) as w, tolvane.Reader(stream) as a, tolvane.Reader(stream) as b:
        assert (a.slot, b.slot) == (0, 1)
        for _ in range(3):
            w.write(b"1234")
        assert a.pending == b.pending == 3
        assert a.tail_pos == a.head_pos - 3
        a.reset()
        assert a.pending == 0 and a.tail_pos == a.head_pos and a.read() is None
        assert b.read() == b"1234" and b.pending == 2


def test_lapped_reader_counts_losses(stream):
    written = 4096 + 500
    with tolvane.Writer(stream) as w, tolvane.Reader(stream) as r:
        for i in range(written):
            w.write(data_array(i))
        got = []
        while True:
            batch = r.read_batch(1000)
            if not len(batch):
                break
            got.extend(batch["UserData"][:, 0])
        assert got == sorted(got) and got[-1] == written - 1
        assert r.lost > 0 and r.lost + len(got) == written
        # What a monitor reads of that slot: the reader's own figures.
        assert w.reader_account(r.slot) == {"received": len(got), "lost": r.lost, "next_seq": written}
        assert w.reader_account((r.slot + 1) % 8) is None


def test_wait_and_iteration(stream):
    with tolvane.Writer(stream) as w, tolvane.Reader(stream) as r:
        assert r.wait(0) == 0 and r.wait(0.02) == 0
        for i in range(5):
            w.write(data_array(i))
        assert r.wait(0) == 5 and r.wait(None) == 5
        got = [int(rec["UserData"][0]) for rec in r.iter_arrays(timeout=0.02, batch=2)]
        assert got == [0, 1, 2, 3, 4]


def test_deep_ring_holds_more_than_4096_and_counts_a_lap(stream):
    nodes = 16384
    with tolvane.Writer(stream, item_size=8, nodes=nodes) as w, tolvane.Reader(stream) as r:
        assert w.nodes == r.nodes == nodes
        for i in range(nodes - 1):
            w.write(i.to_bytes(8, "little"))
        assert r.pending == nodes - 1
        got = [int.from_bytes(r.read(), "little") for _ in range(nodes - 1)]
        assert got == list(range(nodes - 1)) and r.read() is None and r.lost == 0
        for i in range(nodes - 1, 2 * nodes + 9):
            w.write(i.to_bytes(8, "little"))
        assert r.pending == 10
        batch = r.read_batch(100, dtype=np.dtype("<u8"))
        assert list(batch) == list(range(2 * nodes - 1, 2 * nodes + 9)) and r.lost == nodes


def test_iteration_ends_with_the_stream(stream):
    with tolvane.Reader(stream) as r:
        with tolvane.Writer(stream) as w:
            for i in range(5):
                w.write(data_array(i))
        assert [int(rec["UserData"][0]) for rec in r.iter_arrays()] == [0, 1, 2, 3, 4]
        pid = os.fork()
        if pid == 0:  # a writer that ends without closing the stream
            w = tolvane.Writer(stream)
            for i in range(5, 8):
                w.write(data_array(i))
            os._exit(0)
        assert os.waitpid(pid, 0)[1] == 0
        got = []
        with pytest.raises(tolvane.WriterGoneError, match="pid %d" % pid):
            for rec in r.iter_arrays():
                got.append(int(rec["UserData"][0]))
        assert got == [5, 6, 7] and r.lost == 0
