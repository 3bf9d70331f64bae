#!/usr/bin/env bash
# Fails when a C++ file of the repository is not formatted as .clang-format
# says.  To format them all: clang-format -i $(git ls-files '*.cpp' '*.h')
#
# Needs the Debian package clang-format; run as root with apt-get it installs
# it when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib/packages.sh
ensure_packages clang-format || exit 1

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find src sim tests bench fuzz -name '*.cpp' -o -name '*.h' | sort)
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "Files above are not formatted: clang-format -i FILE" >&2
  exit 1
fi
echo "${#files[@]} files formatted as .clang-format says."
