#!/usr/bin/env bash
# Many boards at once: BOARDS simulated boards behind the serial line model
# (--line --busy 5) at 115200, all written by one chexflash-gang, against one
# board written alone the same way.  Checks that every board holds the image
# afterwards, and reports the wall times, their ratio (target: at most 1.10)
# and the host CPU per board, of chexflash and of the simulated board.
#
#   bench/gang_bench.sh              # about one minute and a half
#
# Environment:
#   BOARDS=N    boards written at once (default 32)
#   SPEED=N     line speed (default 115200)
#   BUSY_MS=N   the board's time to erase or program a page (default 5)
#   RUNS=N      times each of the two cases is run (default 1)
#   BOARD_NICE=N  niceness of the simulated boards (default: -10 when run as
#               root, else 0).  A board is hardware, which never waits for a
#               CPU; 64 processes on a small machine do, and a board that
#               waits past the protocol's window costs its page an answer.
#               With the boards ahead of the host's programs, what is measured
#               is chexflash waiting for boards, not boards waiting for a CPU
#
# Everything goes to build-bench/ (the Release build) and build-bench/gang/
# (image, each port's output, summary.txt; the boards' flash is kept in /dev/shm
# while the bench runs).  Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

BOARDS=${BOARDS:-32}
SPEED=${SPEED:-115200}
BUSY_MS=${BUSY_MS:-5}
RUNS=${RUNS:-1}
if [[ -z ${BOARD_NICE:-} ]]; then
  if [[ $(id -u) -eq 0 ]]; then BOARD_NICE=-10; else BOARD_NICE=0; fi
fi
source bench/bench_build.sh
RUN=$BUILD/gang

bench_build chexflash chexflash-gang boardsim chexgen flash_bench >/dev/null

rm -rf "$RUN"
mkdir -p "$RUN"
SUMMARY=$RUN/summary.txt
"$BUILD/bench/flash_bench" --make-flash "$RUN/full.bin"
"$BUILD/chexgen" -i "$RUN/full.bin@0" -o "$RUN/full.chex"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
# Each board saves its whole flash after every page it programs: 32 boards
# write some 2 GB in half a minute.  On a disk the kernel throttles writers
# that far ahead of it, and boards blocked in a save for a second miss their
# answers together; in memory (/dev/shm) nothing throttles them.
FLASH_DIR=$RUN
if [[ -d /dev/shm && -w /dev/shm ]]; then FLASH_DIR=$(mktemp -d /dev/shm/chexflash-gang-bench.XXXXXX); fi
trap 'cleanup; [[ $FLASH_DIR == "$RUN" ]] || rm -rf "$FLASH_DIR"' EXIT

# CPU seconds (user + system) a live process has used so far.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

# run_case N TAG: N boards written at once; prints "wall chexflash_cpu
# boardsim_cpu failed wrong": the CPU seconds of the gang and its chexflash
# runs, of all the boards, the ports the gang reports failed and the boards
# whose flash is not the image.
run_case() {
  local n=$1 tag=$2 dir=$RUN/$2 i
  mkdir -p "$dir/boards"
  pids=()
  for ((i = 1; i <= n; i++)); do
    (exec nice -n "$BOARD_NICE" "$BUILD/boardsim" --link "$dir/boards/b$i" --line --busy "$BUSY_MS" \
      --flash-out "$FLASH_DIR/$tag-flash$i.bin" >"$dir/ready$i" 2>"$dir/board$i.err") &
    pids+=($!)
  done
  for ((i = 1; i <= n; i++)); do
    for _ in $(seq 200); do [[ -s $dir/ready$i ]] && break; sleep 0.05; done
    [[ -s $dir/ready$i ]] || { echo "board $i did not start" >&2; exit 1; }
  done
  local ports=() start end status=0
  for ((i = 1; i <= n; i++)); do ports+=("$dir/boards/b$i"); done
  start=$(date +%s.%N)
  # Bounded: a full write takes about 30 s.
  timeout --kill-after=10 600 /usr/bin/time -f "%U %S" -o "$dir/gang.time" \
    "$BUILD/chexflash-gang" -c write -f "$RUN/full.chex" -s "$SPEED" --out "$dir/out" "${ports[@]}" \
    >"$dir/gang.out" 2>&1 || status=$?
  end=$(date +%s.%N)
  local boardcpu=0
  for pid in "${pids[@]}"; do boardcpu=$(awk -v a="$boardcpu" -v b="$(cpu_of "$pid")" 'BEGIN {print a + b}'); done
  cleanup
  pids=()
  # Every board must hold the image's firmware pages (0 to 503).
  local bad=0 failed
  failed=$(sed -n 's/^[0-9]* ports\?: [0-9]* OK, \([0-9]*\) failed\( (yield .*)\)\?$/\1/p' "$dir/gang.out")
  for ((i = 1; i <= n; i++)); do
    cmp -s -n $((504 * 256)) "$RUN/full.bin" "$FLASH_DIR/$tag-flash$i.bin" || bad=$((bad + 1))
  done
  ((status == 0)) || { echo "$tag: chexflash-gang ended with status $status" >&2; tail -5 "$dir/gang.out" >&2; }
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}') $(tail -1 "$dir/gang.time" | awk '{print $1 + $2}') $boardcpu ${failed:-$n} $bad"
}

{
  echo "chexflash-gang bench: $BOARDS boards at $SPEED baud, --line --busy $BUSY_MS, full image (504 pages)"
  echo "Machine: $(nproc) CPUs; $(uname -sr); the boards at niceness $BOARD_NICE"
} | tee "$SUMMARY"

for ((r = 1; r <= RUNS; r++)); do
  # Run in this shell, not a subshell, so that the boards it starts are the
  # ones the clean-up at exit stops.
  run_case 1 "one-$r" >"$RUN/one-$r.result"
  run_case "$BOARDS" "many-$r" >"$RUN/many-$r.result"
  read -r wall1 cpu1 bcpu1 failed1 bad1 <"$RUN/one-$r.result"
  read -r walln cpun bcpun failedn badn <"$RUN/many-$r.result"
  awk -v w1="$wall1" -v c1="$cpu1" -v b1="$bcpu1" -v f1="$failed1" -v bad1="$bad1" \
    -v wn="$walln" -v cn="$cpun" -v bn="$bcpun" -v fn="$failedn" -v badn="$badn" -v n="$BOARDS" '
    BEGIN {
      printf "one board alone:   %6.1f s wall; CPU: chexflash %.2f s, boardsim %.2f s; failed %d, flash wrong %d\n",
        w1, c1, b1, f1, bad1
      printf "%2d boards at once: %6.1f s wall (%.2f x one board); CPU per board: chexflash %.2f s, boardsim %.2f s; failed %d of %d, flash wrong %d\n",
        n, wn, wn / w1, cn / n, bn / n, fn, n, badn
    }' | tee -a "$SUMMARY"
done
echo "Outputs: $RUN" | tee -a "$SUMMARY"
