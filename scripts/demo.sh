#!/usr/bin/env bash
# Writes and verifies the demo firmware on the simulated board: no hardware needed.
set -euo pipefail
cd "$(dirname "$0")/.."

# A compiler and CMake are all the demo needs (installed when run as root).
. scripts/lib/packages.sh
ensure_packages cmake g++ || exit 1

if [[ ! -f build/CMakeCache.txt ]]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  # Without GoogleTest the programs still build; scripts/test.sh turns the
  # tests on again.
  cmake -S . -B build "${generator[@]}" >/dev/null 2>&1 ||
    cmake -S . -B build "${generator[@]}" -DCHEXFLASH_TESTS=OFF -DCHEXFLASH_BENCH=OFF >/dev/null
fi
cmake --build build --target chexflash boardsim make_demo_image >/dev/null

work=$(mktemp -d)
board_pid=
cleanup() {
  [[ -n $board_pid ]] && kill "$board_pid" 2>/dev/null && wait "$board_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The board arrives with its bootloader in the bootloader section (page 504
# of the demo image); the firmware area is blank.
build/sim/make_demo_image "$work" >/dev/null
head -c 131072 /dev/zero | tr '\0' '\377' >"$work/flash.bin"
dd if="$work/demo_boot.bin" of="$work/flash.bin" bs=1 seek=$((0x1F800)) conv=notrunc status=none

link="$work/ttyPLX"
# Behind a serial line at the speed chexflash sets (19200 by default), taking
# 5 ms to erase or program a page, as a real board does.
build/boardsim --link "$link" --line --busy 5 --flash-in "$work/flash.bin" >"$work/ready" &
board_pid=$!
for _ in $(seq 100); do [[ -s $work/ready ]] && break; sleep 0.05; done
[[ -s $work/ready ]] || { echo "the simulated board did not start" >&2; exit 1; }
echo "Simulated board (TARVELIN firmware) on $link, behind a serial line at 19200 baud"
echo

status=0
for command in write verify; do
  echo "\$ chexflash -c $command -f examples/demo.chex -p $link"
  result=0
  build/chexflash -c "$command" -f examples/demo.chex -p "$link" || result=$?
  echo
  echo "(exit status $result)"
  echo
  ((result == 0)) || status=$result
done
exit "$status"
