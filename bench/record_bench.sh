#!/usr/bin/env bash
# Benchmarks of the HDF5 recorder (about six minutes; `make bench` runs it
# after the rest): writes its own section of OUT/benchmarks.md (between
# record-bench markers; the rest of the file is left alone) and keeps the
# block in OUT/record-bench.md.
#   BUILD=dir     build folder (default build)
#   DIR=folder    folder on the disk to measure (default: BUILD)
#   OUT=folder    where the report is (default docs)
#   bench/record_bench.sh --splice   puts OUT/record-bench.md back into a
#                                    regenerated OUT/benchmarks.md
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if [ "${1:-}" = "--splice" ]; then
  exec /usr/bin/python3 bench/record_bench.py --splice "${OUT:-docs}/record-bench.md" "${OUT:-docs}/benchmarks.md"
fi
BUILD="${BUILD:-build}"
tool="$BUILD/tools/tolvane"
[ -x "$tool" ] || { echo "missing $tool: run 'make build' first" >&2; exit 1; }
DIR="${DIR:-$BUILD}"
TOLVANE_LIBRARY="$(realpath "$BUILD")/libtolvane.so" exec /usr/bin/python3 bench/record_bench.py \
  --tool "$(realpath "$tool")" --dir "$DIR" --docs "${OUT:-docs}" "$@"
