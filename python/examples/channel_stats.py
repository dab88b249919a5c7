#!/usr/bin/env python3
"""Per-channel statistics of a live stream of TDataArray blocks.

Each block is taken to carry one sample per channel, channel c in Buf[c], for
the UsedChanNumber channels of the stream's parameter block (override with
--channels). Every --interval seconds it prints, per channel, the number of
samples, mean, standard deviation, minimum and maximum since the last report,
with the block rate and the blocks lost to the writer lapping this reader.
It ends with the stream: once the writer has closed it and every block was
read or counted lost (status 3 and one line when the writer ended without
closing it), or after --duration seconds.

    python3 channel_stats.py /tmp/adc --interval 1 --duration 10
"""

import argparse
import os
import sys
import time

import numpy as np

try:
    import tolvane
except ImportError:  # run from a checkout without installing
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import tolvane


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("stream", help="stream name (its file is NAME.#)")
    ap.add_argument("--interval", type=float, default=1.0, help="seconds between reports")
    ap.add_argument("--duration", type=float, default=None, help="stop after this many seconds")
    ap.add_argument("--channels", type=int, default=None, help="channels to report (default: UsedChanNumber)")
    ap.add_argument("--show", type=int, default=8, help="channels printed per report")
    ap.add_argument("--library", default=None, help="path of libtolvane.so")
    args = ap.parse_args()

    if args.library:
        tolvane.load_library(args.library)
    with tolvane.Reader(args.stream) as reader:
        params = reader.params
        nchan = args.channels or int(params["UsedChanNumber"]) or tolvane.MAXITEMS
        nchan = min(nchan, tolvane.MAXITEMS)
        print("stream %s: slot %d, %d channels, bin width %d us"
              % (args.stream, reader.slot, nchan, params["BinWidthUs"]))
        sys.stdout.flush()
        start = last = time.monotonic()
        lost_before = reader.lost
        stats = Stats(nchan)
        blocks, ended = 0, None
        while args.duration is None or time.monotonic() - start < args.duration:
            # A close wakes no reader: wait a tenth of a second at most.
            if reader.wait(min(args.interval, 0.1)):
                batch = reader.read_batch(1024)
                blocks += len(batch)
                stats.add(batch["Buf"][:, :nchan])
            else:
                ended = reader.ended
            now = time.monotonic()
            if ended or now - last >= args.interval:
                lost = reader.lost
                stats.report(now - last, lost - lost_before, params, args.show)
                stats = Stats(nchan)
                last, lost_before = now, lost
            if ended:
                break
        print("%d blocks read, %d lost" % (blocks, reader.lost))
        if ended == "gone":
            print("channel_stats: the writer (pid %d) ended without closing the stream" % reader.writer[1],
                  file=sys.stderr)
            return 3
        if ended:
            print("the writer closed the stream")
    return 0


class Stats:
    def __init__(self, nchan):
        self.blocks = 0
        self.sum = np.zeros(nchan)
        self.sumsq = np.zeros(nchan)
        self.min = np.full(nchan, np.iinfo(np.int32).max, dtype=np.int64)
        self.max = np.full(nchan, np.iinfo(np.int32).min, dtype=np.int64)

    def add(self, samples):
        if not len(samples):
            return
        x = samples.astype(np.float64)
        self.blocks += len(samples)
        self.sum += x.sum(axis=0)
        self.sumsq += (x * x).sum(axis=0)
        np.minimum(self.min, samples.min(axis=0), out=self.min)
        np.maximum(self.max, samples.max(axis=0), out=self.max)

    def report(self, seconds, lost, params, show):
        print("%.0f blocks/s, %d lost" % (self.blocks / max(seconds, 1e-9), lost))
        if not self.blocks:
            return
        mean = self.sum / self.blocks
        std = np.sqrt(np.maximum(self.sumsq / self.blocks - mean * mean, 0))
        print("  chan  label      n        mean         std         min         max")
        for c in range(min(show, len(mean))):
            print("  %4d  %-9s %6d %11.2f %11.2f %11d %11d"
                  % (c, tolvane.label(params, c), self.blocks, mean[c], std[c], self.min[c], self.max[c]))
        sys.stdout.flush()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        pass
