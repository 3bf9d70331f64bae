#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/, replays the
# committed corpus (seeds and regression inputs), then fuzzes each target for
# a bounded time.  Fails on any finding: a crash, a sanitizer report, a broken
# check, a time-out or a leak.
#
#   FUZZ_SECONDS   seconds of fuzzing per target (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
targets=(chex_loader board_replies line_model)

# clang and its runtime libraries (libFuzzer, the sanitizers).
PACKAGES=(clang libclang-rt-14-dev)
. scripts/lib/packages.sh
ensure_packages "${PACKAGES[@]}" || exit 1

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build-fuzz "${generator[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHEXFLASH_FUZZ=ON -DCHEXFLASH_TESTS=OFF -DCHEXFLASH_BENCH=OFF \
  -DCHEXFLASH_SIM=OFF
cmake --build build-fuzz --parallel --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
# The loader prints a lot; -close_fd_mask=3 sends its output to /dev/null
# while libFuzzer and the sanitizers keep reporting on standard error.
common=(-close_fd_mask=3 -timeout=10 -rss_limit_mb=1024 -print_final_stats=1)

status=0
# Every committed input first: the regression inputs must stay fixed.
for t in "${targets[@]}"; do
  if ! "build-fuzz/fuzz/fuzz_$t" "${common[@]}" -runs=0 "fuzz/corpus/$t" >"build-fuzz/replay_$t.log" 2>&1; then
    echo "fuzz_$t: a committed input fails; see build-fuzz/replay_$t.log" >&2
    tail -n 40 "build-fuzz/replay_$t.log" >&2
    status=1
  fi
done
((status == 0)) || exit 1

# Then the targets side by side, one per core.  New inputs go to a scratch
# corpus; the committed one is only read.
pids=()
for t in "${targets[@]}"; do
  work=build-fuzz/run/$t
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/findings"
  "build-fuzz/fuzz/fuzz_$t" "${common[@]}" -max_total_time="$seconds" -artifact_prefix="$work/findings/" \
    "$work/corpus" "fuzz/corpus/$t" >"$work/log" 2>&1 &
  pids+=($!)
done
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  work=build-fuzz/run/$t
  rc=0
  wait "${pids[$i]}" || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  findings=$(find "$work/findings" -type f | wc -l)
  echo "fuzz_$t: ${execs:-?} executions in ${seconds} s, $findings finding(s), exit status $rc"
  if ((rc != 0 || findings != 0)); then
    tail -n 60 "$work/log" >&2
    find "$work/findings" -type f -exec echo "finding: {}" \; >&2
    status=1
  fi
done
exit "$status"
