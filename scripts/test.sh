#!/usr/bin/env bash
# Installs what the build needs (when it can), builds chexflash and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian packages the build and the tests need.
PACKAGES=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them (for example: sudo apt-get install ${missing[*]}) and run again." >&2
    exit 1
  fi
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build "${generator[@]}"
cmake --build build --parallel
ctest --test-dir build --output-on-failure --parallel 2 --timeout 300

# Further suites, each in its own script: the sanitizer build, the fuzzers,
# the Windows build under wine, the Debian package.
for suite in sanitize_test fuzz_test windows_test package_test; do
  if [[ -x scripts/$suite.sh ]]; then
    echo "== scripts/$suite.sh"
    "scripts/$suite.sh"
  fi
done
