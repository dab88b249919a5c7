#!/usr/bin/env python3
"""Plots one channel of a recording made by `tolvane record` into a PNG,
against wall-clock time, with the recording's gaps and annotations marked.

    python3 plot_recording.py run.h5 --channel 3 --out ch3.png
"""

import argparse
import os
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402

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
        plot(a)
    except (recording.NotARecordingError, recording.UnreadableRecordingError) as e:
        sys.exit(str(e))  # one line: what is wrong with the file
    print(a.out)


def plot(a):
    with recording.open(a.file) as rec:
        if not rec.has_blocks or len(rec) == 0:
            sys.exit(f"{a.file}: no TDataArray blocks to plot")
        channels = rec.samples().shape[1]
        if not 0 <= a.channel < channels:
            sys.exit(f"--channel {a.channel}: the recording has channels 0 to {channels - 1}")
        t = rec.wall_time()
        valid = rec.valid
        y = rec.channel(a.channel)
        t0 = t[0]
        labels = rec.labels
        name = labels[a.channel] if a.channel < len(labels) and labels[a.channel] else f"channel {a.channel}"
        fig, ax = plt.subplots(figsize=(10, 4))
        ax.plot(t[valid] - t0, y[valid], lw=0.8)
        seq = rec.seq
        for first, count, why in rec.gaps:
            k = min(int(seq.searchsorted(first)), len(t) - 1)
            ax.axvline(t[k] - t0, color="red" if why == recording.GAP_LAPPED else "orange", lw=0.8)
        for s, _, text in rec.annotations:
            k = min(int(seq.searchsorted(s)), len(t) - 1)
            ax.annotate(text, (t[k] - t0, ax.get_ylim()[1]), fontsize=8, rotation=90, va="top")
        ax.set_xlabel("seconds since the first record")
        ax.set_ylabel(name)
        ax.set_title(f"{rec.meta.get('stream', '')}: {name}, {len(rec)} blocks, {len(rec.gaps)} gaps")
        fig.tight_layout()
        fig.savefig(a.out, dpi=100)


if __name__ == "__main__":
    main()
