#!/usr/bin/env bash
# make bench: runs every benchmark of the project in one go (about twelve
# minutes on 8 cores, six of them the recorder's) and writes
# docs/benchmarks.md with its charts.
# `make bench` has built build/ already; BUILD=dir points elsewhere.
# REPEATS, SAT_SECONDS, LAT_SECONDS shorten or lengthen the run.
# DISK_DIR (default /var/tmp) is the disk-backed folder the writer and the
# one-to-one case run in as well as in /dev/shm.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
BUILD="${BUILD:-build}"
REPEATS="${REPEATS:-5}"
SAT_SECONDS="${SAT_SECONDS:-1}"
LAT_SECONDS="${LAT_SECONDS:-1}"
WAKE_RATE=1000
WAKE_SECONDS=2
MULTI_RATE=100000
IDLE_SECONDS=3
FAULT_SECONDS="${FAULT_SECONDS:-40}"  # longer than the kernel's 30 s before it writes a dirty page back
FAULT_RATE=20000
OUT="${OUT:-docs}"

bash scripts/deps.sh
tv="$BUILD/bench/tvbench"
wb="$BUILD/bench/tolvane_write_bench"
for b in "$tv" "$wb"; do
  [ -x "$b" ] || { echo "missing $b: run 'make build' first" >&2; exit 1; }
done

work="$(mktemp -d /tmp/tvbench-run.XXXXXX)"
roudi_pid=""
cleanup() {
  if [ -n "$roudi_pid" ]; then kill "$roudi_pid" 2>/dev/null || true; wait "$roudi_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  if [ -n "${disk_work:-}" ]; then rm -rf "$disk_work"; fi
}
trap cleanup EXIT
results="$work/results.tsv"
: > "$results"
errors="$work/errors.log"
start=$(date +%s)
# The commit measured; a tree with changes beyond the report's own files says so.
commit="$(git rev-parse --short=10 HEAD 2>/dev/null || echo unknown)"
if [ -n "$(git status --porcelain --untracked-files=no -- . ':!docs' 2>/dev/null)" ]; then
  commit="$commit plus uncommitted changes"
fi
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

cores=$(nproc)
# Every count runs even on fewer cores (then consumers share them).
consumer_counts="1 4 7"

# The folders streams live in: tmpfs, and one backed by a disk, whose
# shared mappings the kernel writes back.
shm_dir=/dev/shm
disk_dir="${DISK_DIR:-/var/tmp}"
fstype() { findmnt -n -o FSTYPE -T "$1" 2>/dev/null || stat -f -c %T "$1" 2>/dev/null || echo unknown; }
folders="shm"
disk_work=""
if [ -d "$disk_dir" ] && [ "$(fstype "$disk_dir")" != tmpfs ]; then
  disk_work="$(mktemp -d "$disk_dir/tvbench-disk.XXXXXX")"
  folders="shm disk"
else
  echo "$disk_dir is not a disk-backed folder: the disk runs are left out (set DISK_DIR)" >&2
fi
folder_of() { if [ "$1" = disk ]; then echo "$disk_work"; else echo "$shm_dir"; fi; }

# iceoryx needs its daemon: started here, stopped by its pid on exit (one
# that is already running is used as it is).
transports="$("$tv" list | cut -f1 | grep -v '^bare_ring$')"
if echo "$transports" | grep -qx iceoryx; then
  if pgrep -x iox-roudi >/dev/null; then
    echo "using the iox-roudi already running" >&2
  elif command -v iox-roudi >/dev/null; then
    iox-roudi > "$work/roudi.log" 2>&1 &
    roudi_pid=$!
    for _ in $(seq 1 100); do grep -q "RouDi is ready" "$work/roudi.log" && break; sleep 0.1; done
    if ! grep -q "RouDi is ready" "$work/roudi.log"; then
      echo "iox-roudi did not start; iceoryx left out" >&2
      kill "$roudi_pid" 2>/dev/null || true; roudi_pid=""
      transports="$(echo "$transports" | grep -vx iceoryx)"
    fi
  else
    transports="$(echo "$transports" | grep -vx iceoryx)"
  fi
fi

point() {  # one measurement; a failed point is logged and the run goes on
  echo "  $*" >&2
  if ! timeout 120 "$tv" "$@" >> "$results" 2>> "$errors"; then
    echo "  FAILED: $*" | tee -a "$errors" >&2
  fi
}

disk_point() {  # one measurement with the stream in the disk-backed folder, as transport@disk
  echo "  (disk) $*" >&2
  if ! TVB_DIR="$disk_work" timeout 120 "$tv" "$@" > "$work/disk.tsv" 2>> "$errors"; then
    echo "  FAILED (disk): $*" | tee -a "$errors" >&2
  fi
  awk -F'\t' 'BEGIN{OFS="\t"} {$2=$2"@disk"; print}' "$work/disk.tsv" >> "$results"
}

echo "== limits and the writer alone" >&2
for r in $(seq 1 "$REPEATS"); do
  "$tv" limits "$r" |
    awk -F'\t' -v r="$r" 'BEGIN{OFS="\t"} {$3=0; $4=1; $5=r; print}' >> "$results"
  # CPU time per iteration: a benchmark preempted by other work does not count the time it waited.
  for f in $folders; do
    "$wb" --dir="$(folder_of "$f")" --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null |
      awk -F, -v r="$r" -v f="$f" '/^"BM_/ {gsub(/"/, "", $1); printf "gbench\t%s@%s\t0\t0\t%d\tns\t%s\n", $1, f, r, $4}' \
        >> "$results"
  done
done

echo "== saturation ($SAT_SECONDS s per point; consumers: $consumer_counts)" >&2
for r in $(seq 1 "$REPEATS"); do
  for c in $consumer_counts; do
    for t in bare_ring $transports; do point sat "$t" "$c" "$SAT_SECONDS" "$r"; done
  done
  if [ -n "$disk_work" ]; then disk_point sat tolvane 1 "$SAT_SECONDS" "$r"; fi
  # One writer, eight readers (the slot limit), both ways of reading.
  for t in tolvane tolvane_plain tolvane_batchpoll; do point sat "$t" 8 "$SAT_SECONDS" "$r"; done
done

echo "== paced latency" >&2
for r in $(seq 1 "$REPEATS"); do
  for rate in 10000 100000; do
    for t in bare_ring $transports; do point lat "$t" 1 "$rate" "$LAT_SECONDS" "$r"; done
  done
  for t in tolvane tolvane_plain tolvane_batchpoll; do point lat "$t" 8 "$MULTI_RATE" "$LAT_SECONDS" "$r"; done
  if [ -n "$disk_work" ]; then disk_point lat tolvane 1 100000 "$LAT_SECONDS" "$r"; fi
  for t in tolvane unix_seqpacket; do point lat "$t" 1 "$WAKE_RATE" "$WAKE_SECONDS" "$r"; done
  echo "  ext idle $IDLE_SECONDS" >&2
  "$tv" ext idle "$IDLE_SECONDS" | awk -F'\t' -v r="$r" 'BEGIN{OFS="\t"} {$5=r; print}' >> "$results" 2>> "$errors" ||
    echo "  FAILED: ext idle" | tee -a "$errors" >&2
done

echo "== a paced writer in each folder ($FAULT_SECONDS s each, at the same time)" >&2
fault_pids=""
for f in $folders; do
  tag=""; [ "$f" = disk ] && tag="@disk"
  TVB_DIR="$(folder_of "$f")" "$tv" ext faults "$FAULT_SECONDS" "$FAULT_RATE" 2>> "$errors" |
    awk -F'\t' -v tag="$tag" 'BEGIN{OFS="\t"} {$2=$2 tag; $5=1; print}' > "$work/faults-$f.tsv" &
  fault_pids="$fault_pids $!"
done
for p in $fault_pids; do wait "$p" || echo "  FAILED: ext faults" | tee -a "$errors" >&2; done
cat "$work"/faults-*.tsv >> "$results"

elapsed=$(( $(date +%s) - start ))
ver() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "not installed"; }
meta="$work/meta.tsv"
{
  printf 'date\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
  # nproc counts the cores this run may use (taskset): say which, when not all.
  if [ "$cores" -lt "$(nproc --all)" ]; then
    where="run on cores $(taskset -pc $$ | sed 's/.*: //') of $(nproc --all)"
  else
    where="$cores cores, all used"
  fi
  printf 'machine\t%s, %s, %s GiB memory, Linux %s\n' \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')" "$where" \
    "$(awk '/MemTotal/ {printf "%d", $2/1048576}' /proc/meminfo)" "$(uname -r)"
  printf 'Tolvane\t%s (commit %s)\n' "$(sed -n 's/^project(Tolvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" "$commit"
  printf 'compiler\t%s, build type %s\n' "$(g++ --version | head -1)" \
    "$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD/CMakeCache.txt")"
  printf 'peers\tBoost %s, libzmq %s, iceoryx %s, kernel sockets/pipes/mqueue\n' \
    "$(ver libboost-dev)" "$(ver libzmq3-dev)" "$(ver iceoryx)"
  printf 'Google Benchmark\t%s\n' "$(ver libbenchmark-dev)"
  printf 'repeats\t%s\n' "$REPEATS"
  printf 'sat_seconds\t%s\n' "$SAT_SECONDS"
  printf 'lat_seconds\t%s\n' "$LAT_SECONDS"
  printf 'multi_rate\t%s\n' "$MULTI_RATE"
  printf 'wake_rate\t%s\n' "$WAKE_RATE"
  printf 'idle_seconds\t%s\n' "$IDLE_SECONDS"
  printf 'fault_seconds\t%s\n' "$FAULT_SECONDS"
  printf 'fault_rate\t%s\n' "$FAULT_RATE"
  printf 'consumer counts\t%s (and 8 for Tolvane)\n' "$consumer_counts"
  printf 'stream folders\t%s (%s)%s\n' "$shm_dir" "$(fstype "$shm_dir")" \
    "$([ -n "$disk_work" ] && printf ', %s (%s, disk-backed)' "$disk_dir" "$(fstype "$disk_dir")")"
  printf 'duration of the run\t%s s\n' "$elapsed"
  printf 'load average before / after (other work on the machine)\t%s / %s\n' "$load_before" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  if [ -s "$errors" ]; then
    printf 'failed points\t%s\n' "$(grep -c FAILED "$errors" || true)"
  fi
} > "$meta"

"$tv" report "$results" "$meta" "$work"
mkdir -p "$OUT"
cp "$work/benchmarks.md" "$OUT/benchmarks.md"
# The relay's figures come from its own benchmark (tests/bridge/bridge_bench);
# the report repeats its table of results and links to docs/bridge.md for the rest.
if [ -f docs/bridge.md ]; then
  {
    printf '\n## Relay to other hosts through NATS JetStream\n\n'
    printf 'Measured separately by tests/bridge/bridge_bench; how, and what the figures mean: [bridge.md](bridge.md).\n\n'
    sed -n '/^## Measurements/,/^## /p' docs/bridge.md | awk '/^\|/ {print; t=1; next} t {exit}'
  } >> "$OUT/benchmarks.md"
fi
# The live view's figures likewise (tests/serve/bench_serve.mjs, docs/serve.md).
if [ -f docs/serve.md ]; then
  {
    printf '\n## Live view: tolvane serve\n\n'
    printf 'Measured separately by tests/serve/bench_serve.mjs; from docs/serve.md:\n\n'
    sed -n '/^## Measurements/,$p' docs/serve.md | sed '1,2d'
  } >> "$OUT/benchmarks.md"
fi
# The recorder's figures: its own benchmark (bench/record_bench.sh) adds its section.
if [ -x "$BUILD/tools/tolvane" ] && "$BUILD/tools/tolvane" record --help >/dev/null 2>&1; then
  echo "== recording to HDF5" >&2
  BUILD="$BUILD" OUT="$OUT" bash bench/record_bench.sh > "$work/record.log" 2>&1 ||
    { echo "  FAILED: record benchmark" | tee -a "$errors" >&2; tail -5 "$work/record.log" >> "$errors"; }
fi
cp "$results" "$OUT/bench-results.tsv"
if command -v gnuplot >/dev/null; then
  gnuplot -e "datadir='$work'; outdir='$OUT'" bench/charts.gp
else
  echo "gnuplot missing: charts not drawn" >&2
fi
[ -s "$errors" ] && { echo "== problems (see above):" >&2; grep -v '^\s*$' "$errors" | tail -20 >&2; }
echo "wrote $OUT/benchmarks.md, $OUT/bench-throughput.png, $OUT/bench-latency.png in ${elapsed}s" >&2
