"""Reading files written by `tolvane record` (HDF5, through h5py).

    rec = tolvane.recording.open("run.h5")
    t = rec.wall_time()                 # seconds since 1970 per record
    ch0 = rec.channel(0)                # int32 samples of channel 0
    print(rec.meta["stream"], rec.gaps)

Compressed recordings made with `--compress lz4` are stored with the Blosc
filter (HDF5 filter 32001): h5py reads them through HDF5's Blosc plugin
(Debian: hdf5-filter-plugin-blosc-serial), found in HDF5's plugin folder or
in HDF5_PLUGIN_PATH. Deflate recordings need nothing beyond HDF5.

A file still being recorded opens in single-writer/multiple-reader mode;
`refresh()` then picks up the records flushed since. A file whose recorder
died opens the same way and holds every record up to its last flush.
"""

import numpy as np

FORMAT = "tolvane-recording"
GAP_LAPPED = 1
GAP_TORN = 2  # in files of older recorders only: a copy the writer reached while it was read


class NotARecordingError(ValueError):
    """The file is not HDF5, or not written by `tolvane record`."""


class UnreadableRecordingError(OSError):
    """A recording whose data cannot be read here: a filter it was stored
    with cannot be loaded, or a chunk is damaged."""


# Datasets that hold the records; each may be compressed.
_DATA = ("records/data", "records/length", "records/seq", "records/recv_ns", "blocks/samples", "blocks/header",
         "blocks/timestamp_orig", "blocks/valid", "blocks/time_s")


def _h5py():
    try:
        import h5py
    except ImportError as e:  # optional: only recordings need it
        raise ImportError("reading recordings needs h5py (Debian: python3-h5py)") from e
    return h5py


def _text(v):
    if isinstance(v, bytes):
        return v.split(b"\0", 1)[0].decode("utf-8", "replace")
    if isinstance(v, np.ndarray) and v.shape == ():
        return _text(v.item())
    return v


class Recording:
    """One recording file. Arrays are read on access, so they stay current
    after `refresh()`; use `with` or `close()` to release the file."""

    def __init__(self, path, swmr=None):
        h5py = _h5py()
        self.path = str(path)
        if not h5py.is_hdf5(self.path):
            raise NotARecordingError(f"{self.path}: not a recording (not an HDF5 file)")
        self._f = None
        if swmr is not True:
            try:
                self._f = h5py.File(self.path, "r")
            except OSError:
                if swmr is False:
                    raise
        if self._f is None:  # being written, or its writer died: still marked open
            self._f = h5py.File(self.path, "r", libver="latest", swmr=True)
        if _text(self._f.attrs.get("format")) != FORMAT:
            self._f.close()
            raise NotARecordingError(f"{self.path}: not a recording (format attribute is not {FORMAT!r})")
        self.meta = {k: _text(v) for k, v in self._f.attrs.items() if k not in ("params_raw", "channel_labels")}
        try:
            self._check_filters(h5py)
        except UnreadableRecordingError:
            self._f.close()
            raise

    def _check_filters(self, h5py):
        """Every read of a dataset fails when one of its filters cannot be
        loaded: say which one now, once."""
        for name in _DATA:
            if name not in self._f:
                continue
            plist = self._f[name].id.get_create_plist()
            for i in range(plist.get_nfilters()):
                fid, _, _, fname = plist.get_filter(i)
                if not h5py.h5z.filter_avail(fid):
                    raise UnreadableRecordingError(
                        f"{self.path}: {name} needs HDF5 filter {fid} ({_text(fname)}), which this HDF5 cannot "
                        "load: install its plugin (Blosc: hdf5-filter-plugin-blosc-serial) or set HDF5_PLUGIN_PATH")

    def _read(self, name, sel=slice(None)):
        try:
            return self._f[name][sel]
        except OSError as e:
            raise UnreadableRecordingError(f"{self.path}: cannot read {name} ({e}): a damaged chunk?") from None

    def close(self):
        self._f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def refresh(self):
        """Sees what the recorder flushed since (files being recorded)."""
        if self._f.swmr_mode:
            for name in ("records/data", "records/length", "records/seq", "records/recv_ns", "gaps",
                         "clock_anchors", "summary", "annotations/seq", "annotations/recv_ns",
                         "annotations/text", "blocks/samples", "blocks/header", "blocks/valid",
                         "blocks/timestamp_orig"):
                if name in self._f:
                    self._f[name].refresh()

    def __len__(self):
        # After a crash one dataset may be a flush ahead of another.
        return int(min(self._f[n].shape[0] for n in ("records/data", "records/length", "records/seq",
                                                       "records/recv_ns")))

    def _rows(self, name):
        return self._read(name, slice(0, len(self)))

    @property
    def item_size(self):
        return int(self.meta["item_size"])

    @property
    def seq(self):
        """The writer's sequence number of every record."""
        return self._rows("records/seq")

    @property
    def lengths(self):
        return self._rows("records/length")

    @property
    def recv_ns(self):
        """When the recorder's read that returned each record ended: monotonic
        clock, nanoseconds, shared by the records of one read (not an
        acquisition time: see time_s)."""
        return self._rows("records/recv_ns")

    def record(self, i):
        """Record i's bytes, exactly as written."""
        return bytes(self._read("records/data", (i, slice(0, int(self._read("records/length", i))))))

    def raw(self):
        """Every record padded to the item size, (n, item_size) uint8; see lengths."""
        return self._rows("records/data")

    @property
    def params(self):
        """The parameter block as published when recording started, or None."""
        if "params_raw" not in self._f.attrs:
            return None
        from .formats import AD_PARAMS
        return np.frombuffer(self._f.attrs["params_raw"].tobytes(), dtype=AD_PARAMS)[0]

    @property
    def labels(self):
        return [_text(v) for v in self._f.attrs.get("channel_labels", [])]

    @property
    def gaps(self):
        """(first_seq, count, why) rows: why 1 lapped (records overwritten before they were read)."""
        return self._f["gaps"][:]

    @property
    def anchors(self):
        """(monotonic_ns, unix_ns) pairs taken at start and every few seconds."""
        return self._f["clock_anchors"][:]

    def wall_time(self, recv_ns=None):
        """Seconds since 1970 of every record (or of the given receive times),
        through the nearest earlier clock anchor."""
        recv = self.recv_ns if recv_ns is None else np.asarray(recv_ns, dtype=np.int64)
        a = self.anchors
        k = np.clip(np.searchsorted(a[:, 0], recv, side="right") - 1, 0, len(a) - 1)
        return (recv - a[k, 0] + a[k, 1]) / 1e9

    @property
    def summary(self):
        """Totals since the claim, named as the dataset's `fields` attribute names them."""
        d = self._f["summary"]
        names = _text(d.attrs["fields"]).split()
        return dict(zip(names, (int(v) for v in d[:])))

    @property
    def annotations(self):
        """[(seq, recv_ns, text)] in the order annotated."""
        g = self._f["annotations"]
        return [(int(s), int(t), _text(x)) for s, t, x in zip(g["seq"][:], g["recv_ns"][:], g["text"][:])]

    @property
    def has_blocks(self):
        """Whether the records were decoded as TDataArray blocks. A stream
        whose records are not blocks leaves the decoded datasets empty."""
        if "blocks" not in self._f:
            return False
        return len(self) == 0 or self._f["blocks/valid"].shape[0] > 0

    @property
    def time_s(self):
        """Acquisition time of every block in seconds: its sequence number
        times the bin width in force (a gap in the records is a gap here),
        or None when the stream publishes no bin width."""
        self._need_blocks()
        return self._rows("blocks/time_s") if "blocks/time_s" in self._f else None

    @property
    def param_changes(self):
        """[(seq, bin_width_us)]: each parameter block recorded in this file
        and the first record it holds for (the first row: the file's start)."""
        if "params" not in self._f:
            return []
        g = self._f["params"]
        return [(int(s), int(b)) for s, b in zip(g["seq"][:], g["bin_width_us"][:])]

    def samples(self):
        """(n, channels) int32 samples of the TDataArray records; rows of other
        records are zero (see valid)."""
        self._need_blocks()
        return self._rows("blocks/samples")

    def channel(self, c):
        self._need_blocks()
        return self._read("blocks/samples", (slice(0, len(self)), c))

    @property
    def valid(self):
        self._need_blocks()
        return self._rows("blocks/valid").astype(bool)

    @property
    def block_headers(self):
        """(n, 32) int32: NMaxItems, NItems, ItemSize, TimestampOrig, ... MaskIs24."""
        self._need_blocks()
        return self._rows("blocks/header")

    @property
    def timestamps(self):
        """TimestampOrig of every block (milliseconds, the producer's clock)."""
        self._need_blocks()
        return self._rows("blocks/timestamp_orig")

    def _need_blocks(self):
        if not self.has_blocks:
            raise KeyError(f"{self.path}: no decoded blocks (the records are not TDataArray blocks, or --no-decode)")


def open(path, swmr=None):  # noqa: A001 - the module's entry point, as io.open
    """Opens a recording file. swmr None tries a plain open first, then
    single-writer/multiple-reader mode (files being written or left by a
    recorder that died)."""
    return Recording(path, swmr=swmr)
