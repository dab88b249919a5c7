#!/usr/bin/env bash
# Benchmarks of the HDF5 recorder (about three minutes): writes its own
# section of docs/benchmarks.md (between record-bench markers; the rest of
# the file is left alone) and keeps the block in docs/record-bench.md.
#   BUILD=dir     build folder (default build)
#   DIR=folder    folder on the disk to measure (default: BUILD)
#   bench/record_bench.sh --splice   puts docs/record-bench.md back into a
#                                    regenerated docs/benchmarks.md
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if [ "${1:-}" = "--splice" ]; then
  exec /usr/bin/python3 bench/record_bench.py --splice docs/record-bench.md docs/benchmarks.md
fi
BUILD="${BUILD:-build}"
tool="$BUILD/tools/tolvane"
[ -x "$tool" ] || { echo "missing $tool: run 'make build' first" >&2; exit 1; }
DIR="${DIR:-$BUILD}"
TOLVANE_LIBRARY="$(pwd)/$BUILD/libtolvane.so" exec /usr/bin/python3 bench/record_bench.py \
  --tool "$(pwd)/$tool" --dir "$DIR" --docs docs "$@"
