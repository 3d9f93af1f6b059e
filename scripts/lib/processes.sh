# Helpers the run scripts share for the processes they start. Source it after setting `me`, the
# name the script's messages begin with.

# Ends one process we started: SIGTERM, then SIGKILL if it is still there after `grace` seconds.
stop() {  # pid, grace (default 5)
    local pid="$1"
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq $(( ${2:-5} * 10 ))); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Says what failed, with the end of its log when there is one, and ends the script.
fail() {  # message, log file
    echo "$me: $1" >&2
    if [ -n "${2:-}" ]; then
        echo "$me: its log is $2; the end of it:" >&2
        tail -n 20 "$2" >&2 || true
    fi
    exit 1
}

# Waits until `file` holds `text`, for at most 10 s, while process `pid` lives.
wait_for_line() {  # pid, file, text, what
    for _ in $(seq 100); do
        grep -q "$3" "$2" 2>/dev/null && return 0
        kill -0 "$1" 2>/dev/null || fail "$4 ended at start" "$2"
        sleep 0.1
    done
    fail "$4 did not start within 10 s" "$2"
}
