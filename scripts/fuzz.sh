#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, with clang, ASan and UBSan) and runs each on a copy of its
# corpus with its dictionary, for SECONDS seconds (default 20) or, with --runs N, for N
# executions (with a second number: or that many seconds, what comes first). Any finding stops
# the script with its input saved under build-fuzz/findings/.
#   ./scripts/fuzz.sh            20 s a target, as the test suite runs it
#   ./scripts/fuzz.sh 600        ten minutes a target
#   ./scripts/fuzz.sh --runs 10000000
#   ./scripts/fuzz.sh --runs 10000000 1800   ten million executions or half an hour, what comes first
#   FUZZ_TARGETS="points_gpx catalogue" ./scripts/fuzz.sh 60     only these targets
#   ./scripts/fuzz.sh --build-only   builds the targets and runs none
# The targets run as many at once as there are cores (FUZZ_JOBS), each for its whole time.
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [ "${1:-}" = "--build-only" ]; then build_only=1; shift; fi
limit=(-max_total_time="${1:-20}")
if [ "${1:-}" = "--runs" ]; then
    limit=(-runs="${2:?--runs needs a number}")
    [ -n "${3:-}" ] && limit+=(-max_total_time="$3")
fi

# shellcheck source=lib/build.sh
. scripts/lib/build.sh
qv_configure build-fuzz fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz -j"$(nproc)"
[ "$build_only" -eq 0 ] || exit 0

findings="$PWD/build-fuzz/findings"
mkdir -p "$findings"
# A target's dictionary: the shared one named here, else fuzz/TARGET.dict when there is one.
declare -A dictionary=(
    [points_gpx]=fuzz/points.dict [points_csv]=fuzz/points.dict
    [settings_reply]=fuzz/reply.dict [userpoint_reply]=fuzz/reply.dict [backup]=fuzz/points.dict
)

# Fuzzes one target on a copy of its corpus; its log is $findings/TARGET.log.
fuzz_one() {  # target
    local target="$1" work dict=() file code=0
    work="$(mktemp -d)"
    cp "fuzz/corpus/$target/"* "$work"/
    file="${dictionary[$target]:-fuzz/$target.dict}"
    [ -f "$file" ] && dict=(-dict="$file")
    # Standard output closed: what the code under test prints there is not worth the time.
    "build-fuzz/fuzz_$target" "${dict[@]}" "${limit[@]}" -print_final_stats=1 -close_fd_mask=1 \
        -artifact_prefix="$findings/$target-" "$work" > "$findings/$target.log" 2>&1 || code=$?
    rm -rf "$work"
    return "$code"
}

# Says how a target ended; a finding ends the script (after the targets still running).
failed=""
report() {  # target, exit code
    local log="$findings/$1.log"
    if [ "$2" -ne 0 ]; then
        echo "fuzz: $1 found a fault; the input is in $findings, the log is $log" >&2
        tail -n 30 "$log" >&2
        failed="$failed $1"
    else
        grep -E "stat::number_of_executed_units" "$log" | sed "s/^/fuzz: $1 /"
    fi
}

# Every target has its corpus in fuzz/corpus/TARGET and its program build-fuzz/fuzz_TARGET.
jobs="${FUZZ_JOBS:-$(nproc)}"
declare -A running=()  # pid -> target
for corpus in fuzz/corpus/*/; do
    target="$(basename "$corpus")"
    if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $target "* ]]; then continue; fi
    [ -z "$failed" ] || break
    if [ "${#running[@]}" -ge "$jobs" ]; then
        code=0
        wait -n -p done_pid "${!running[@]}" || code=$?
        report "${running[$done_pid]}" "$code"
        unset "running[$done_pid]"
    fi
    echo "fuzz: $target (${limit[*]})"
    fuzz_one "$target" &
    running[$!]="$target"
done
while [ "${#running[@]}" -gt 0 ]; do
    code=0
    wait -n -p done_pid "${!running[@]}" || code=$?
    report "${running[$done_pid]}" "$code"
    unset "running[$done_pid]"
done
[ -z "$failed" ] || exit 1
