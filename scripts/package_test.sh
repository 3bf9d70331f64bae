#!/usr/bin/env bash
# Builds the Debian package and checks it as a user meets it: installs it
# (dpkg -i when run as root, otherwise unpacked into a scratch root with
# dpkg -x), runs chexflash with no arguments, reads the manual pages, writes
# and verifies an image on the installed simulated board, and removes the
# package again. Everything else it makes lives in a scratch folder that is
# deleted at the end, so it is safe on a developer's machine.
#
#   scripts/package_test.sh [BUILD_DIR]        (default: build)
#   PACKAGE_TEST_EXTRACT=1 scripts/package_test.sh   never install with dpkg -i
#
# As root it installs the tools it needs when they are missing (dpkg-dev for
# dpkg-shlibdeps, file, man-db). It never replaces a chexflash that is already
# installed: then, or when any of the package's files already exist on the
# system, it falls back to the scratch root.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
started=$SECONDS
say() { printf '==> %s\n' "$*"; }

# ---- tools ------------------------------------------------------------------
if ! command -v dpkg-deb >/dev/null; then
  echo "package_test: dpkg is not available: the Debian package needs a Debian-based system" >&2
  exit 1
fi
# dpkg-dev: dpkg-shlibdeps; file: CPack's test for executables; man-db: man.
. scripts/lib/packages.sh
ensure_packages dpkg-dev file man-db groff-base || exit 1

# ---- scratch space and clean-up --------------------------------------------
scratch=$(mktemp -d "${TMPDIR:-/tmp}/chexflash-package.XXXXXX")
installed_by_us=0
board_pid=
cleanup() {
  if [[ -n $board_pid ]] && kill -0 "$board_pid" 2>/dev/null; then
    kill "$board_pid" 2>/dev/null || true
    wait "$board_pid" 2>/dev/null || true
  fi
  # Also a package that dpkg -i left half-installed.
  if ((installed_by_us)) && dpkg-query -W -f='${Status}\n' chexflash 2>/dev/null | grep -qv "not-installed"; then
    say "removing the package (dpkg --purge chexflash) after a failure"
    dpkg --purge chexflash >/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

passed=0
failed=0
pass() { passed=$((passed + 1)); printf '    ok: %s\n' "$1"; }
fail() { failed=$((failed + 1)); printf '    FAILED: %s\n' "$1"; }
# check DESCRIPTION COMMAND...: a check that passes when COMMAND succeeds.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
contains() { grep -qF -- "$2" <<<"$1"; }

# ---- build and package ------------------------------------------------------
if [[ ! -f $build/CMakeCache.txt ]]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  say "configuring $build"
  cmake -S . -B "$build" "${generator[@]}"
fi
say "building $build"
cmake --build "$build" --parallel
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || { echo "package_test: no project version in $build/CMakeCache.txt" >&2; exit 1; }

say "cpack -G DEB in $build (package written to a scratch folder)"
(cd "$build" && cpack -G DEB -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1) || {
  cat "$scratch/cpack.log" >&2
  echo "package_test: cpack failed" >&2
  exit 1
}
sed 's/^/    | /' "$scratch/cpack.log"
debs=("$scratch"/cpack/chexflash_*.deb)
[[ -f ${debs[0]} ]] || { echo "package_test: cpack made no chexflash .deb" >&2; exit 1; }
deb=${debs[0]}
say "package: $(basename "$deb")"
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"

# ---- metadata and contents --------------------------------------------------
say "checking the package's fields and files"
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is chexflash" test "$(field Package)" = chexflash
check "Version is the project version $version" test "$(field Version)" = "$version"
check "Section is electronics" test "$(field Section)" = electronics
check "Maintainer is set" test -n "$(field Maintainer)"
check "Depends was computed and names libc6" contains "$(field Depends)" "libc6"
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in usr/bin/chexflash usr/bin/chexflash-gang usr/bin/boardsim usr/bin/chexgen \
         usr/share/man/man1/chexflash.1.gz usr/share/man/man1/chexflash-gang.1.gz \
         usr/share/man/man1/boardsim.1.gz usr/share/man/man1/chexgen.1.gz \
         usr/share/bash-completion/completions/chexflash usr/share/bash-completion/completions/chexflash-gang; do
  check "holds /$f" contains "$files" "./$f"
done

# ---- install ----------------------------------------------------------------
mode=extract
if [[ $(id -u) -ne 0 ]]; then
  say "not root: unpacking into a scratch root instead of installing"
elif [[ -n ${PACKAGE_TEST_EXTRACT:-} ]]; then
  say "PACKAGE_TEST_EXTRACT is set: unpacking into a scratch root instead of installing"
elif dpkg-query -W -f='${Status}' chexflash 2>/dev/null | grep -q "ok installed"; then
  say "chexflash is already installed here: leaving it alone, unpacking into a scratch root"
else
  mode=dpkg
  for f in $files; do
    if [[ ! -d /$f && ( -e /$f || -L /$f ) ]]; then
      say "/${f#./} already exists and belongs to no chexflash package: unpacking into a scratch root"
      mode=extract
      break
    fi
  done
fi

if [[ $mode == dpkg ]]; then
  say "dpkg -i $(basename "$deb")"
  installed_by_us=1
  dpkg -i "$deb"
  root=
else
  root=$scratch/root
  say "dpkg -x $(basename "$deb") $root"
  dpkg -x "$deb" "$root"
fi
bin=$root/usr/bin
man1=$root/usr/share/man/man1

# ---- run it -----------------------------------------------------------------
say "$bin/chexflash (no arguments: usage text, status 2)"
status=0
out=$("$bin/chexflash" </dev/null 2>&1) || status=$?
printf '%s\n' "$out" | sed 's/^/    | /'
check "chexflash with no arguments exits with status 2 (got $status)" test "$status" -eq 2
check "chexflash with no arguments prints the usage text" contains "$out" "-c command: [verify|write|flood]"
check "chexflash with no arguments says the command is missing" contains "$out" "Command is missing"

say "$bin/chexflash --version"
status=0
out=$("$bin/chexflash" --version </dev/null 2>&1) || status=$?
printf '%s\n' "$out" | sed 's/^/    | /'
check "chexflash --version exits with status 0 (got $status)" test "$status" -eq 0
check "chexflash --version prints 'chexflash $version'" test "$out" = "chexflash $version"

# ---- bash completion --------------------------------------------------------
completion=$root/usr/share/bash-completion/completions/chexflash
say "bash completion from $completion"
words=$(bash --norc --noprofile -c '
  source "$1" || exit 1
  COMP_WORDS=(chexflash -c ""); COMP_CWORD=2
  _chexflash chexflash "" -c
  printf "%s " "${COMPREPLY[@]}"' bash "$completion" 2>&1) || true
printf '    | %s\n' "$words"
check "the completion offers the command words after -c" test "$words" = "write verify flood "
words=$(bash --norc --noprofile -c '
  source "$1" || exit 1
  COMP_WORDS=(chexflash-gang -c ""); COMP_CWORD=2
  _chexflash_gang chexflash-gang "" -c
  printf "%s " "${COMPREPLY[@]}"' bash "$completion-gang" 2>&1) || true
check "the gang's completion offers its command words after -c" test "$words" = "write verify write,verify "

# ---- manual pages -----------------------------------------------------------
if [[ $mode == dpkg && ! -e $man1/chexflash.1.gz ]] && grep -rqs "path-exclude.*/usr/share/man" /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d; then
  # Slim images tell dpkg to drop manual pages; the package still holds them.
  say "this machine's dpkg drops manual pages (path-exclude): reading them from the package"
  dpkg -x "$deb" "$scratch/pages"
  man1=$scratch/pages/usr/share/man/man1
fi
for page in chexflash chexflash-gang boardsim; do
  say "man -l $man1/$page.1.gz"
  status=0
  text=$(MANWIDTH=80 man -P cat -l "$man1/$page.1.gz" 2>"$scratch/man.err") || status=$?
  printf '%s\n' "$text" | head -n 12 | sed 's/^/    | /'
  echo "    | ..."
  sed 's/^/    | /' "$scratch/man.err"
  check "man -l $page.1.gz succeeds" test "$status" -eq 0
  check "$page(1) names the version $version" contains "$text" "chexflash $version"
  check "$page(1) has a synopsis" contains "$text" "SYNOPSIS"
  warnings=$(zcat "$man1/$page.1.gz" | groff -man -Tutf8 -ww -z 2>&1 || true)
  [[ -z $warnings ]] || printf '%s\n' "$warnings" | sed 's/^/    | /'
  check "$page(1) formats with no groff warning" test -z "$warnings"
done
text=$(MANWIDTH=80 man -P cat -l "$man1/chexflash.1.gz" 2>/dev/null || true)
check "chexflash(1) tells about the dialout group" contains "$text" "usermod -aG dialout"
text=$(MANWIDTH=80 man -P cat -l "$man1/chexgen.1.gz" 2>/dev/null || true)
check "chexgen(1) leads to the boardsim page" contains "$text" "BOARDSIM(1)"
if [[ $mode == dpkg && $man1 == /usr/share/man/man1 ]]; then
  check "man finds chexflash(1) on its own" test "$(man -w chexflash 2>/dev/null)" = /usr/share/man/man1/chexflash.1.gz
fi

# ---- the installed programs together ----------------------------------------
say "writing and verifying an image on the installed simulated board"
yes "chexflash package test" | head -c 700 >"$scratch/fw.bin" || true
"$bin/chexgen" -i "$scratch/fw.bin" -o "$scratch/fw.chex"
"$bin/boardsim" --link "$scratch/board" >"$scratch/boardsim.out" 2>&1 &
board_pid=$!
for _ in $(seq 100); do
  [[ -s $scratch/boardsim.out ]] && break
  kill -0 "$board_pid" 2>/dev/null || break
  sleep 0.05
done
declare -A expect=([write]="   0(OK)   1(OK)   2(OK)" [verify]="Number of failed checksum: 0")
for command in write verify; do
  say "chexflash -c $command -f fw.chex -p board"
  status=0
  out=$("$bin/chexflash" -c "$command" -f "$scratch/fw.chex" -p "$scratch/board" </dev/null 2>&1) || status=$?
  printf '%s\n' "$out" | tail -n 3 | sed 's/^/    | /'
  check "chexflash -c $command on the simulated board exits with 0 (got $status)" test "$status" -eq 0
  check "chexflash -c $command prints '${expect[$command]}'" contains "$out" "${expect[$command]}"
done
say "chexflash-gang -c verify -f fw.chex board (the installed gang runs the installed chexflash)"
status=0
out=$(cd "$scratch" && "$bin/chexflash-gang" -c verify -f fw.chex --out gang board </dev/null 2>&1) || status=$?
printf '%s\n' "$out" | sed 's/^/    | /'
check "chexflash-gang on the simulated board exits with 0 (got $status)" test "$status" -eq 0
check "chexflash-gang prints its summary" contains "$out" "1 port: 1 OK, 0 failed"
check "chexflash-gang keeps the port's output" contains "$(cat "$scratch/gang/board.verify.txt" 2>/dev/null)" \
  "Number of failed checksum: 0"
kill "$board_pid"
wait "$board_pid" || true
board_pid=

# ---- remove -----------------------------------------------------------------
if [[ $mode == dpkg ]]; then
  say "dpkg -r chexflash"
  dpkg -r chexflash
  installed_by_us=0
  check "dpkg -r leaves no chexflash package" \
    test -z "$(dpkg-query -W -f='${Status}' chexflash 2>/dev/null | grep -v '^unknown ok not-installed$' || true)"
  left=()
  for f in $files; do
    if [[ ! -d /$f && ( -e /$f || -L /$f ) ]]; then left+=("/${f#./}"); fi
  done
  ((${#left[@]} == 0)) || printf '    | left: %s\n' "${left[@]}"
  check "dpkg -r leaves none of the package's files" test "${#left[@]}" -eq 0
fi

say "done in $((SECONDS - started)) s"
echo "package: $passed passed, $failed failed"
((failed == 0))
