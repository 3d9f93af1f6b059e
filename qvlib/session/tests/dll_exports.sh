#!/bin/sh
# qvlib.dll exports exactly the functions that qvlib.h declares with QV_API, by name: read from the
# DLL's export table, as a Windows host's GetProcAddress sees it.
#   dll_exports.sh QVLIB_DLL QVLIB_H OBJDUMP
set -eu
dll=$1 header=$2 objdump=$3
want="$(mktemp)" have="$(mktemp)"
trap 'rm -f "$want" "$have"' EXIT
sed -n 's/^QV_API [^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort > "$want"
"$objdump" -p "$dll" |
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' |
    sort > "$have"
if [ ! -s "$want" ]; then
    echo "no QV_API lines read from $header" >&2
    exit 1
fi
if ! diff -u "$want" "$have"; then
    echo "qvlib.dll's exports differ from qvlib.h (- only in the header, + only in the DLL)" >&2
    exit 1
fi
echo "$(wc -l < "$have") exports, as qvlib.h declares them"
