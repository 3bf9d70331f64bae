# Sourced by the scripts in scripts/.
#
# ensure_packages PKG...: installs the Debian packages that are missing when
# running as root with apt-get; otherwise names them.  Returns 1 when any is
# still missing.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
      return 0
    fi
  fi
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them (for example: sudo apt-get install ${missing[*]}) and run again." >&2
  return 1
}
