#!/usr/bin/env bash
# The Windows build: cross-compiles chexflash.exe with mingw-w64 into
# build-win/ and runs it under wine against the simulated board, side by side
# with the Linux build (build/).
#
# Needs the Debian packages g++-mingw-w64-x86-64, wine64 and nlohmann-json3-dev
# (header-only: the cross build takes its headers); run as root with apt-get
# it installs them when missing.  Without them it says so and exits 0.
# Any build or test failure exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

CROSS=x86_64-w64-mingw32
# Windows DLLs chexflash.exe may import: only the system's own (bcrypt for
# the SHA-256 of the run record, advapi32 for the registry, where the system
# lists its serial ports).
SYSTEM_DLLS="advapi32.dll bcrypt.dll kernel32.dll msvcrt.dll"

find_first() {
  local c
  for c in "$@"; do
    if [[ $c == */* ]]; then
      [[ -x $c ]] && { echo "$c"; return 0; }
    elif command -v "$c" >/dev/null; then
      command -v "$c"
      return 0
    fi
  done
  return 1
}

# Debian's wine64 package alone brings only the loader and server below
# /usr/lib/wine; the wine package adds the wrappers in /usr/bin.
find_tools() {
  WINE=$(find_first wine64 /usr/lib/wine/wine64 wine) &&
    WINESERVER=$(find_first wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver) &&
    command -v $CROSS-g++ >/dev/null && command -v $CROSS-gcc >/dev/null &&
    [[ -f /usr/include/nlohmann/json.hpp ]]
}

# Without the tools the Windows build is skipped, unless CHEXFLASH_REQUIRE_WINDOWS=1
# (CI) makes that a failure.
if ! find_tools; then
  . scripts/lib/packages.sh
  if ! ensure_packages g++-mingw-w64-x86-64 wine64 nlohmann-json3-dev || ! find_tools; then
    echo "Windows build skipped: it needs the mingw-w64 cross compiler, wine and nlohmann-json" >&2
    echo "(Debian: apt-get install g++-mingw-w64-x86-64 wine64 nlohmann-json3-dev)." >&2
    [[ ${CHEXFLASH_REQUIRE_WINDOWS:-0} == 1 ]] && exit 1
    exit 0
  fi
fi

start=$SECONDS
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# The cross build: the program only; the tests, the simulated board and the
# benchmarks are Linux programs.
if [[ ! -f build-win/CMakeCache.txt ]]; then
  cmake -S . -B build-win "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCHEXFLASH_TESTS=OFF -DCHEXFLASH_BENCH=OFF
else
  cmake -S . -B build-win
fi
cmake --build build-win --parallel --target chexflash chexflash-gang
exe=$PWD/build-win/chexflash.exe

# A self-contained executable: no DLL beyond the system's.
imports=$($CROSS-objdump -p "$exe" build-win/chexflash-gang.exe | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
foreign=()
for dll in $imports; do
  [[ " $SYSTEM_DLLS " == *" $dll "* ]] || foreign+=("$dll")
done
if ((${#foreign[@]})); then
  echo "FAIL: chexflash.exe or chexflash-gang.exe needs DLLs that Windows does not have: ${foreign[*]}" >&2
  exit 1
fi
echo "chexflash.exe and chexflash-gang.exe import: $(echo $imports)"
# Nor one that brings user32 or gdi32 into the process (winmm does): a
# console program that has loaded user32 is not told of a logoff or a
# shutdown, and would be ended in the middle of a page.
for dll in user32.dll gdi32.dll winmm.dll; do
  if [[ " $(echo $imports) " == *" $dll "* ]]; then
    echo "FAIL: chexflash.exe or chexflash-gang.exe imports $dll" >&2
    exit 1
  fi
done

# The Linux side: the simulated board, the Linux build to compare with, and
# the test program.
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build "${generator[@]}"
else
  cmake -S . -B build
fi
cmake --build build --parallel --target chexflash boardsim chexgen chexflash_wine_tests

# The wine prefix and everything else of the run lives below this directory.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/chexflash-windows.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

echo "== chexflash.exe under wine ($WINE)"
TMPDIR=$tmp CHEXFLASH_WIN_EXE=$exe CHEXFLASH_WINE=$WINE CHEXFLASH_WINESERVER=$WINESERVER \
  timeout --kill-after=10 900 build/tests/wine/chexflash_wine_tests
echo "Windows build and wine tests passed in $((SECONDS - start)) s."
