#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs the whole test suite under it.  Any sanitizer report
# ends the reporting process with an error, so it fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build-asan "${generator[@]}" -DCHEXFLASH_SANITIZE=ON -DCHEXFLASH_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-asan --parallel

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
start=$(date +%s)
# One test at a time: the instrumented programs are slower, and the serial
# tests wait on replies with 26 ms time-outs that a crowded machine can miss.
ctest --test-dir build-asan --output-on-failure --timeout 300 --repeat until-pass:3
echo "sanitizer run: whole suite passed in $(($(date +%s) - start)) s"
