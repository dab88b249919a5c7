#!/bin/sh
# Runs the Windows build's tests under Wine, in a prefix of their own:
#   wine.sh up STATE      make a prefix in a temporary folder, start its wineserver
#   wine.sh run STATE PROGRAM ARGS...   run a Windows program in it
#   wine.sh down STATE    stop the wineserver, remove the prefix
# STATE is a file that holds the prefix's path between the three.
set -eu
cmd=$1 state=$2
shift 2
wine=${TOLVANE_WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=wine64
server=${TOLVANE_WINESERVER:-/usr/lib/wine/wineserver}
[ -x "$server" ] || server=wineserver
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case $cmd in
  up)
    prefix=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-wine.XXXXXX")
    echo "$prefix" > "$state"
    export WINEPREFIX=$prefix
    # A server that stays up between the tests' programs, until "down".
    # Neither it nor what wineboot starts may hold the caller's output
    # open: CTest waits for that to close.
    "$server" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot -i </dev/null >/dev/null 2>&1
    ;;
  run)
    WINEPREFIX=$(cat "$state")
    export WINEPREFIX
    exec "$wine" "$@"
    ;;
  down)
    [ -f "$state" ] || exit 0
    WINEPREFIX=$(cat "$state")
    export WINEPREFIX
    "$server" -k || true
    "$server" -w || true
    case $WINEPREFIX in */tolvane-wine.*) rm -rf "$WINEPREFIX" ;; esac
    rm -f "$state"
    ;;
  *) echo "wine.sh: unknown command '$cmd'" >&2; exit 2 ;;
esac
