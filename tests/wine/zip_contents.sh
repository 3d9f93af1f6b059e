#!/bin/sh
# The Windows zip (cpack -G ZIP) holds the DLL, its import library and header, qvctl.exe and the
# manual as text, and qvctl.exe runs from the unpacked folder alone (no runtime DLL needed).
#   zip_contents.sh BUILD_DIR CPACK WINE_RUN
set -eu
build=$1 cpack=$2 wine_run=$3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$build" && "$cpack" -G ZIP -B "$work" > /dev/null)
zip="$(ls "$work"/*.zip)"
mkdir "$work/unpacked"
unzip -q "$zip" -d "$work/unpacked"
top="$(ls -d "$work"/unpacked/*/ | head -n 1)"
status=0
for file in bin/qvlib.dll bin/qvctl.exe lib/libqvlib.dll.a include/qvlib.h doc/qvctl.txt; do
    if [ ! -s "$top/$file" ]; then
        echo "missing from $(basename "$zip"): $file" >&2
        status=1
    fi
done
grep -q "qvctl" "$top/doc/qvctl.txt" || { echo "doc/qvctl.txt is not the manual" >&2; status=1; }
if ! "$wine_run" "$top/bin/qvctl.exe" --help > "$work/help.txt" 2>&1; then
    echo "qvctl.exe does not run from the unpacked folder:" >&2
    cat "$work/help.txt" >&2
    status=1
fi
[ "$status" -eq 0 ] && echo "$(basename "$zip"): complete, qvctl.exe runs alone"
exit "$status"
