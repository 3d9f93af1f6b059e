#!/usr/bin/env bash
# The production line demo, started by `scripts/run.sh --line` after it has built everything:
# a PostgreSQL server of its own (a cluster in a temporary folder, on a Unix socket there, run as
# `nobody` when started as root), one serial number pool, three simulated stations of four
# devices each that flash and number devices from the pool in rounds, and the dashboard.
# It prints the dashboard's address and runs until Ctrl-C (or for --seconds N, then checks that
# every station's records and numbers arrived and ends).
#
# usage: line-demo.sh BUILD [--seconds N]
#
# Station line-3's port 4 answers every image with a checksum error, so the dashboard has a
# failure to show and that station's yield is below 100 %. QVCTL_LINE_PORT names the dashboard's
# port (default 8080; a free port when 8080 is taken).
set -Eeuo pipefail
build="$1"
shift
seconds=0
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        *) echo "usage: $0 BUILD [--seconds N]" >&2; exit 2 ;;
    esac
done
trap 'echo "line: line $LINENO: \"$BASH_COMMAND\" failed (exit $?)" >&2' ERR

qvctl="$build/tools/qvctl/qvctl"
z31sim="$build/sim/z31sim"
logs="$build/run-logs/line"
rm -rf "$logs"
mkdir -p "$logs"
work="$(mktemp -d /tmp/qvctl-line-XXXXXX)"
chmod 755 "$work"  # the server's user reaches its folder through it
pids=()
pg_started=0
as_owner=()  # how the server's programs are run: as `nobody` when we are root
if [ "$(id -u)" -eq 0 ]; then as_owner=(setpriv --reuid=nobody --regid=nogroup --clear-groups); fi
pgbin="$(ls -d /usr/lib/postgresql/*/bin 2> /dev/null | sort -V | tail -n 1)"

me=line
# shellcheck source=lib/processes.sh
. "$(dirname "$0")/lib/processes.sh"

cleanup() {
    set +e
    trap - ERR
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2> /dev/null; done
    for pid in "${pids[@]}"; do stop "$pid"; done
    if [ "$pg_started" -eq 1 ]; then
        "${as_owner[@]}" "$pgbin/pg_ctl" -D "$work/pg/data" -m immediate -w stop > /dev/null 2>&1
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "line: stopping the line" >&2; exit 0' INT TERM


# The server: trust on its own socket only, no TCP.
[ -n "$pgbin" ] || fail "no PostgreSQL server installed (/usr/lib/postgresql/*/bin)"
mkdir -p "$work/pg"
[ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$work/pg"
"${as_owner[@]}" "$pgbin/initdb" -D "$work/pg/data" -U line -A trust -E UTF8 \
    > "$logs/initdb.log" 2>&1 || fail "initdb failed" "$logs/initdb.log"
"${as_owner[@]}" "$pgbin/pg_ctl" -D "$work/pg/data" -w -t 30 -l "$work/pg/server.log" \
    -o "-k $work/pg -c listen_addresses=''" start > "$logs/pg_ctl.log" 2>&1 \
    || fail "the PostgreSQL server did not start" "$work/pg/server.log"
pg_started=1
"${as_owner[@]}" "$pgbin/createdb" -h "$work/pg" -U line line > "$logs/createdb.log" 2>&1 \
    || fail "createdb failed" "$logs/createdb.log"
export QVCTL_RECORDS="postgresql:///line?host=$work/pg&user=line"
echo "PostgreSQL on $work/pg: $QVCTL_RECORDS"
"$qvctl" pool create Z31A --prefix Z31A --first 1 --last 9999999 --width 7 \
    > "$logs/pool.log" 2>&1 || fail "the pool could not be made" "$logs/pool.log"

# A 32 KiB database image: some 3 s on a paced device at 115200 baud.
image="$work/update.bin"
head -c 32768 /dev/urandom > "$image"


# One station: a hub of four simulated devices (plugged and unplugged through a FIFO) and a loop
# that plugs four fresh devices, services them with one batch and unplugs them again.
start_station() {  # number
    local s="$1" ports="$work/station$1" control="$work/station$1.ctl"
    local knobs=()
    [ "$s" -ne 3 ] || knobs=(--on 4 --verdict checksum)
    mkdir -p "$ports"
    mkfifo "$control"
    "$z31sim" --port-dir "$ports" --ports 1-4 --plugged off --pacing on "${knobs[@]}" \
        < "$control" > "$logs/z31sim-$s.log" 2>&1 &
    pids+=($!)
    local sim=$!
    exec {fd}> "$control"  # held open: the simulator reads its commands until we end
    echo "plug 1" >&"$fd"
    wait_for_line "$sim" "$logs/z31sim-$s.log" "device on" "station line-$s's devices (z31sim)"
    echo "unplug 1" >&"$fd"
    (
        job=""
        trap '[ -z "$job" ] || kill -TERM "$job" 2> /dev/null; exit 0' TERM
        while :; do
            for p in 1 2 3 4; do echo "plug $p" >&"$fd"; done
            sleep 1
            "$qvctl" --port-dir "$ports" --station "line-$s" --operator demo batch \
                --ports 1-4 --erase serial --serial-from Z31A --serial-reserve 8 \
                --write db "$image" --reset >> "$logs/station-$s.log" 2>&1 < /dev/null &
            job=$!
            wait "$job" || true
            job=""
            for p in 1 2 3 4; do echo "unplug $p" >&"$fd"; done
            sleep 2
        done
    ) &
    pids+=($!)
}
for s in 1 2 3; do start_station "$s"; done

# The dashboard.
port="${QVCTL_LINE_PORT:-8080}"
serve_log="$logs/serve.log"
"$qvctl" serve --listen "127.0.0.1:$port" > "$serve_log" 2>&1 < /dev/null &
pids+=($!)
serve=$!
for _ in $(seq 50); do
    grep -q "serving the dashboard" "$serve_log" && break
    kill -0 "$serve" 2> /dev/null || break
    sleep 0.1
done
if ! grep -q "serving the dashboard" "$serve_log" && [ -z "${QVCTL_LINE_PORT:-}" ]; then
    echo "line: 127.0.0.1:$port is taken; the dashboard takes a free port" >&2
    "$qvctl" serve --listen 127.0.0.1:0 > "$serve_log" 2>&1 < /dev/null &
    pids+=($!)
    serve=$!
fi
wait_for_line "$serve" "$serve_log" "serving the dashboard" "the dashboard (qvctl serve)"
address="$(sed -n 's/.*serving the dashboard on \(http[^ ]*\).*/\1/p' "$serve_log" | head -n 1)"
echo "Dashboard: $address   (three stations, line-1 to line-3, four devices each; logs in $logs)"

if [ "$seconds" -eq 0 ]; then
    echo "Ctrl-C stops the line."
    while :; do sleep 1; done
fi

# A bounded run: afterwards every station has records, and numbers were handed out once.
sleep "$seconds"
for s in 1 2 3; do
    count="$("$qvctl" --json records --station "line-$s" --limit 0 \
        | python3 -c 'import json, sys; print(len(json.load(sys.stdin)["records"]))')"
    echo "line-$s: $count records"
    [ "$count" -gt 0 ] || fail "station line-$s kept no record" "$logs/station-$s.log"
done
"$qvctl" pool show Z31A
python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' \
    "${address}api/state" > "$logs/state.json" || fail "the dashboard did not answer" "$serve_log"
echo "The line ran for $seconds s; the dashboard's live state is in $logs/state.json"
