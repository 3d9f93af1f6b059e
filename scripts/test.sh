#!/usr/bin/env bash
# Installs what is missing, checks the formatting, then builds and runs the whole test suite
# twice: every test under AddressSanitizer and UndefinedBehaviorSanitizer, and the threaded tests
# under ThreadSanitizer; after the first, the Windows build and its tests under Wine. Between the
# two it fuzzes every parser target for 10 s, runs the run command once without a display
# (virtual display, screenshots, a whole database update), as a fresh machine would, so that a
# failing main job fails the tests too, and runs the production line demo for 30 s (three
# stations numbering from one PostgreSQL pool, the dashboard). Every build uses Ninja and ccache
# (scripts/lib/build.sh says where the cache is and how to empty it); the table at the end gives
# each stage's length.
set -euo pipefail
cd "$(dirname "$0")/.."
# The run command's packages too (virtual display, screenshot tools).
./scripts/setup.sh run < /dev/null
# Ninja and the compiler cache for every build folder (scripts/lib/build.sh).
# shellcheck source=lib/build.sh
. scripts/lib/build.sh
jobs="$(nproc)"
# Most tests wait on a device's pace, a pseudo-terminal or a child process rather than compute, so
# ctest runs two a core (QV_TEST_JOBS sets it). Four a core starved the simulated devices' own
# threads now and then: a device that samples the host's line speed late hears the first bytes
# of a fast image at the old speed.
test_jobs="${QV_TEST_JOBS:-$((jobs * 2))}"
tsan_test_jobs="${QV_TEST_JOBS:-$((jobs * 2))}"
# A test that fails is run once more and the log keeps both runs: two races of the simulated
# devices with a busy machine (a bootloader image heard at the old line speed, pipes opened while
# a replugged emulated device is still going) are known and wait for their mend; any other
# fault fails twice.
retry="--repeat until-pass:2"

# Each stage says when it starts, in seconds since the script began; at the end, whether the
# script passes or fails, a table gives each stage's length, so a slow stage shows in every log.
stage_names=()
stage_starts=()
stage() {
    stage_names+=("$*")
    stage_starts+=("$SECONDS")
    echo "== ${SECONDS} s: $*"
}
stage_table() {
    local code=$? end=$SECONDS i next mark
    echo
    printf '%-48s %8s\n' "Stage" "Seconds"
    for i in "${!stage_names[@]}"; do
        next="${stage_starts[$((i + 1))]:-$end}"
        mark=""
        if [ "$code" -ne 0 ] && [ "$i" -eq $((${#stage_names[@]} - 1)) ]; then mark=" (failed)"; fi
        printf '%-48s %8d\n' "${stage_names[$i]}$mark" "$((next - stage_starts[i]))"
    done
    printf '%-48s %8d\n' "All" "$end"
}
trap stage_table EXIT

# One style for every C and C++ file of the tree (.clang-format).
stage "Formatting check"
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

stage "AddressSanitizer build"
qv_configure build-asan . -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined -DQV_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs"
stage "AddressSanitizer tests"
(cd build-asan && ctest -j"$test_jobs" $retry --output-on-failure)

# The Windows build: qvlib.dll and qvctl.exe cross-built with MinGW, their tests under Wine in a
# prefix of their own (against the simulator just built), and the zip of the Windows files.
stage "Windows build"
qv_configure build-mingw . -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DQV_NATIVE_Z31SIM="$PWD/build-asan/sim/z31sim"
cmake --build build-mingw -j"$jobs"
stage "Windows tests under Wine"
(cd build-mingw && ctest -j"$jobs" --output-on-failure && cpack -G ZIP > /dev/null)

# Every parser fuzzed for a while (libFuzzer, clang, ASan and UBSan), as many at once as there
# are cores.
stage "Fuzz build"
./scripts/fuzz.sh --build-only
stage "Fuzzing, 10 s a target"
./scripts/fuzz.sh 10

# The main job, headless whatever the caller's session has, and the production line demo, as a
# fresh machine runs them, on the programs of the AddressSanitizer build: the run command builds
# in a folder that is configured already without configuring it again.
stage "Run command without a display"
env -u DISPLAY -u WAYLAND_DISPLAY DEVOD_BUILD_DIR=build-asan ./scripts/run.sh < /dev/null
stage "Production line demo, 30 s"
DEVOD_BUILD_DIR=build-asan QVCTL_LINE_PORT=0 ./scripts/run.sh --line --seconds 30 < /dev/null

# Only the threaded tests run here, so only their programs are built.
stage "ThreadSanitizer build"
qv_configure build-tsan . -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread -DQV_BUILD_BENCH=OFF \
    -DQV_TEST_LABELS=threads
cmake --build build-tsan -j"$jobs"
stage "ThreadSanitizer tests"
# TSan needs the usual address-space layout; newer kernels randomise more than it accepts.
(cd build-tsan && setarch "$(uname -m)" -R ctest -j"$tsan_test_jobs" $retry -L threads \
    --output-on-failure)
