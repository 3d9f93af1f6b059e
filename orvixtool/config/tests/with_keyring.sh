#!/usr/bin/env bash
# with_keyring.sh PROGRAM [ARGS...]: runs PROGRAM on a private D-Bus session bus with a keyring
# daemon of its own (gnome-keyring-daemon, secrets only, its login keyring unlocked), all in a
# temporary home, headless, and ends the daemon afterwards. PROGRAM learns through
# DEVOD_TEST_KEYRING whether the keyring is there: "ready", or why not (it then still runs, so
# that its cases can skip with that reason).
set -uo pipefail

if [ "${1:-}" = "--inside" ]; then
    # On the private bus (dbus-run-session started us there).
    shift
    tmp="$1"
    shift
    touch "$tmp/bus-started"
    state="ready"
    if ! printf 'test' | gnome-keyring-daemon --unlock --components=secrets > "$tmp/daemon.log" 2>&1; then
        state="gnome-keyring-daemon did not start: $(head -c 300 "$tmp/daemon.log")"
    fi
    # The daemon takes its name on the bus a moment after it has gone into the background; its
    # process id, asked of the bus, is how it is ended when the program is done.
    daemon_pid=""
    if [ "$state" = "ready" ]; then
        for _ in $(seq 50); do
            reply="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus \
                     /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
                     string:org.freedesktop.secrets 2>&1)"
            daemon_pid="$(printf '%s\n' "$reply" | sed -n 's/^ *uint32 \([0-9]*\)$/\1/p')"
            [ -n "$daemon_pid" ] && break
            sleep 0.1
        done
        if [ -z "$daemon_pid" ]; then
            state="no keyring on the session bus 5 s after gnome-keyring-daemon started: $reply"
        fi
    fi
    DEVOD_TEST_KEYRING="$state" "$@"
    rc=$?
    if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2> /dev/null; fi
    exit $rc
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
       XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Nothing of the caller's session: no bus, no desktop, no display to ask a password on.
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DESKTOP_SESSION \
      GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

missing=""
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
    command -v "$tool" > /dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
    DEVOD_TEST_KEYRING="not installed:$missing (packages dbus-bin, gnome-keyring)" exec "$@"
fi

dbus-run-session -- bash "$0" --inside "$tmp" "$@" 2> >(grep --line-buffered -v 'Failed to set fd limit' >&2)
rc=$?
if [ -e "$tmp/bus-started" ]; then exit $rc; fi
DEVOD_TEST_KEYRING="the private session bus did not start (dbus-run-session exited $rc)" "$@"
