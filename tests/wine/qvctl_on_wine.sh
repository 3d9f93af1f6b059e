#!/bin/sh
# qvctl.exe under Wine against the simulated devices on COM3 and COM4 (with_simulator.sh):
# info and write with JSON output, a batch over both ports, and the commands this build leaves
# out.   qvctl_on_wine.sh QVCTL_EXE WORK_DIR
set -u
qvctl=$1 work=$2
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
# run EXPECTED_EXIT ARG...: qvctl's standard output in $out, its standard error in $err.
run() {
    expected=$1
    shift
    out="$("$QV_WINE_RUN" "$qvctl" "$@" 2> "$work/stderr")"
    code=$?
    err="$(cat "$work/stderr")"
    [ "$code" -eq "$expected" ] || fail "qvctl $* ended with $code, not $expected: $out $err"
}
has() {  # has TEXT PATTERN WHAT
    printf '%s' "$1" | grep -q -- "$2" || fail "$3: no $2 in: $1"
}
mkdir -p "$work"

# The ports Windows knows, each tried: the simulated two are free.
run 0 --json ports
has "$out" '"port":3,"state":"free"' "ports"
has "$out" '"port":4,"state":"free"' "ports"

run 0 --port 3 --json info
has "$out" '"firmware":"1.20"' "info"
has "$out" '"serial_number":"Z31A0012003"' "info"
has "$out" '"ok":true' "info"

# A database image: progress events on the way, the device's verdict at the end.
head -c 20000 /dev/urandom > "$work/db.bin"
# The prefix's drive Z: is the machine's root folder.
run 0 --port 4 --json write db "Z:$(printf '%s' "$work/db.bin" | tr / '\\')"
has "$out" '"event":"progress"' "write"
has "$out" '"verdict":"WriteSucceed!"' "write"
has "$out" '"bytes":20000' "write"

# The port as Windows names it.
run 0 --device '\\.\COM4' --json info
has "$out" '"serial_number":"Z31A0012004"' "info --device"

# A batch over both ports works without the records store.
run 0 --json batch --ports 3-4 --check-version
has "$out" 'Z31A0012003' "batch"
has "$out" 'Z31A0012004' "batch"

# No device on COM12: exit 3 with the reason.
run 3 --port 12 --json info
has "$err" 'no such port' "info on COM12"

# What this build leaves out says so.
run 2 records list
has "$err" 'later version' "records"
run 2 --json watch --find Z31STD
has "$err" 'later version' "watch"
run 0 --help
has "$out" 'wait for a later' "--help"

[ "$failures" -eq 0 ] && echo "qvctl.exe: all checks passed"
exit "$failures"
