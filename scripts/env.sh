# Sourced by the other scripts: finds a supported CPython and prepares the project's own
# virtual environment for that version, .venv-<major.minor> (or $VELTRO_VENV).
#
# PYTHON chooses the interpreter: a path or command (PYTHON=/usr/bin/python3.13) or just a
# version (PYTHON=3.13). PYTHON312 is still read as before when PYTHON is unset. Without
# either, the oldest supported version found is used, so that a machine that gains a newer
# interpreter keeps building as before until it asks for the newer one.
#
# Each version has its own environment, so switching between them rebuilds nothing of the
# other. Sourcing scripts may set VELTRO_VENV_TAG (e.g. "asan") to keep a build of their own
# beside the plain one: .venv-asan-3.12.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The versions this source tree is built and tested on; CMakeLists.txt and pyproject.toml
# name the same range. 3.13t is the free-threaded build of 3.13, which scripts/freethreaded-python
# builds when the machine has none.
supported_versions=(3.12 3.13 3.13t)

# major.minor, with a "t" for a free-threaded build (so that it gets a venv of its own).
python_version() {
  "$1" -c 'import sys, sysconfig; print("%d.%d%s" % (*sys.version_info[:2], "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))' 2>/dev/null
}

is_supported() {
  local v
  for v in "${supported_versions[@]}"; do [ "$1" = "$v" ] && return 0; done
  return 1
}

# Prints the path of an interpreter of version $1 (e.g. 3.13), searched on PATH and under
# pyenv and the usual prefixes.
find_python_version() {
  local want="$1" c pyenv_root
  if [ "$want" = 3.13t ]; then
    "$root/scripts/freethreaded-python"
    return
  fi
  pyenv_root="$(pyenv root 2>/dev/null || true)"
  for c in "python$want" \
           ${pyenv_root:+"$pyenv_root"/versions/"$want"*/bin/python"$want"} \
           "$HOME"/.pyenv/versions/"$want"*/bin/python"$want" \
           /root/.pyenv/versions/"$want"*/bin/python"$want" \
           /usr/local/bin/python"$want" /usr/bin/python"$want"; do
    if command -v "$c" >/dev/null 2>&1 && [ "$(python_version "$c")" = "$want" ]; then
      command -v "$c"
      return 0
    fi
  done
  # pyenv shims refuse a version that is not selected; ask pyenv directly.
  if command -v pyenv >/dev/null 2>&1; then
    c="$(PYENV_VERSION="$(pyenv versions --bare | grep -E "^${want//./\\.}(\.|$)" | tail -n 1)" \
      pyenv which "python$want" 2>/dev/null || true)"
    if [ -n "$c" ] && [ "$(python_version "$c")" = "$want" ]; then echo "$c"; return 0; fi
  fi
  return 1
}

choose_python() {
  local request="${PYTHON:-${PYTHON312:-}}" v
  # A bare command name such as python3.13 is searched like its version: under pyenv it is
  # often a shim that refuses to run unless that version is selected.
  [[ "$request" =~ ^python(3\.[0-9]+)$ ]] && request="${BASH_REMATCH[1]}"
  if [ -n "$request" ]; then
    if [[ "$request" =~ ^3\.[0-9]+t?$ ]]; then
      is_supported "$request" || {
        echo "error: Python $request is not supported; supported: ${supported_versions[*]}" >&2
        return 1
      }
      find_python_version "$request" || {
        echo "error: CPython $request not found; install it (e.g. 'pyenv install $request') or set PYTHON=/path/to/python$request" >&2
        return 1
      }
      return 0
    fi
    command -v "$request" >/dev/null 2>&1 || {
      echo "error: PYTHON=$request is not an executable" >&2
      return 1
    }
    v="$(python_version "$request")" || {
      echo "error: PYTHON=$request does not run" >&2
      return 1
    }
    is_supported "$v" || {
      echo "error: PYTHON=$request is Python $v; supported: ${supported_versions[*]}" >&2
      return 1
    }
    command -v "$request"
    return 0
  fi
  for v in "${supported_versions[@]}"; do
    [[ "$v" == *t ]] && continue  # built on request only
    find_python_version "$v" && return 0
  done
  echo "error: no supported CPython (${supported_versions[*]}) found; install one (e.g. 'pyenv install 3.13') or set PYTHON=/path/to/python3.x" >&2
  return 1
}

base_python="$(choose_python)" || exit 1
pyver="$(python_version "$base_python")"
venv="${VELTRO_VENV:-$root/.venv${VELTRO_VENV_TAG:+-$VELTRO_VENV_TAG}-$pyver}"

if [ ! -x "$venv/bin/python" ] || [ "$(python_version "$venv/bin/python")" != "$pyver" ]; then
  rm -rf "$venv"
  "$base_python" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --upgrade pip
fi
py="$venv/bin/python"

# Builds and installs the package (and the extras named in $1, if any); further
# arguments go to pip, e.g. --config-settings=cmake.define.VELTRO_WERROR=ON.
install_package() {
  local extras="${1:-}"
  local target="$root"
  [ -n "$extras" ] && target="$root[$extras]"
  local binary=()
  # The newest releases of hypothesis and of ast-serialize (which mypy 2 needs) have no
  # wheel for free-threaded builds, and their source needs Rust crates from the network:
  # wheels only, so that pip takes older releases (and a mypy that does without it). The
  # same goes for matplotlib (its source fetches FreeType) and the compiled packages under
  # it and under pyperf, whose newest releases may lack a 3.13t wheel.
  local wheels_only=hypothesis,ast-serialize
  wheels_only+=,matplotlib,numpy,pillow,kiwisolver,contourpy,fonttools,psutil
  [[ "$pyver" == *t ]] && binary=(--only-binary="$wheels_only")
  "$py" -m pip install --quiet "${binary[@]}" "$target" "${@:2}"
}
