#!/bin/sh
# The Wine prefix of one Windows test run: "up" makes a fresh prefix in the build tree and keeps
# its wineserver running (each program then starts in well under a second instead of waiting for
# a server), "down" stops that server. Only this prefix's server is ever touched.
#   wine_prefix.sh up|down PREFIX WINE WINESERVER
set -eu
action=$1 prefix=$2 wine=$3 wineserver=$4
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Console programs only: no window ever opens, whatever display the caller has.
unset DISPLAY WAYLAND_DISPLAY

case "$action" in
up)
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$prefix"
    mkdir -p "$prefix"
    # Its output must not be the test's: CTest would wait for the pipe to close.
    "$wineserver" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot -i </dev/null >/dev/null 2>&1
    # Wine's services link com1 to /dev/ttyS0 (and more) at every start; those are the machine's
    # ports, which no test may touch. The tests make their own links.
    find "$prefix/dosdevices" -maxdepth 1 -name 'com*' -exec rm -f {} +
    ;;
down)
    "$wineserver" -k 2>/dev/null || true
    ;;
*)
    echo "usage: wine_prefix.sh up|down PREFIX WINE WINESERVER" >&2
    exit 2
    ;;
esac
