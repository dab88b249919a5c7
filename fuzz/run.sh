#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan + UBSan, in build-fuzz/) and runs them
# for SECONDS in all (default 60): most of it on the stream target, the rest
# on the object-name target. Inputs the fuzzer finds go to build-fuzz/, so
# the checked-in starting inputs stay as they are; a crash saves its input
# there and fails the run.
set -euo pipefail
seconds="${1:-60}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

names_seconds=$(( seconds / 6 > 0 ? seconds / 6 : 1 ))
stream_seconds=$(( seconds - names_seconds > 0 ? seconds - names_seconds : 1 ))

run() {
    local target="$1" secs="$2"; shift 2
    local work="$build/corpus-$target" log="$build/$target.log"
    mkdir -p "$work"
    echo "fuzz: $target for ${secs}s"
    # Leaks are checked per input; an input taking over 60 s is a hang.
    if ! (cd "$build" && "./$target" -max_total_time="$secs" -timeout=60 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$build/$target-" "$work" "$@" >"$log" 2>&1); then
        tail -n 60 "$log"
        echo "fuzz: $target FAILED; input saved as $build/$target-*" >&2
        return 1
    fi
    local runs cov
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
    echo "fuzz: $target ran $runs inputs, no crash ($cov)"
}

run fuzz_stream "$stream_seconds" "$here/corpus"
run fuzz_names "$names_seconds"
