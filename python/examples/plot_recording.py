#!/usr/bin/env python3
"""Plots one channel of a recording made by `tolvane record` into a PNG,
against acquisition time, with the recording's gaps left as gaps and its
annotations marked.

    python3 plot_recording.py run.h5 --channel 3 --out ch3.png

The time axis is the blocks' acquisition time (sequence number times the
bin width the producer published) when the recording has one, otherwise
the recorder's receive time (which groups records into read batches); the
axis label and the printed line say which.
"""

import argparse
import os
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

try:
    import tolvane.recording as recording
except ImportError:  # run from a checkout without installing
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import tolvane.recording as recording


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("file", help="recording file (.h5)")
    ap.add_argument("--channel", type=int, default=0)
    ap.add_argument("--out", default="channel.png")
    a = ap.parse_args()
    try:
        axis = plot(a)
    except (recording.NotARecordingError, recording.UnreadableRecordingError) as e:
        sys.exit(str(e))  # one line: what is wrong with the file
    print(f"{a.out}: x axis {axis}")


def with_breaks(t, y, seq):
    """t and y with a NaN wherever records are missing, so that no line is
    drawn across a gap."""
    cut = np.flatnonzero(np.diff(seq) > 1) + 1
    return np.insert(t.astype(float), cut, np.nan), np.insert(y.astype(float), cut, np.nan)


def plot(a):
    with recording.open(a.file) as rec:
        if not rec.has_blocks or len(rec) == 0:
            sys.exit(f"{a.file}: no TDataArray blocks to plot")
        channels = rec.samples().shape[1]
        if not 0 <= a.channel < channels:
            sys.exit(f"--channel {a.channel}: the recording has channels 0 to {channels - 1}")
        seq = rec.seq
        t = rec.time_s
        if t is not None:
            axis = "acquisition time: sequence number x bin width (s)"
        else:
            t = (rec.recv_ns - rec.recv_ns[0]) / 1e9
            axis = "receive time since the first record (s; records of one read share it)"
        valid = rec.valid
        y = rec.channel(a.channel)
        labels = rec.labels
        name = labels[a.channel] if a.channel < len(labels) and labels[a.channel] else f"channel {a.channel}"
        units = rec._f["blocks/samples"].attrs.get("units", b"counts")
        units = units.decode() if isinstance(units, bytes) else str(units)
        fig, ax = plt.subplots(figsize=(10, 4))
        # Rows that are not blocks are missing samples too.
        tx, yx = with_breaks(t[valid], y[valid], seq[valid])
        ax.plot(tx, yx, lw=0.8)
        for first, count, why in rec.gaps:
            k = min(int(seq.searchsorted(first)), len(t) - 1)
            ax.axvspan(t[max(k - 1, 0)], t[k], color="red" if why == recording.GAP_LAPPED else "orange", alpha=0.3)
        for s, _, text in rec.annotations:
            k = min(int(seq.searchsorted(s)), len(t) - 1)
            ax.annotate(text, (t[k], ax.get_ylim()[1]), fontsize=8, rotation=90, va="top")
        ax.set_xlabel(axis)
        ax.set_ylabel(f"{name} ({units})")
        gaps = len(rec.gaps)
        ax.set_title(f"{rec.meta.get('stream', '')}: {name}, {len(rec)} blocks, {gaps} gap{'' if gaps == 1 else 's'}")
        fig.tight_layout()
        fig.savefig(a.out, dpi=100)
        return axis


if __name__ == "__main__":
    main()
