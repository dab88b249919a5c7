#!/usr/bin/env python3
"""Records/s delivered to a Python consumer (read_batch, borrow_array, ...) next
to the same consumer in C++, in one run, for 1492-byte TDataArray records.

Each consumer checks the sequence number in UserData[0] and adds up Buf[0].
  drain: the ring is filled with FILL records in the consumer's process, then
         only the draining is timed (the consumer's own cost), ROUNDS times
         after one untimed round (the first pass over a new stream maps its
         pages and touches the consumer's buffers).
  live:  a C++ producer process writes COUNT records as fast as the consumer
         lets it (it never runs more than a ring ahead, so nothing is lost);
         the time from the first record to the last is measured.
Each case is timed by the clock and by the consumer thread's processor time:
on a busy machine the clock counts the time others ran, the processor time
only the consumer's own work. The ratio to C++ is given for both.

    python3 python/bench/bench_consumers.py --library build/libtolvane.so
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import tolvane  # noqa: E402

REC = tolvane.DATA_ARRAY.itemsize


def build(tmp, lib):
    out = {}
    for exe, src in (("consumer", os.path.join(HERE, "consumer.cpp")),
                     ("producer", os.path.join(HERE, "..", "tests", "producer.cpp"))):
        out[exe] = os.path.join(tmp, exe)
        subprocess.run(["c++", "-std=c++20", "-O2", "-I", os.path.join(HERE, "..", "..", "include"), src,
                        "-o", out[exe], lib, "-Wl,-rpath," + os.path.dirname(lib)], check=True)
    return out


# ---- Python consumers: each drains `count` records, returns (errors, sum) ----

BATCH = 256


def py_batch(r, count, state):
    got = 0
    while got < count:
        recs = r.read_batch(min(BATCH, count - got))
        n = len(recs)
        if not n:
            r.wait(1.0)
            continue
        seq = recs["UserData"][:, 0]
        state[0] += int(np.count_nonzero(seq != np.arange(state[2], state[2] + n)))
        state[1] += int(recs["Buf"][:, 0].sum())
        state[2] = int(seq[-1]) + 1
        got += n


def per_record(fetch):
    def consume(r, count, state):
        get = getattr(r, fetch)
        got = 0
        while got < count:
            rec = get()
            if rec is None:
                r.wait(1.0)
                continue
            s = rec["UserData"][0]
            if s != state[2]:
                state[0] += 1
            state[2] = s + 1
            state[1] += rec["Buf"][0]
            got += 1
    return consume


def py_read_bytes(r, count, state):
    got = 0
    while got < count:
        raw = r.read()
        if raw is None:
            r.wait(1.0)
            continue
        s = int.from_bytes(raw[24:28], "little", signed=True)
        if s != state[2]:
            state[0] += 1
        state[2] = s + 1
        state[1] += int.from_bytes(raw[128:132], "little", signed=True)
        got += 1


PYTHON = [("read_batch", py_batch), ("borrow_array", per_record("borrow_array")),
          ("read_array", per_record("read_array")), ("read (bytes)", py_read_bytes)]
CPP = [("kx_Read", "read"), ("kx_ReadPtr", "readptr"), ("kx_ReadBatch", "batch")]


def py_drain(name, rounds, fill, consume):
    block = np.zeros(fill, tolvane.DATA_ARRAY)
    block["NItems"] = 340
    seconds, cpu, state = 0.0, 0.0, [0, 0, 0]
    with tolvane.Writer(name) as w, tolvane.Reader(name) as r:
        seq = 0
        for k in range(rounds + 1):  # round 0 untimed, as in consumer.cpp
            block["UserData"][:, 0] = np.arange(seq, seq + fill)
            block["Buf"] = block["UserData"][:, :1] + np.arange(340)
            for rec in block:
                w.write(rec)
            seq += fill
            t0, c0 = time.perf_counter(), time.thread_time()
            consume(r, fill, state)
            if k:
                seconds += time.perf_counter() - t0
                cpu += time.thread_time() - c0
        lost = r.lost
    tolvane.remove_stream(name)
    return rounds * fill, seconds, state[0], lost, cpu


def py_live(name, count, consume, producer):
    state = [0, 0, 0]
    with tolvane.Reader(name) as r:
        proc = subprocess.Popen([producer, name, str(count), str(r.slot), "1000"])
        r.wait(None)
        t0, c0 = time.perf_counter(), time.thread_time()
        consume(r, count, state)
        seconds, cpu = time.perf_counter() - t0, time.thread_time() - c0
        proc.wait()
        lost = r.lost
    tolvane.remove_stream(name)
    return count, seconds, state[0], lost, cpu


def cpp_drain(exe, name, rounds, fill, method):
    out = subprocess.run([exe, "drain", name, str(rounds), str(fill), method, str(BATCH)], check=True,
                         capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1]), int(out[2]), int(out[3]), float(out[5])


def cpp_live(exe, name, count, method, producer):
    c = subprocess.Popen([exe, "live", name, str(count), method, str(BATCH)], stdout=subprocess.PIPE, text=True)
    slot = c.stdout.readline().split()[1]
    p = subprocess.run([producer, name, str(count), slot, "1000"], check=True)
    out = c.stdout.read().split()
    c.wait()
    assert p.returncode == 0 and c.returncode == 0
    tolvane.remove_stream(name)
    return int(out[0]), float(out[1]), int(out[2]), int(out[3]), float(out[5])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--library", default=os.environ.get("TOLVANE_LIBRARY"),
                    help="libtolvane.so to use (default: $TOLVANE_LIBRARY, else build/libtolvane.so)")
    ap.add_argument("--rounds", type=int, default=50, help="drain rounds")
    ap.add_argument("--fill", type=int, default=4000, help="records per drain round")
    ap.add_argument("--count", type=int, default=400000, help="records per live run")
    ap.add_argument("--batch", type=int, default=BATCH, help="records per read_batch / kx_ReadBatch call")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each case; the best is kept")
    args = ap.parse_args()
    globals()["BATCH"] = args.batch
    lib = os.path.abspath(args.library or os.path.join(HERE, "..", "..", "build", "libtolvane.so"))
    tolvane.load_library(lib)

    tmp = tempfile.mkdtemp(prefix="tolvane-bench-")
    try:
        exe = build(tmp, lib)
        name = os.path.join(tmp, "s")
        rows = []
        for mode in ("drain", "live"):
            cases = [("C++", label, (lambda m=m: cpp_drain(exe["consumer"], name, args.rounds, args.fill, m))
                      if mode == "drain" else
                      (lambda m=m: cpp_live(exe["consumer"], name, args.count, m, exe["producer"])))
                     for label, m in CPP]
            cases += [("Python", label, (lambda f=f: py_drain(name, args.rounds, args.fill, f))
                       if mode == "drain" else
                       (lambda f=f: py_live(name, args.count // (1 if label == "read_batch" else 4),
                                            f, exe["producer"])))
                      for label, f in PYTHON]
            for lang, label, run in cases:
                best, best_cpu = 0.0, 0.0
                for _ in range(args.repeat):
                    n, s, errors, lost, cpu = run()
                    if errors or lost:
                        raise SystemExit("%s %s %s: %d sequence errors, %d lost" % (mode, lang, label, errors, lost))
                    best = max(best, n / s)
                    best_cpu = max(best_cpu, n / cpu if cpu > 0 else 0.0)
                rows.append((mode, lang, label, best, best_cpu))
        print("%-6s %-7s %-13s %14s %10s %8s %18s %8s" % ("mode", "lang", "consumer", "records/s", "MB/s", "vs C++",
                                                        "records/CPU-s", "vs C++"))
        for mode, lang, label, rate, per_cpu in rows:
            ref = next(x for x in rows if x[0] == mode and x[2] == "kx_ReadBatch")
            print("%-6s %-7s %-13s %14.0f %10.0f %7.2fx %18.0f %7.2fx" % (
                mode, lang, label, rate, rate * REC / 1e6, rate / ref[3], per_cpu, per_cpu / ref[4]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
