#!/bin/sh
# One stream file, two systems: records written by the Windows build (under
# Wine) are read byte for byte by the Linux tool, and the other way round.
# With the Windows tool given, it too reads and writes them.
# Usage: two_systems.sh WINE_STATE WINDOWS_TEST_PROGRAM LINUX_TOOL [WINDOWS_TOOL]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
state=$1 exe=$2 tool=$3 wintool=${4:-}
n=500
dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-two.XXXXXX")
cleanup() {
  "$tool" rm -f "$dir/a" "$dir/b" "$dir/c" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
win() { "$here/wine.sh" run "$state" "$exe" --child "$@"; }

# Windows writes n records; it also writes them in the framed form
# ("4-byte length, bytes") that 'tolvane cat --raw' prints and 'tolvane write' takes.
win fill "Z:$dir/a" $n
win expect "Z:$dir/expected.raw" $n
"$tool" cat "$dir/a" --from-oldest --raw -n $n > "$dir/a.raw"
cmp "$dir/expected.raw" "$dir/a.raw"

# Linux writes the same records into a new stream; Windows reads them back.
"$tool" write "$dir/b" < "$dir/expected.raw"
win check "Z:$dir/b" $n

# Both files hold the same nodes, byte for byte.
node=1500 data=4096
cmp -i $data:$data -n $((n * node)) "$dir/a.#" "$dir/b.#"
echo "two systems: $n records each way, nodes identical"

[ -n "$wintool" ] || exit 0
# The Windows tool: cat of the stream Linux wrote, write of one Linux reads.
"$here/wine.sh" run "$state" "$wintool" cat "Z:$dir/b" --from-oldest --raw -n $n > "$dir/b.raw"
cmp "$dir/expected.raw" "$dir/b.raw"
"$here/wine.sh" run "$state" "$wintool" write "Z:$dir/c" < "$dir/expected.raw"
"$tool" cat "$dir/c" --from-oldest --raw -n $n > "$dir/c.raw"
cmp "$dir/expected.raw" "$dir/c.raw"
"$here/wine.sh" run "$state" "$wintool" info "Z:$dir/c" | grep -q "4,096 nodes of 1,496 bytes"
"$here/wine.sh" run "$state" "$wintool" rm "Z:$dir/c"
[ ! -e "$dir/c.#" ]
echo "the Windows tool: cat, write, info and rm on both systems' files"
