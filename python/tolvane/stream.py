"""Writer and Reader: one stream handle each, closed on `with` exit and on garbage collection."""

import ctypes
import math
import operator
import os
import time

import numpy as np

from . import formats
from ._lib import last_error, load_library

WRITE_REJECTED = 0xFFFFFFFF
# An endless wait sleeps in slices this long so that Ctrl-C gets through.
_WAIT_SLICE_MS = 200


class TolvaneError(Exception):
    """Base of the errors this package raises."""


class OpenError(TolvaneError, OSError):
    """A stream could not be created, opened or mapped."""


class NoReaderSlotError(TolvaneError):
    """All eight reader slots of the stream are claimed."""


class RecordTooLargeError(TolvaneError, ValueError):
    """A record does not fit the stream's item size."""


class WriterGoneError(TolvaneError):
    """The stream's writer ended without closing it, and every record it wrote was read."""


_LOST_UNKNOWN = 0xFFFFFFFFFFFFFFFF


def _encode(name):
    return os.fsencode(name)


class _Closer:
    """Owns one open handle and closes it once: on close(), or when the last of
    its holders (the Writer or Reader, and every view of the mapping) is gone."""

    __slots__ = ("_fn", "_h")

    def __init__(self, fn, h):
        self._fn, self._h = fn, h

    def close(self):
        h, self._h = self._h, None
        if h is not None:
            self._fn(h)

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


class _Mapping:
    """The stream file as this handle maps it, seen as bytes (header page, then the nodes)."""

    def __init__(self, lib, ring, owner, writable):
        base = lib.kx_HeaderPtr(ring)
        if not base:
            raise OpenError("the library returned no header for this handle")
        self.base = base
        # The geometry, which never changes, from one copy of the header.
        self.header = ctypes.string_at(base, formats.HDR_SIZE)
        self.data_offset = formats.hdr_u32(self.header, formats.HDR_DATA_OFFSET)
        self.items = formats.hdr_u32(self.header, formats.HDR_ITEMS)
        self.item_size = formats.hdr_u32(self.header, formats.HDR_ITEM_SIZE)
        self.node_size = formats.node_size(self.header)
        size = self.data_offset + self.items * self.node_size
        raw = (ctypes.c_ubyte * size).from_address(base)
        # Every view made from this mapping keeps the handle open, so garbage
        # collection never unmaps memory that a view still shows.
        raw.owner = owner
        self.bytes = memoryview(raw).cast("B")
        if not writable:
            self.bytes = self.bytes.toreadonly()

    def view(self, dtype, offset):
        return np.ndarray((), dtype, buffer=self.bytes, offset=offset)

    def nodes(self, dtype):
        """Every node's payload as one array of `dtype`, element k at node k."""
        return np.ndarray((self.items,), dtype, buffer=self.bytes,
                          offset=self.data_offset + formats.LENGTH_WORD, strides=(self.node_size,))


class _Handle:
    _h = None
    _kind = "handle"

    def __init__(self, name):
        self.name = name
        self._lib = load_library()

    def _closed(self):
        return ValueError("%s on stream %r is closed" % (self._kind, self.name))

    def _opened(self, h, release):
        self._h = h
        self._closer = _Closer(release, h)

    def close(self):
        """Ends the handle. Views of the stream made through it (params, borrow,
        borrow_array) must not be used afterwards: the mapping is gone."""
        self._h = None
        closer = self.__dict__.get("_closer")
        if closer is not None:
            closer.close()

    @property
    def closed(self):
        return self._h is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def item_size(self):
        """Payload capacity of one node: the largest record the stream carries."""
        return self._map.item_size

    @property
    def writer(self):
        """The writer that opened the stream last, as (state, pid, opens): state is
        "writing", "closed" (it closed with close()/kx_CloseWrite), "gone" (it
        ended without closing) or "unknown" (none recorded); opens counts the
        writer opens of the stream."""
        if self._h is None:
            raise self._closed()
        from ._lib import WriterInfo
        info = WriterInfo()
        st = self._lib.kx_WriterState(self._h, ctypes.byref(info))
        names = {1: "writing", 2: "closed", 3: "gone"}
        return (names.get(st, "unknown"), info.Pid, info.Opens)

    @property
    def nodes(self):
        """Nodes in the ring (Items in the header): records it holds before the writer laps a reader."""
        return self._map.items

    @property
    def user_area(self):
        """The 3968-byte user area in place, as a uint8 array; the parameter block is its start."""
        if self._h is None:
            raise self._closed()
        return np.ndarray((formats.USER_AREA_SIZE,), np.uint8, buffer=self._map.bytes,
                          offset=formats.USER_AREA)

    def copy_header(self):
        """The live header page (header, then the user area with the parameter
        block) as bytes, copied by the library one shared word at a time, so a
        copy taken while others write and read is whole words of the stream."""
        if self._h is None:
            raise self._closed()
        buf = ctypes.create_string_buffer(formats.HEADER_PAGE)
        n = self._lib.kx_CopyHeader(self._h, buf, formats.HEADER_PAGE)
        return buf.raw[:n]

    @property
    def params(self):
        """The stream's parameter block in place (live, no copy), as a 0-d TADParams array."""
        if self._h is None:
            raise self._closed()
        return self._map.view(formats.AD_PARAMS, formats.USER_AREA)

    def reader_account(self, slot):
        """The account the reader of `slot` publishes, as a dict (received, lost,
        next_seq; None where it cannot be known), or None when that slot
        publishes none."""
        if self._h is None:
            raise self._closed()
        from ._lib import ReaderAccount
        a = ReaderAccount()
        rc = self._lib.kx_ReaderAccount(self._h, slot, ctypes.byref(a))
        if rc < 0:
            raise ValueError("slot %r: expected 0 to 7" % (slot,))
        if rc == 0:
            return None
        unknown = (1 << 64) - 1
        return {"received": a.Received, "lost": None if a.Lost == unknown else a.Lost,
                "next_seq": None if a.NextSeq == unknown else a.NextSeq}


class Writer(_Handle):
    """Opens stream `name` for writing, creating it when missing (`nodes`
    nodes of `item_size` bytes; 0 means 4096 nodes, 1496 bytes), and publishes
    a fresh parameter block (340 channels, bin width 1000000 // freq
    microseconds). `nodes` is a multiple of 4096: a deeper ring gives slow
    readers more time. An existing stream keeps its own geometry; one whose
    item size is smaller than `item_size` raises OpenError, since it would
    refuse the records asked for. The writer never waits: when the ring is
    full the oldest record is overwritten."""

    _kind = "writer"

    def __init__(self, name, item_size=0, freq=1000, nodes=0):
        super().__init__(name)
        if item_size < 0:
            raise ValueError("item_size must be 0 (default 1496) or positive, got %d" % item_size)
        if freq <= 0:
            raise ValueError("freq must be positive (Hz), got %d" % freq)
        if not 0 <= nodes <= 0xFFFFFFFF:
            raise ValueError("nodes must be 0 (default 4096) or a multiple of 4096, got %d" % nodes)
        h = self._lib.kx_OpenWriteNodes(_encode(name), item_size, freq, nodes)
        if not h:
            raise OpenError("cannot open stream %r for writing: %s" % (name, last_error(self._lib)))
        self._opened(h, self._lib.kx_CloseWrite)
        if self._lib.kx_ItemSize(h) < (item_size or formats.DEFAULT_ITEM_SIZE):
            note = last_error(self._lib)
            self.close()
            raise OpenError("cannot open stream %r for writing: %s" % (name, note))
        try:
            self._map = _Mapping(self._lib, h, self._closer, writable=True)
        except BaseException:
            self.close()
            raise

    def write(self, data):
        """Writes one record (any contiguous buffer: bytes, bytearray, a numpy
        array or record) and returns the position of the node it filled.
        Whole 32-bit words are carried: a length that is not a multiple of 4
        loses its last (length % 4) bytes, though the length itself is kept."""
        h = self._h
        if h is None:
            raise self._closed()
        if isinstance(data, np.ndarray):
            if not data.flags.c_contiguous:
                data = np.ascontiguousarray(data)
            size = data.nbytes
            ptr = data.ctypes.data
        elif isinstance(data, bytes):
            size = len(data)
            ptr = data
        else:
            view = memoryview(data)
            size = view.nbytes
            if view.readonly or not view.c_contiguous:
                ptr = view.tobytes()
            else:
                ptr = (ctypes.c_char * size).from_buffer(view)
        if size < 1:
            raise ValueError("cannot write an empty record")
        if size > self._map.item_size:
            raise RecordTooLargeError("record of %d bytes does not fit stream %r (item size %d)"
                                      % (size, self.name, self._map.item_size))
        pos = self._lib.kx_Write(h, ptr, size)
        if pos == WRITE_REJECTED:
            raise TolvaneError("the library rejected a record of %d bytes" % size)
        return pos

    @property
    def head_pos(self):
        """Position of the node the next write fills."""
        if self._h is None:
            raise self._closed()
        return self._lib.kx_WritePos(self._h)


class Reader(_Handle):
    """Attaches to stream `name` (creating it with the default geometry when it
    does not exist) and claims one of its eight reader slots. The reader sees
    only records written after it opened. One thread at a time may use it.

    Raises NoReaderSlotError when all slots are claimed and OpenError when the
    stream cannot be opened."""

    _kind = "reader"

    def __init__(self, name):
        super().__init__(name)
        lib = self._lib
        h = lib.kx_OpenRead(_encode(name))
        if not h:
            raise OpenError("cannot open stream %r for reading: %s" % (name, last_error(lib)))
        slot = lib.kx_TailIs(h)
        if slot < 0:
            lib.kx_CloseRead(h)
            raise NoReaderSlotError(
                "stream %r has no free reader slot: all %d are claimed. Close another reader, or "
                "free the slots of readers that died without closing with tolvane.release_slot()."
                % (name, formats.SLOTS))
        self._opened(h, lib.kx_CloseRead)
        self._slot = slot
        try:
            self._map = _Mapping(lib, lib.kx_HandleIs(h), self._closer, writable=False)
        except BaseException:
            self.close()
            raise
        self._buf = np.zeros(self._map.item_size, np.uint8)
        self._buf_ptr = self._buf.ctypes.data
        self._ptr = ctypes.c_void_p()
        self._ptr_ref = ctypes.byref(self._ptr)
        self._batch = None
        self._batch_n = 0
        # kx_ReadBatch without argtypes, called with ready-made pointer objects:
        # half of read_batch's fixed cost was ctypes converting its arguments.
        self._read_batch_fn = lib._FuncPtr(("kx_ReadBatch", lib))
        self._read_batch_fn.restype = ctypes.c_uint32
        self._h_arg = ctypes.c_void_p(h)
        self._batch_dtype = None
        self._nodes_dtype = None

    def _handle(self):
        h = self._h
        if h is None:
            raise self._closed()
        return h

    def _fits(self, dtype):
        dtype = np.dtype(dtype)
        if dtype.itemsize > self._map.item_size:
            raise RecordTooLargeError("a %d-byte record type does not fit stream %r (item size %d)"
                                      % (dtype.itemsize, self.name, self._map.item_size))
        return dtype

    @staticmethod
    def _clear_partial_word(buf, n):
        # Only whole 32-bit words are carried; the rest of the last word reads as 0.
        whole = n & ~3
        if whole != n:
            buf[whole:n] = 0

    # ---- copying reads ----------------------------------------------------

    def read_into(self, buf):
        """Copies the next record into `buf` (a writable buffer of at least
        item_size bytes) and moves on. Returns its length, 0 when nothing intact
        is pending (a record the writer reached during the copy is skipped and
        counted in `lost`)."""
        h = self._handle()
        view = memoryview(buf).cast("B")
        if view.readonly:
            raise TypeError("read_into needs a writable buffer")
        if view.nbytes < self._map.item_size:
            raise ValueError("buffer of %d bytes is smaller than the stream's item size %d"
                             % (view.nbytes, self._map.item_size))
        n = self._lib.kx_Read(h, (ctypes.c_char * view.nbytes).from_buffer(view))
        whole = n & ~3
        view[whole:n] = bytes(n - whole)
        return n

    def _copy(self, fn):
        n = fn(self._handle(), self._buf_ptr)
        if n == 0:
            return None
        self._clear_partial_word(self._buf, n)
        return self._buf[:n].tobytes()

    def read(self):
        """The next record as bytes, or None when nothing is pending."""
        return self._copy(self._lib.kx_Read)

    def peek(self):
        """The next record as bytes without moving on, or None."""
        return self._copy(self._lib.kx_Peek)

    def read_array(self, dtype=formats.DATA_ARRAY):
        """The next record copied into a fresh numpy record of `dtype` (TDataArray
        by default), or None. Bytes beyond the record's length read as 0."""
        dtype = self._fits(dtype)
        out = np.zeros(self._map.item_size, np.uint8)
        n = self._lib.kx_Read(self._handle(), out.ctypes.data)
        if n == 0:
            return None
        self._clear_partial_word(out, n)
        return out[:dtype.itemsize].view(dtype)[0]

    # ---- zero-copy reads --------------------------------------------------

    def _borrow_addr(self, peek):
        fn = self._lib.kx_PeekPtr if peek else self._lib.kx_ReadPtr
        n = fn(self._handle(), self._ptr_ref)
        return n, (self._ptr.value - self._map.base if n else 0)

    def borrow(self, peek=False):
        """The next record in place, as a read-only memoryview of its `length`
        bytes, or None. Moves on unless `peek`. The view is valid only until the
        writer reuses that node (after 4095 further writes at most)."""
        n, off = self._borrow_addr(peek)
        if n == 0:
            return None
        return self._map.bytes[off:off + n]

    def borrow_array(self, dtype=formats.DATA_ARRAY, peek=False):
        """The next record in place as a read-only 0-d numpy array of `dtype`
        (TDataArray by default), or None. No copy is made: the view is valid only
        until the writer reuses that node, and shows whatever the node holds then."""
        if dtype is not self._nodes_dtype:
            self._nodes = self._map.nodes(self._fits(dtype))
            self._nodes_dtype = dtype
        n, off = self._borrow_addr(peek)
        if n == 0:
            return None
        return self._nodes[formats.node_of(self._map.header, off - formats.LENGTH_WORD), ...]

    # ---- batches and waiting ----------------------------------------------

    def read_batch(self, n, dtype=formats.DATA_ARRAY, lengths=False):
        """Copies up to `n` pending records in one call into a buffer the reader
        keeps, and returns them as an array of `dtype` (a view of that buffer,
        overwritten by the next read_batch). With lengths=True returns
        (records, length words). Batches that fit the CPU cache (a few hundred
        records) are the fastest to go through afterwards."""
        if self._h is None:
            raise self._closed()
        if n.__class__ is not int:
            n = operator.index(n)  # a numpy integer, say: passed on as a plain int
        if n > self._batch_n:
            if n < 1:
                raise ValueError("n must be at least 1")
            size = self._map.item_size
            self._batch = np.empty(n * size, np.uint8)
            self._lengths = np.empty(n, np.uint32)
            self._batch_ptrs = (ctypes.c_void_p(self._batch.ctypes.data),
                                ctypes.c_void_p(self._lengths.ctypes.data))
            self._batch_n = n
            self._batch_dtype = None
        elif n < 1:
            raise ValueError("n must be at least 1")
        if dtype is not self._batch_dtype:
            d = self._fits(dtype)
            self._batch_view = np.ndarray((self._batch_n,), d, buffer=self._batch,
                                          strides=(self._map.item_size,))
            self._batch_dtype = dtype
        buf, lens = self._batch_ptrs
        count = self._read_batch_fn(self._h_arg, buf, n, lens)
        if lengths:
            return self._batch_view[:count], self._lengths[:count]
        return self._batch_view[:count]

    def wait(self, timeout=None):
        """Sleeps until a record is pending or `timeout` seconds pass (None: no
        limit, 0: only check). Returns the number pending, 0 on timeout."""
        h = self._handle()
        wait = self._lib.kx_WaitForData
        if timeout is None:
            while True:
                n = wait(h, _WAIT_SLICE_MS)
                if n:
                    return n
        if timeout <= 0:
            return wait(h, 0)
        deadline = time.monotonic() + timeout
        while True:
            left_ms = math.ceil((deadline - time.monotonic()) * 1000)
            n = wait(h, max(0, min(left_ms, _WAIT_SLICE_MS)))
            if n or left_ms <= _WAIT_SLICE_MS:
                return n

    @property
    def ended(self):
        """The end of the stream for this reader: "closed" or "gone" once the
        writer closed the stream (or ended without closing it) and every record
        it wrote was read or counted lost, else None. A close wakes no waiting
        reader: look at this when wait() returns 0."""
        return self._ended()

    def _ended(self):
        """"closed" or "gone" once the writer closed the stream (or ended without
        closing it) and every record it wrote was read or counted lost, else None.
        The writer's state is loaded before the count: a close comes after its
        last record."""
        state = self.writer[0]
        if state not in ("closed", "gone"):
            return None
        h = self._handle()
        written, at = self._lib.kx_WrittenCount(h), self._lib.kx_ReadSeq(h)
        if written == _LOST_UNKNOWN or at == _LOST_UNKNOWN or at < written:
            return None
        return state

    def iter_arrays(self, timeout=None, dtype=formats.DATA_ARRAY, batch=256, until_end=True):
        """Yields each record, copied, as a numpy record of `dtype`, waiting for
        new ones (no spinning); stops after `timeout` seconds without a record
        (None: never), and with until_end once the writer has closed the stream
        and every record was read or counted lost. A writer that ended without
        closing the stream raises WriterGoneError there instead."""
        quiet = 0.0
        while True:
            records = self.read_batch(batch, dtype)
            if len(records):
                quiet = 0.0
                yield from records.copy()
                continue
            if until_end:
                ended = self._ended()
                if ended == "closed":
                    return
                if ended == "gone":
                    raise WriterGoneError("the writer of stream %r (pid %d) ended without closing it; every "
                                          "record it wrote was read or counted lost" % (self.name, self.writer[1]))
                # A close wakes nobody: look again every tenth of a second.
                step = 0.1 if timeout is None else max(0.0, min(0.1, timeout - quiet))
                if self.wait(step):
                    continue
                quiet += step
                if timeout is not None and quiet >= timeout:
                    return
            elif not self.wait(timeout):
                return

    # ---- positions and state ----------------------------------------------

    @property
    def slot(self):
        """This reader's slot, 0 to 7."""
        return self._slot

    @property
    def pending(self):
        """Records waiting for this reader (modulo the stream's node count)."""
        return self._lib.kx_NodesToRead(self._handle())

    @property
    def head_pos(self):
        return self._lib.kx_HeadPos(self._handle())

    @property
    def tail_pos(self):
        return self._lib.kx_TailPos(self._handle())

    @property
    def lost(self):
        """Records this reader lost: lapped by the writer, or reached by it while
        being copied (never returned by a read). Received + lost = written."""
        return self._lib.kx_LostRecords(self._handle())

    def reset(self):
        """Skips everything pending: the next record read is the next one written."""
        self._lib.kx_ResetTail(self._handle())


def release_slot(name, slot):
    """Frees reader slot `slot` of stream `name`, left claimed by a reader that
    ended without closing. Returns True when it was claimed. It cannot tell
    whether the owner still runs: use it only for readers known to be gone."""
    lib = load_library()
    h = lib.kx_Attach(_encode(name))
    if not h:
        raise OpenError("cannot attach to stream %r: %s" % (name, last_error(lib)))
    try:
        r = lib.kx_ReleaseSlot(h, slot)
    finally:
        lib.kx_CloseWrite(h)
    if r < 0:
        raise ValueError("slot must be 0 to %d, got %r" % (formats.SLOTS - 1, slot))
    return r == 1


def remove_stream(name):
    """Deletes stream `name` (its file and its shared-memory objects). Handles
    still open on it keep working on the unlinked file. Returns True when the
    file was removed, False when there was none; other failures raise."""
    lib = load_library()
    if lib.kx_RemoveStream(_encode(name)) == 1:
        return True
    if not os.path.exists(os.fsencode(name) + b".#"):
        return False
    raise OpenError("cannot remove stream %r: %s" % (name, last_error(lib)))


def timestamp_ms():
    """The library's millisecond clock (wraps modulo 2**32)."""
    return load_library().kx_TimestampMs()
