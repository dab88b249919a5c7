#!/usr/bin/env python3
"""Benchmarks of `tolvane record` / `tolvane replay` on this machine's disk.

Writes a Markdown block (its own section) to docs/record-bench.md and puts it
into docs/benchmarks.md between its markers, leaving the rest of that file
alone. Run through bench/record_bench.sh.

  sustained   generate at 20,000 blocks/s for 60 s, recorded: records lost
  flat out    generator flat out, recorder throughput vs dd conv=fdatasync of
              the same volume on the same disk, with and without compression
              (deflate, lz4), CPU per record
  replay      a 1,000 records/s recording replayed into a second stream that is
              recorded too: error of each inter-record spacing, p50/p99/max
"""

import argparse
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np

STREAMS = None  # stream files live on tmpfs, as in deployments; recordings go to the disk measured
BEGIN = "<!-- record-bench:begin -->"
END = "<!-- record-bench:end -->"


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


class Proc:
    """A child whose CPU time is taken from wait4 when it ends."""

    def __init__(self, args, **kw):
        self.p = subprocess.Popen(args, **kw)
        self.cpu = None

    def signal(self, sig):
        self.p.send_signal(sig)

    def wait(self):
        _, status, ru = os.wait4(self.p.pid, 0)
        self.p.returncode = os.waitstatus_to_exitcode(status)
        self.cpu = ru.ru_utime + ru.ru_stime
        return self.p.returncode


def last_status(path):
    last = {}
    with open(path) as f:
        for line in f:
            word, *fields = line.split()
            if fields:
                last = {"word": word, **dict(x.split("=", 1) for x in fields)}
    return last


def wait_status(path, cond, limit=600):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        s = last_status(path) if os.path.exists(path) else {}
        if s and cond(s):
            return s
        time.sleep(0.05)
    raise RuntimeError(f"recorder status never reached the condition ({path})")


def record(tool, stream, out, status, *extra):
    f = open(status, "w")
    r = Proc([tool, "record", stream, "--out", out, "--status", "-q", "--overwrite", *extra], stdout=f)
    wait_status(status, lambda s: True)
    return r


def files_bytes(out):
    stem = out[:-3]
    return sum(os.path.getsize(os.path.join(os.path.dirname(out), n)) for n in os.listdir(os.path.dirname(out))
               if os.path.join(os.path.dirname(out), n).startswith(stem) and n.endswith(".h5"))


def remove_outputs(d):
    for n in os.listdir(d):
        if (n.endswith(".h5") and n != "seed.h5") or n.endswith(".bin"):
            os.unlink(os.path.join(d, n))


def sustained(tool, d, rate, seconds):
    a, out, st = f"{STREAMS}/sus", f"{d}/sustained.h5", f"{d}/sus.status"
    subprocess.run([tool, "generate", a, "-n", "1", "-q"], check=True)
    r = record(tool, a, out, st)
    t0 = time.monotonic()
    g = subprocess.run([tool, "generate", a, "-r", str(rate), "-s", str(seconds), "-q", "--status"],
                       capture_output=True, text=True, check=True)
    gen_s = time.monotonic() - t0
    n = int(re.findall(r"^done (\d+)$", g.stdout, re.M)[-1])
    # Every block was seen once received + lost reaches the count.
    s = wait_status(st, lambda s: int(s["records"]) + int(s["lost"]) >= n)
    r.signal(signal.SIGINT)
    r.wait()
    s = last_status(st)
    res = {"blocks": n, "gen_rate": n / gen_s, "records": int(s["records"]), "lost": int(s["lost"]),
           "mb": files_bytes(out) / 1e6, "cpu_us": r.cpu / max(1, int(s["records"])) * 1e6,
           "cpu_share": r.cpu / gen_s}
    remove_outputs(d)
    return res


def dd_rate(d, nbytes, direct=False):
    """Sequential write bandwidth of the volume: dd of nbytes with an fdatasync,
    after a sync so that no earlier write-back is charged to it; direct: past
    the page cache (O_DIRECT, 4 MB writes), what the device takes."""
    path = f"{d}/dd.bin"
    bs = 4 if direct else 1
    count = max(1, int(nbytes / 1048576 / bs))
    subprocess.run(["sync"], check=True)
    t0 = time.monotonic()
    subprocess.run(["dd", "if=/dev/zero", f"of={path}", f"bs={bs}M", f"count={count}", "conv=fdatasync",
                    *(["oflag=direct"] if direct else [])], check=True, capture_output=True)
    mb = count * bs
    dt = time.monotonic() - t0
    os.unlink(path)
    return mb * 1048576 / dt / 1e6


def seed(tool, d):
    """4,000 generated blocks, recorded: replayed in a loop they make a
    producer far faster than the generator's synthesis."""
    a, out, st = f"{STREAMS}/seed", f"{d}/seed.h5", f"{d}/seed.status"
    subprocess.run([tool, "generate", a, "-n", "1", "-q"], check=True)
    r = record(tool, a, out, st, "--no-decode")
    subprocess.run([tool, "generate", a, "-n", "4000", "-r", "40000", "-q"], check=True)
    wait_status(st, lambda s: int(s["records"]) + int(s["lost"]) >= 4000)
    r.signal(signal.SIGINT)
    r.wait()
    return out


def flat_out(tool, d, src, seconds, extra, dd_bytes):
    """The recorder between two dd runs of the same volume, each after a sync."""
    a, out, st = f"{STREAMS}/flat", f"{d}/flat.h5", f"{d}/flat.status"
    dd_before = dd_rate(d, dd_bytes)
    subprocess.run([tool, "write", a, "--item-size", "1496"], check=True, stdin=subprocess.DEVNULL)
    subprocess.run(["sync"], check=True)
    r = record(tool, a, out, st, *extra)
    t0 = time.monotonic()
    g = Proc([tool, "replay", src, a, "--loop", "--rate", "0", "-q"])
    time.sleep(seconds)
    g.signal(signal.SIGINT)
    g.wait()
    r.signal(signal.SIGINT)  # what is queued, the final flush and fsync count in the time
    r.wait()
    dt = time.monotonic() - t0
    s = last_status(st)
    nbytes = files_bytes(out)
    res = {"records": int(s["records"]), "lost": int(s["lost"]), "seconds": dt, "rate": int(s["records"]) / dt,
           "payload_mbs": int(s["bytes"]) / dt / 1e6, "file_mbs": nbytes / dt / 1e6, "file_mb": nbytes / 1e6,
           "cpu_us": r.cpu / max(1, int(s["records"])) * 1e6, "dd_before": dd_before}
    remove_outputs(d)
    res["dd_after"] = dd_rate(d, dd_bytes)
    res["dd_mbs"] = (dd_before + res["dd_after"]) / 2
    res["direct_mbs"] = dd_rate(d, dd_bytes, direct=True)
    return res


def original_recording(tool, d, rate, seconds):
    """The generator at `rate` blocks/s, recorded: the spacing a replay aims at."""
    a, o1, s1 = f"{STREAMS}/rp_src", f"{d}/orig.h5", f"{d}/o1.status"
    subprocess.run([tool, "generate", a, "-n", "1", "-q"], check=True)
    r = record(tool, a, o1, s1, "--no-decode")
    subprocess.run([tool, "generate", a, "-r", str(rate), "-s", str(seconds), "-q"], check=True)
    wait_status(s1, lambda s: int(s["records"]) >= rate * seconds * 0.9)
    r.signal(signal.SIGINT)
    r.wait()
    with h5py.File(o1, "r") as f:
        return o1, f["records/recv_ns"][:]


def spacing(tool, d, orig, t1, stream, load_cores=0):
    """Replays orig into a stream that a second recorder stores (a consumer
    that sleeps until records come, as most do), optionally with CPU hogs on
    the same cores. Error of each inter-record spacing against the
    recording's, in microseconds."""
    o2, s2 = f"{d}/replayed.h5", f"{d}/o2.status"
    subprocess.run([tool, "write", stream, "--item-size", "1496"], check=True, stdin=subprocess.DEVNULL)
    r2 = record(tool, stream, o2, s2, "--no-decode")
    hogs = None
    if load_cores:
        hogs = subprocess.Popen(["stress-ng", "--cpu", str(load_cores), "--quiet"], stdout=subprocess.DEVNULL)
    try:
        subprocess.run([tool, "replay", orig, stream, "-q"], check=True)
    finally:
        if hogs:
            hogs.send_signal(signal.SIGINT)
            hogs.wait()
    wait_status(s2, lambda s: int(s["records"]) + int(s["lost"]) >= len(t1))
    r2.signal(signal.SIGINT)
    r2.wait()
    with h5py.File(o2, "r") as f:
        t2 = f["records/recv_ns"][:]
    os.unlink(o2)
    k = min(len(t1), len(t2))
    err = np.abs(np.diff(t2[:k]) - np.diff(t1[:k])) / 1e3
    if os.environ.get("RECORD_BENCH_DUMP"):
        np.save(os.environ["RECORD_BENCH_DUMP"] + f".{load_cores}.npy", np.stack([t1[:k], t2[:k]]))
    return {"records": k, "p50": np.percentile(err, 50), "p99": np.percentile(err, 99), "max": err.max(),
            "mean_gap_us": float(np.mean(np.diff(t1[:k]))) / 1e3, "hogs": load_cores}


FLAT_CONFIGS = [
    ("raw + decoded", []),
    ("raw + decoded, deflate 1 + shuffle", ["--compress", "1"]),
    ("raw + decoded, lz4 (Blosc, bit shuffle)", ["--compress", "lz4"]),
    ("raw only (`--no-decode`)", ["--no-decode"]),
    ("raw only, deflate 1", ["--no-decode", "--compress", "1"]),
    ("raw only, lz4", ["--no-decode", "--compress", "lz4"]),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--dir", required=True, help="folder on the disk to measure")
    ap.add_argument("--docs", required=True)
    ap.add_argument("--sustained-s", type=int, default=60)
    ap.add_argument("--flat-s", type=int, default=15)
    ap.add_argument("--replay-s", type=int, default=20)
    ap.add_argument("--dd-mb", type=int, default=3000, help="size of each dd run")
    ap.add_argument("--rounds", type=int, default=2, help="flat-out runs of each configuration")
    a = ap.parse_args()
    global STREAMS
    d = tempfile.mkdtemp(prefix="record-bench.", dir=a.dir)
    STREAMS = tempfile.mkdtemp(prefix="record-bench.", dir="/dev/shm")
    load0 = open("/proc/loadavg").read().split()[:3]
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    t_run = time.monotonic()
    try:
        sus = sustained(a.tool, d, 20000, a.sustained_s)
        print("sustained", sus, flush=True)
        src = seed(a.tool, d)
        flats = {name: [] for name, _ in FLAT_CONFIGS}
        for _ in range(a.rounds):  # rounds interleaved: the disk's mood changes by the minute
            for name, extra in FLAT_CONFIGS:
                flats[name].append(flat_out(a.tool, d, src, a.flat_s, extra, a.dd_mb * 1048576))
                print("flat out", name, flats[name][-1], flush=True)
        orig, t1 = original_recording(a.tool, d, 1000, a.replay_s)
        sp = spacing(a.tool, d, orig, t1, f"{STREAMS}/rp_dst")
        print("spacing", sp, flush=True)
        sp_load = spacing(a.tool, d, orig, t1, f"{STREAMS}/rp_dst_load", load_cores=len(os.sched_getaffinity(0)))
        print("spacing under load", sp_load, flush=True)
    finally:
        for n in os.listdir(STREAMS):
            if n.endswith(".#"):
                subprocess.run([sys.executable, "-c", "import sys, tolvane; tolvane.remove_stream(sys.argv[1])",
                                os.path.join(STREAMS, n[:-2])], capture_output=True,
                               env={**os.environ, "PYTHONPATH": os.path.join(os.path.dirname(__file__), "..", "python")})
        shutil.rmtree(d, ignore_errors=True)
        shutil.rmtree(STREAMS, ignore_errors=True)
    load1 = open("/proc/loadavg").read().split()[:3]
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    fs = subprocess.run(["df", "--output=source,fstype", a.dir], capture_output=True, text=True).stdout.split("\n")[1]

    def flat_row(name, runs):
        med = {k: float(np.median([r[k] for r in runs])) for k in runs[0]}

        def ratio(k, ref):
            v = [100 * r[k] / r[ref] for r in runs]
            return f"{np.median(v):.0f}% ({min(v):.0f}–{max(v):.0f})"

        dd = ", ".join(f"{r['dd_before']:.0f} / {r['dd_after']:.0f}" for r in runs)
        direct = ", ".join(f"{r['direct_mbs']:.0f}" for r in runs)
        stored = np.median([r["file_mbs"] / r["payload_mbs"] for r in runs])
        return (f"| {name} | {med['rate']:,.0f} | {med['payload_mbs']:.0f} | {med['file_mbs']:.0f} | "
                f"{stored:.2f} | {dd} | {ratio('payload_mbs', 'dd_mbs')} | {ratio('file_mbs', 'dd_mbs')} | "
                f"{direct} | {ratio('payload_mbs', 'direct_mbs')} | {med['lost']:,.0f} | {med['cpu_us']:.1f} |")

    def spacing_row(name, r):
        return f"| {name} | {r['records']:,} | {r['p50']:.0f} µs | {r['p99']:.0f} µs | {r['max']:,.0f} µs |"

    flat_rows = "\n".join(flat_row(name, runs) for name, runs in flats.items())
    spacing_rows = "\n".join([spacing_row("no added load", sp),
                               spacing_row(f"{sp_load['hogs']} CPU hogs on the same cores", sp_load)])
    block = f"""{BEGIN}
## Recording to HDF5 (`tolvane record` / `tolvane replay`)

Produced by `bench/record_bench.sh` (part of `make bench`; alone it rewrites this section only).

- date: {started}, Tolvane commit {commit}, duration {time.monotonic() - t_run:.0f} s
- machine: {cpu_model()}, {os.cpu_count()} cores, {len(os.sched_getaffinity(0))} of them given to the benchmark, shared with other work: load average {' '.join(load0)} before, {' '.join(load1)} after
- disk: `{fs.strip()}`, recordings in a folder on it, stream files on tmpfs (/dev/shm); records: one `TDataArray` (1,492 bytes) per block, 340 channels
- recorder defaults: flush (with fsync) every 1 s, decoded blocks stored beside the raw records

### Sustained: generator at 20,000 blocks/s for {a.sustained_s} s

| blocks written | generator rate | stored | lost | files | recorder CPU per record | recorder CPU (share of one core) |
|---:|---:|---:|---:|---:|---:|---:|
| {sus['blocks']:,} | {sus['gen_rate']:,.0f}/s | {sus['records']:,} | {sus['lost']:,} | {sus['mb']:.0f} MB | {sus['cpu_us']:.1f} µs | {100 * sus['cpu_share']:.0f}% |

### Flat out: a producer as fast as it goes for {a.flat_s} s, the recorder takes what it can

The producer is `tolvane replay --loop --rate 0` of 4,000 generated blocks (the generator's own synthesis is slower than the recorder). Throughput is over the whole run including the final flush and fsync. The disk's sequential write bandwidth is `dd if=/dev/zero bs=1M count={a.dd_mb} conv=fdatasync` of the same volume, run just before and just after each recording, each after a `sync`; each run's ratios are against the mean of its two dd figures. "dd direct" is the same amount written past the page cache (`bs=4M oflag=direct conv=fdatasync`) after each run: what the device itself takes. {a.rounds} runs of each configuration, interleaved; figures are medians, ratios median (min–max). "Payload" is record bytes taken from the stream; "file" is what reached the disk (raw records, decoded blocks, indexes; compressed, when asked); "file / payload" is the stored size (below 1: the compression ratio). Lost = records the writer overwrote before the recorder read them (expected: the producer outruns the recorder). CPU per record: the recorder's user + system time (all its threads) divided by the records it stored. Compressed runs use the recorder's default of one compressing thread fewer than the processors it may use ({len(os.sched_getaffinity(0)) - 1} here); "lz4" is `--compress lz4`, Blosc (HDF5 filter 32001) with LZ4 and bit shuffle.

| recorder | records/s | payload MB/s | file MB/s | file / payload | dd MB/s before / after | payload / dd | file / dd | dd direct MB/s | payload / dd direct | lost | CPU per record (µs) |
|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|
{flat_rows}

### Replay timing at 1,000 records/s

A recording of the generator at 1,000 blocks/s ({sp['records']:,} records, mean spacing {sp['mean_gap_us']:.0f} µs) is replayed into a second stream that a second recorder stores; error = |spacing between two records as the second recorder received them − the same spacing in the original recording|. The second recorder sleeps until records come, so its own wake-up delays count in the error. Under load: {sp_load['hogs']} CPU hogs (`stress-ng --cpu {sp_load['hogs']}`) on the same cores as the replay and the recorder.

| run | records | p50 error | p99 error | max error |
|---|---:|---:|---:|---:|
{spacing_rows}
{END}
"""
    os.makedirs(a.docs, exist_ok=True)
    with open(os.path.join(a.docs, "record-bench.md"), "w") as f:
        f.write(block)
    splice(os.path.join(a.docs, "benchmarks.md"), block)
    print(block)


def splice(path, block):
    text = open(path).read() if os.path.exists(path) else "# Benchmarks\n"
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        text = head + block.rstrip("\n") + rest.split(END, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n" + block
    with open(path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--splice":  # after benchmarks.md was regenerated
        splice(sys.argv[3], open(sys.argv[2]).read())
    else:
        main()
