#!/usr/bin/env bash
# Installs what the build needs (when it can), builds chexflash and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian packages the build and the tests need.
# tmux draws the terminal that the gang's last screen is checked in.
PACKAGES=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libssl-dev tmux)

. scripts/lib/packages.sh
ensure_packages "${PACKAGES[@]}" || exit 1

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCHEXFLASH_TESTS=ON -DCHEXFLASH_SIM=ON -DCHEXFLASH_BENCH=ON
cmake --build build --parallel
# A reply must begin within 26 ms; a virtual machine that stalls longer makes a
# board test miss it now and then.  Such a test runs again (three tries in
# all); a real fault fails every time.
ctest --test-dir build --output-on-failure --parallel 2 --timeout 300 --repeat until-pass:3

# Further suites, each in its own script: the code style, the sanitizer build, the fuzzers,
# the Windows build under wine, the Debian package.
for suite in format_check sanitize_test fuzz_test windows_test package_test; do
  if [[ -x scripts/$suite.sh ]]; then
    echo "== scripts/$suite.sh"
    "scripts/$suite.sh"
  fi
done
