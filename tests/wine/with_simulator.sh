#!/bin/sh
# Runs one Windows program under Wine with simulated devices on COM ports of the build's prefix:
# the native simulator makes dosdevices/comN links to its pseudo-terminals, and the ports are
# listed in the registry's SERIALCOMM (Wine lists only the links it made itself). Links this
# script did not make are removed first: Wine links com1 to the machine's own /dev/ttyS0.
#   with_simulator.sh WINE_RUN Z31SIM PREFIX PORTS -- PROGRAM [ARG...]
# A PROGRAM.exe runs under Wine; any other program runs here, with WINE_RUN in $QV_WINE_RUN.
set -eu
wine_run=$1 sim=$2 prefix=$3 ports=$4
shift 5
dosdevices="$prefix/dosdevices"
find "$dosdevices" -maxdepth 1 -name 'com*' -exec rm -f {} +

log="$(mktemp)"
# The simulator reads its commands on standard input: a pipe kept open until the end.
fifo="$(mktemp -u)"
mkfifo "$fifo"
"$sim" --port-dir "$dosdevices" --ports "$ports" < "$fifo" > "$log" 2>&1 &
sim_pid=$!
exec 3> "$fifo"
rm -f "$fifo"
stop() {
    echo quit >&3 2>/dev/null || true
    exec 3>&-
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    find "$dosdevices" -maxdepth 1 -name 'com*' -exec rm -f {} +
    rm -f "$log"
}
trap stop EXIT

# The links appear once the devices run (at most 10 s).
first="${ports%%[-,]*}"
for _ in $(seq 100); do
    [ -e "$dosdevices/com$first" ] && break
    sleep 0.1
done
if [ ! -e "$dosdevices/com$first" ]; then
    echo "the simulator did not start:" >&2
    cat "$log" >&2
    exit 1
fi

# The registry lists only the simulator's ports: Wine lists COM1 (its link to /dev/ttyS0).
key='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
"$wine_run" reg delete "$key" /va /f > /dev/null
for link in "$dosdevices"/com*; do
    name="$(basename "$link" | tr a-z A-Z)"
    "$wine_run" reg add "$key" /v "QvSim$name" /t REG_SZ /d "$name" /f > /dev/null
done
# Wine may open /dev/ttyS(N-1) for a COMN (N up to 9) that has no link: each of those gets a
# link to an empty file of ours, which opens as no serial port at all.
: > "$prefix/no-port"
for n in 1 2 3 4 5 6 7 8 9; do
    [ -e "$dosdevices/com$n" ] || ln -s "$prefix/no-port" "$dosdevices/com$n"
done

case "$1" in
*.exe) "$wine_run" "$@" ;;
*) QV_WINE_RUN="$wine_run" "$@" ;;
esac
