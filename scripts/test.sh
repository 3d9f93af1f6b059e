#!/usr/bin/env bash
# Installs what is missing, checks the formatting, then builds and runs the whole test suite
# twice: every test under AddressSanitizer and UndefinedBehaviorSanitizer, and the threaded tests
# under ThreadSanitizer; after the first, the Windows build and its tests under Wine. Between the
# two it fuzzes every parser target for 10 s, runs the run command once without a display
# (virtual display, screenshots, a whole database update), as a fresh machine would, so that a
# failing main job fails the tests too, and runs the production line demo for 30 s (three
# stations numbering from one PostgreSQL pool, the dashboard).
set -euo pipefail
cd "$(dirname "$0")/.."
# The run command's packages too (virtual display, screenshot tools).
./scripts/setup.sh run < /dev/null
jobs="$(nproc)"
# Each stage says when it starts, in seconds since the script began, so a slow stage shows.
stage() { echo "== ${SECONDS} s: $*"; }

# One style for every C and C++ file of the tree (.clang-format).
stage "Checking the formatting"
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

stage "AddressSanitizer build and tests"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined \
      -DQV_BUILD_BENCH=OFF > /dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ctest -j"$jobs" --output-on-failure)

# The Windows build: qvlib.dll and qvctl.exe cross-built with MinGW, their tests under Wine in a
# prefix of their own (against the simulator just built), and the zip of the Windows files.
stage "Windows build and its tests under Wine"
cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
      -DCMAKE_BUILD_TYPE=Release -DQV_NATIVE_Z31SIM="$PWD/build-asan/sim/z31sim" > /dev/null
cmake --build build-mingw -j"$jobs"
(cd build-mingw && ctest --output-on-failure && cpack -G ZIP > /dev/null)

# Every parser fuzzed for a while (libFuzzer, clang, ASan and UBSan).
stage "Fuzzing"
./scripts/fuzz.sh 10

# The main job, headless whatever the caller's session has.
stage "Running the run command without a display"
env -u DISPLAY -u WAYLAND_DISPLAY ./scripts/run.sh < /dev/null
stage "Running the production line demo for 30 s"
QVCTL_LINE_PORT=0 ./scripts/run.sh --line --seconds 30 < /dev/null

stage "ThreadSanitizer build and threaded tests"
# Only the threaded tests run here, so only their programs are built.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread \
      -DQV_BUILD_BENCH=OFF -DQV_TEST_LABELS=threads > /dev/null
cmake --build build-tsan -j"$jobs"
# TSan needs the usual address-space layout; newer kernels randomise more than it accepts.
(cd build-tsan && setarch "$(uname -m)" -R ctest -j"$jobs" -L threads --output-on-failure)
stage "Done"
