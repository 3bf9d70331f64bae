#!/usr/bin/env bash
# What users wait for: whole "write" and "verify" runs against the simulated
# board, set against the floor the protocol imposes; the host's CPU per byte;
# the chex loader's speed next to objcopy; and a plot of where the time of a
# full write goes, page by page.
#
#   bench/flash_bench.sh            # takes about ten minutes
#
# Environment:
#   RUNS=N        successful runs of each command (default 5; a run that a
#                 stalled machine makes fail is repeated, up to 3 x RUNS runs)
#   RUNS_LINE=N   the same over the simulated line at 19200 and 115200 baud
#                 (default 3; a full write takes 87 s at 19200)
#   BUSY_MS=N     the board's time to erase or program a page over the line
#                 (default 5)
#   RX_LATENCIES="L ..."  latency timers in ms of the USB adapter the line runs
#                 are repeated behind (default "16 1"; "" for none)
#   BENCH_NICE=N  niceness for the timed runs (default: -10 when run as root,
#                 so that other jobs on the machine disturb the figures less;
#                 0 runs them like any user's program)
#   BIG_MB=N      size of the large chex file (default 100)
#   BENCH_WARM=1  keeps every CPU busy with a spinning loop at niceness 19 during
#                 the timed runs, so that CPUs never go idle: on a virtual
#                 machine an idle CPU wakes up slowly and cold (see
#                 docs/performance.md); the bench's own processes preempt the
#                 spinners at once
#
# Everything goes to build-bench/ (the Release build) and build-bench/run/
# (images, outputs, wire logs, summary.txt, the plot).  Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-5}
RUNS_LINE=${RUNS_LINE:-3}
BUSY_MS=${BUSY_MS:-5}
RX_LATENCIES=${RX_LATENCIES-16 1}
BIG_MB=${BIG_MB:-100}
if [[ -z ${BENCH_NICE:-} ]]; then
  if [[ $(id -u) -eq 0 ]]; then BENCH_NICE=-10; else BENCH_NICE=0; fi
fi
source bench/bench_build.sh
RUN=$BUILD/run

# ---- Release build, only what the bench needs ---------------------------------
if ! bench_build chexflash boardsim chexgen flash_bench chex_load_file; then
  echo "The bench programs did not build. They need Google Benchmark's CMake package" >&2
  echo "(Debian: libbenchmark-dev), like bench/chex_load_bench." >&2
  exit 1
fi

rm -rf "$RUN"
mkdir -p "$RUN"
SUMMARY=$RUN/summary.txt

# ---- the image: every page present ---------------------------------------------
"$BUILD/bench/flash_bench" --make-flash "$RUN/full.bin"
"$BUILD/chexgen" -i "$RUN/full.bin@0" -o "$RUN/full.chex"

{
  echo "chexflash bench, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo "Machine: $(nproc) CPUs; $(uname -sr)"
  if command -v lscpu >/dev/null; then lscpu | sed -n 's/^Model name: *//p;s/^Hypervisor vendor: *//p' | sed 's/^/  /'; fi
  echo "Runs at niceness $BENCH_NICE."
  echo
} | tee "$SUMMARY"

# ---- whole runs ------------------------------------------------------------------
spinners=()
stop_spinners() {
  local pid
  for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${spinners[@]}"; do wait "$pid" 2>/dev/null || true; done
  spinners=()
}
start_spinners() {
  [[ ${BENCH_WARM:-0} == 1 ]] || return 0
  local i
  for ((i = 0; i < $(nproc); i++)); do
    nice -n 19 sh -c 'while :; do :; done' &
    spinners+=($!)
  done
}
trap stop_spinners EXIT
if [[ ${BENCH_WARM:-0} == 1 ]]; then
  echo "CPUs kept busy by $(nproc) spinning loops at niceness 19 during the runs against the board." | tee -a "$SUMMARY"
fi
start_spinners
nice -n "$BENCH_NICE" "$BUILD/bench/flash_bench" \
  --chexflash "$BUILD/chexflash" --boardsim "$BUILD/boardsim" \
  --image "$RUN/full.chex" --flash "$RUN/full.bin" --dir "$RUN" --runs "$RUNS" --speed 115200 | tee -a "$SUMMARY"

stop_spinners

# ---- over a line of finite speed -------------------------------------------------
# The board behind a simulated line at the speed chexflash sets, taking
# BUSY_MS to erase or program a page: the line time of every byte, the busy
# time and the protocol's waits make the floor.
start_spinners
# line_runs DIR [OPTION...]: the runs over the line at both speeds, in DIR-<speed>.
line_runs() {
  local dir=$1 speed
  shift
  for speed in 19200 115200; do
    mkdir -p "$dir-$speed"
    echo | tee -a "$SUMMARY"
    nice -n "$BENCH_NICE" "$BUILD/bench/flash_bench" \
      --chexflash "$BUILD/chexflash" --boardsim "$BUILD/boardsim" \
      --image "$RUN/full.chex" --flash "$RUN/full.bin" --dir "$dir-$speed" --runs "$RUNS_LINE" \
      --speed "$speed" --line --busy "$BUSY_MS" "$@" | tee -a "$SUMMARY"
  done
}
line_runs "$RUN/line"
# The same behind a USB adapter that holds every answer for its latency timer.
for latency in $RX_LATENCIES; do
  line_runs "$RUN/adapter-$latency" --rx-latency "$latency"
done
stop_spinners

# ---- chex loading next to objcopy ----------------------------------------------------
# The same lines as plain Intel HEX: without the "C" lead and the page codes;
# the extension line is already the standard extended segment address record
# :020000021000EC once its "C" is gone.
to_ihex() { sed -e 's/^C:/:/' -e 's/^\(:[0-9A-Fa-f]*\):[0-9A-Fa-f]\{8\}/\1/' "$1" > "$2"; printf ':00000001FF\r\n' >> "$2"; }

echo | tee -a "$SUMMARY"
echo "== chex loading" | tee -a "$SUMMARY"
have_objcopy=1
command -v objcopy >/dev/null || have_objcopy=0
to_ihex "$RUN/full.chex" "$RUN/full.hex"
if ((have_objcopy)); then
  # The plain HEX must give back the image the chex file was made from.
  objcopy -I ihex -O binary "$RUN/full.hex" "$RUN/full.check.bin"
  cmp -s "$RUN/full.check.bin" "$RUN/full.bin" || { echo "plain HEX conversion is wrong" >&2; exit 1; }
  rm -f "$RUN/full.check.bin"
  "$BUILD/bench/chex_load_file" "$RUN/full.chex" --repeats 200 --objcopy "$RUN/full.hex" | tee -a "$SUMMARY"
else
  "$BUILD/bench/chex_load_file" "$RUN/full.chex" --repeats 200 | tee -a "$SUMMARY"
  echo "(objcopy not found: no comparison)" | tee -a "$SUMMARY"
fi

# A large file: the full image over and over (later copies reuse the same
# addresses, which changes nothing for either reader's speed).
trap 'stop_spinners; rm -f "$RUN/big.chex" "$RUN/big.hex" "$RUN/big.hex.bin"' EXIT
size=$(stat -c %s "$RUN/full.chex")
copies=$(( (BIG_MB * 1000 * 1000 + size - 1) / size ))
for ((i = 0; i < copies; i++)); do cat "$RUN/full.chex"; done > "$RUN/big.chex"
if ((have_objcopy)); then
  to_ihex "$RUN/big.chex" "$RUN/big.hex"
  "$BUILD/bench/chex_load_file" "$RUN/big.chex" --repeats 3 --objcopy "$RUN/big.hex" | tee -a "$SUMMARY"
else
  "$BUILD/bench/chex_load_file" "$RUN/big.chex" --repeats 3 | tee -a "$SUMMARY"
fi
rm -f "$RUN/big.chex" "$RUN/big.hex" "$RUN/big.hex.bin"

# ---- where the time of a full write goes --------------------------------------------
# One extra write under strace (reads and polls of the port only; the writes
# are left untraced, so that tracing them does not swamp what is measured).
echo | tee -a "$SUMMARY"
python=
for p in python3 /usr/bin/python3; do
  if command -v "$p" >/dev/null && "$p" -c 'import matplotlib' 2>/dev/null; then python=$p; break; fi
done
if ! command -v strace >/dev/null || [[ -z $python ]]; then
  echo "(no plot: it needs strace and python3 with matplotlib, Debian: strace python3-matplotlib)" | tee -a "$SUMMARY"
  echo "Summary: $SUMMARY"
  exit 0
fi
# A run that the machine makes fail is traced again, three times at most.
start_spinners
for attempt in 1 2 3; do
  rm -f "$RUN/plot-board.ready"
  "$BUILD/boardsim" --link "$RUN/line" --exit-on-end > "$RUN/plot-board.ready" 2> "$RUN/plot-board.err" &
  board=$!
  for _ in $(seq 100); do [[ -s $RUN/plot-board.ready ]] && break; sleep 0.05; done
  status=0
  nice -n "$BENCH_NICE" strace -f --seccomp-bpf -ttt -T -e trace=read,poll -o "$RUN/write.strace" \
    "$BUILD/chexflash" -c write -f "$RUN/full.chex" -p "$RUN/line" -s 115200 > "$RUN/plot-write.out" || status=$?
  # The board leaves on the closing "E"; after a failed run it is stopped.
  for _ in $(seq 40); do kill -0 "$board" 2>/dev/null || break; sleep 0.05; done
  kill "$board" 2>/dev/null || true
  wait "$board" 2>/dev/null || true
  ((status == 0)) && break
  echo "(traced write $attempt failed with status $status: tracing it again)" | tee -a "$SUMMARY"
done
stop_spinners
if ! "$python" bench/plot_write.py "$RUN/write.strace" "$RUN/write_time_per_page.png" | tee -a "$SUMMARY"; then
  echo "(no plot: the trace could not be read)" | tee -a "$SUMMARY"
fi
echo "Summary: $SUMMARY"
echo "docs/performance-write-pages.png is a copy of such a plot: cp $RUN/write_time_per_page.png docs/performance-write-pages.png"
