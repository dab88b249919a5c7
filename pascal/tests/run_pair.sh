#!/usr/bin/env bash
# Runs a consumer and a producer as two processes, in the order the ring
# needs: the consumer first, the producer once the consumer's first line
# on stdout ("ready" or any line) says that it holds its reader slot; the
# producer gets that line on its stdin. Then prints the rest of the
# consumer's output and requires each EXPECT pattern (grep -E) in it.
#   run_pair.sh DIR 'CONSUMER ARGS' 'PRODUCER ARGS' [EXPECT...]
# DIR is emptied first; the commands run in it. Status 0 only when both
# programs end with 0 and every pattern is found.
set -u
dir=$1 consumer=$2 producer=$3
shift 3
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 1
exec 3< <(exec $consumer)
cpid=$!
if ! IFS= read -r -t 120 line <&3; then  # only a hung consumer reaches 120 s
  echo "consumer printed nothing"; kill "$cpid" 2>/dev/null; exit 1
fi
printf '%s\n' "$line" | $producer
pstatus=$?
rest=$(cat <&3)
wait "$cpid"
cstatus=$?
printf '%s\n%s\n' "$line" "$rest"
echo "consumer exit $cstatus, producer exit $pstatus"
[ "$cstatus" -eq 0 ] && [ "$pstatus" -eq 0 ] || exit 1
for want in "$@"; do
  grep -Eq -- "$want" <<<"$rest" || { echo "missing in the consumer's output: $want"; exit 1; }
done
