#!/usr/bin/env bash
# Runs `make TARGETS` ROUNDS times on cores 0 and 1 while stress-ng keeps
# four CPU hogs on the same two cores: a suite that passes here does not
# depend on timing. Prints one line per round (status, wall time) and a
# summary; exits non-zero if any round failed.
#   scripts/test-loaded.sh [ROUNDS] [TARGETS...]   (default: 10 test)
# LOADED_CORES picks two other cores (say 2,3) for a second run beside it.
set -uo pipefail
rounds="${1:-10}"
shift || true
targets=("${@:-test}")
cores="${LOADED_CORES:-0,1}"
cd "$(dirname "$0")/.."
bash scripts/deps.sh
taskset -c "$cores" stress-ng --cpu 4 --quiet &
load=$!
trap 'kill "$load" 2>/dev/null; wait "$load" 2>/dev/null' EXIT
failed=0
log="${TMPDIR:-/tmp}/tolvane-loaded.$$"
mkdir -p "$log"
for i in $(seq 1 "$rounds"); do
  for t in "${targets[@]}"; do
    start=$(date +%s%N)
    taskset -c "$cores" make "$t" JOBS=2 >"$log/$i-$t.log" 2>&1
    rc=$?
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    [ "$rc" -eq 0 ] || failed=$((failed + 1))
    printf 'round %2d  %-10s %s  %4d.%d s\n' "$i" "$t" "$([ "$rc" -eq 0 ] && echo pass || echo FAIL)" \
      $((ms / 1000)) $((ms % 1000 / 100))
    [ "$rc" -eq 0 ] || grep -E '\*\*\*|FAILED|Failed' "$log/$i-$t.log" | head -20
  done
done
echo "$failed failed of $((rounds * ${#targets[@]})) runs; logs in $log"
[ "$failed" -eq 0 ]
