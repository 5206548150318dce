# Sourced by the other scripts: finds a CPython 3.12 and prepares the
# project's own virtual environment in .venv (or $VELTRO_VENV).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${VELTRO_VENV:-$root/.venv}"

is_312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; }

find_python312() {
  local c
  for c in "${PYTHON312:-}" python3.12 \
           "$(pyenv root 2>/dev/null)"/versions/3.12*/bin/python3.12 \
           "$HOME"/.pyenv/versions/3.12*/bin/python3.12 \
           /root/.pyenv/versions/3.12*/bin/python3.12 \
           /usr/local/bin/python3.12 /usr/bin/python3.12; do
    [ -n "$c" ] || continue
    if command -v "$c" >/dev/null 2>&1 && is_312 "$c"; then
      command -v "$c"
      return 0
    fi
  done
  # pyenv shims refuse a version that is not selected; ask pyenv directly.
  if command -v pyenv >/dev/null 2>&1; then
    c="$(PYENV_VERSION="$(pyenv versions --bare | grep -E '^3\.12(\.|$)' | tail -n 1)" pyenv which python3.12 2>/dev/null || true)"
    if [ -n "$c" ] && is_312 "$c"; then echo "$c"; return 0; fi
  fi
  return 1
}

py312="$(find_python312)" || {
  echo "error: CPython 3.12 not found; install it (e.g. 'pyenv install 3.12') or set PYTHON312=/path/to/python3.12" >&2
  exit 1
}

if [ ! -x "$venv/bin/python" ] || ! is_312 "$venv/bin/python"; then
  rm -rf "$venv"
  "$py312" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --upgrade pip
fi
py="$venv/bin/python"

# Builds and installs the package (and the extras named in $1, if any); further
# arguments go to pip, e.g. --config-settings=cmake.define.VELTRO_WERROR=ON.
install_package() {
  local extras="${1:-}"
  local target="$root"
  [ -n "$extras" ] && target="$root[$extras]"
  "$py" -m pip install --quiet "$target" "${@:2}"
}
