# Sourced by the other scripts: finds a supported CPython and prepares the project's own
# virtual environment for that version, .venv-<major.minor> (or $VELTRO_VENV).
#
# PYTHON chooses the interpreter: a path or command (PYTHON=/usr/bin/python3.13) or just a
# version (PYTHON=3.13). PYTHON312, an older name for it, is read when PYTHON is unset. Without
# either, the oldest supported version found is used, so that a machine that gains a newer
# interpreter keeps building as before until it asks for the newer one.
#
# Each version has its own environment, so switching between them rebuilds nothing of the
# other. Sourcing scripts may set VELTRO_VENV_TAG (e.g. "asan") to keep a build of their own
# beside the plain one: .venv-asan-3.12.
#
# install_package builds only when something the build depends on has changed since the
# venv's last build (a stamp in the venv records it), and shows the build's steps on stderr.
# Delete .venv-*/.veltro-build-stamp to force a build.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The versions this source tree is built and tested on; CMakeLists.txt, pyproject.toml and
# bench/floor name the same range (tests/test_versions.py checks). 3.13t is the free-threaded
# build of 3.13, which scripts/freethreaded-python builds when the machine has none.
supported_versions=(3.12 3.13 3.14 3.15 3.13t)
# Those that scripts/sid-python's Debian unstable chroot has, for a machine that lacks them.
sid_versions=(3.14 3.15)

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
  # VELTRO_HIDE_PYTHONS="3.12 ..." makes these versions look absent, so that a test can show
  # what the scripts do on a machine without them.
  [[ " ${VELTRO_HIDE_PYTHONS:-} " == *" $want "* ]] && return 1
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

# A version that only the chroot has: the whole calling script runs again in there, where
# the venv (in the clone, bound at its own path) is made and used.
if [ -z "${VELTRO_IN_SID:-}" ]; then
  for v in "${sid_versions[@]}"; do
    if [ "${PYTHON:-}" = "$v" ] || [ "${PYTHON:-}" = "python$v" ]; then
      find_python_version "$v" >/dev/null && break
      echo "CPython $v is not on this machine: running ${0##*/} in a Debian unstable chroot (scripts/sid-python)" >&2
      # Sourced by `bash -c '...'` (as .ci/run does), the command string is what runs again.
      if [ -n "${BASH_EXECUTION_STRING:-}" ]; then
        exec "$root/scripts/sid-python" run -- bash -c "$BASH_EXECUTION_STRING" "$0" "$@"
      fi
      exec "$root/scripts/sid-python" run -- "$0" "$@"
    fi
  done
fi
base_python="$(choose_python)" || exit 1
pyver="$(python_version "$base_python")"
venv="${VELTRO_VENV:-$root/.venv${VELTRO_VENV_TAG:+-$VELTRO_VENV_TAG}-$pyver}"

if [ ! -x "$venv/bin/python" ] || [ "$(python_version "$venv/bin/python")" != "$pyver" ]; then
  rm -rf "$venv"
  "$base_python" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --upgrade pip
fi
py="$venv/bin/python"
# .venv names the plain environment that a script used last, so that commands written once
# (.venv/bin/veltro-payload ...) need no version. A .venv that is not such a link is left alone.
if [ -z "${VELTRO_VENV:-}" ] && [ -z "${VELTRO_VENV_TAG:-}" ]; then
  if [ -L "$root/.venv" ] || [ ! -e "$root/.venv" ]; then
    ln -sfn "${venv##*/}" "$root/.venv"
  else
    echo "note: $root/.venv is not a link to one of the scripts' environments; left as it is" >&2
  fi
fi
# Kept between builds (see install_package).
build_dir="$venv/build"


project=veltro-seller-sprite-payloads
module=veltro.seller_sprite.api.payloads
# What the last successful install into this venv was built from (see install_package).
stamp="$venv/.veltro-build-stamp"
werror_arg=--config-settings=cmake.define.VELTRO_WERROR=ON

# Prints a hash of everything a build of the package depends on: the working-tree contents of
# its sources (untracked files included), the arguments given to pip, the build-related
# environment, the compiler and the interpreter. A second hash follows: the same with
# warnings made errors, a build that serves a request without that too. The third leaves out
# the sources but pyproject.toml (where the build's settings are): what the kept build folder
# is configured for (see install_package).
build_inputs_hash() {
  "$py" -c '
import hashlib, os, shlex, shutil, subprocess, sys, sysconfig

root, args, werror = sys.argv[1], sys.argv[3:], sys.argv[2]

def digest(args, sources=True):
    h = hashlib.sha256()
    def add(*parts):
        for part in parts:
            data = part if isinstance(part, bytes) else str(part).encode("utf-8", "surrogateescape")
            h.update(len(data).to_bytes(8, "little"))
            h.update(data)

    # README.md is the package description; .gitignore decides which files of src/ go in.
    files = ["CMakeLists.txt", "pyproject.toml", "README.md", ".gitignore"]
    for top in ("native", "src"):
        for folder, dirs, names in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            files += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    for name in sorted(files) if sources else ["pyproject.toml"]:
        add("file", name)
        try:
            with open(os.path.join(root, name), "rb") as f:
                add(f.read())
        except FileNotFoundError:
            add("missing")

    add("args", len(args), *args)
    for key in sorted(os.environ):
        if key in {"CC", "CXX", "CPP", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS",
                   "PIP_CONFIG_SETTINGS"} or (
            key.startswith(("CMAKE_", "SKBUILD_")) and key != "CMAKE_BUILD_PARALLEL_LEVEL"
        ):
            add("env", key, os.environ[key])
    # The compiler that CMake picks: $CXX, or c++ on PATH.
    cxx = shlex.split(os.environ.get("CXX") or "c++")
    path = shutil.which(cxx[0]) if cxx else None
    add("compiler", path or "none", os.path.realpath(path) if path else "")
    if path:
        try:
            add(subprocess.run([*cxx, "--version"], capture_output=True, timeout=30).stdout)
        except (OSError, subprocess.SubprocessError) as e:
            add(repr(e))
    add("python", sys.executable, getattr(sys, "_base_executable", ""), sys.version,
        sysconfig.get_config_var("SOABI"), sysconfig.get_config_var("Py_GIL_DISABLED"))
    return h.hexdigest()

print(digest(args), "-" if werror in args else digest([*args, werror]), digest(args, sources=False))
' "$root" "$werror_arg" "$@"
}

# Prints "<sha256> <path>" of the installed module once it has imported from the venv, from a
# folder where the source tree is not on the path. Sourcing scripts whose build needs more to
# load (a sanitizer's runtime first) put that environment in module_check_env.
module_check_env=()
installed_module() {
  (cd / && env ${module_check_env[@]+"${module_check_env[@]}"} "$py" -I -c '
import hashlib, importlib, os, sys
m = importlib.import_module(sys.argv[1])
if not os.path.realpath(m.__file__).startswith(os.path.realpath(sys.prefix) + os.sep):
    sys.exit(f"{m.__file__} is not in {sys.prefix}")
with open(m.__file__, "rb") as f:
    print(hashlib.sha256(f.read()).hexdigest(), m.__file__)
' "$module" 2>/dev/null)
}

# Records a finished install: the build inputs' hash, the extras installed, the module's
# "<sha256> <path>" (what installed_module prints).
write_stamp() {
  printf 'build %s\nextras %s\nmodule %s\n' "$1" "$2" "$3" >"$stamp"
}

# The requirements of the named extras (comma-separated), one a line, from pyproject.toml.
extras_requirements() {
  "$py" -c '
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    extras = tomllib.load(f)["project"].get("optional-dependencies", {})
for name in filter(None, sys.argv[2].split(",")):
    print(*extras[name], sep="\n")
' "$root/pyproject.toml" "$1"
}

# Builds run in the venv itself (pip --no-build-isolation), with the build backend installed
# there: pip's isolated build environment is a new folder each time, and scikit-build-core
# empties a kept build folder's CMake cache and objects whenever the environment it runs from
# has moved. Installs pyproject.toml's build requirements when they have changed since the
# last time, and what the backend asks for besides (CMake or Ninja where the machine lacks them).
install_build_backend() {
  local marker="$venv/.veltro-build-backend" wanted line
  wanted="$("$py" -c '
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    print(*tomllib.load(f)["build-system"]["requires"], sep="\n")
' "$root/pyproject.toml")" || return 1
  if [ "$(cat "$marker" 2>/dev/null)" != "$wanted" ]; then
    local requirements=()
    while IFS= read -r line; do requirements+=("$line"); done <<<"$wanted"
    pip_quietly "${requirements[@]}" || return 1
    printf '%s\n' "$wanted" >"$marker"
  fi
  local more=()
  while IFS= read -r line; do [ -n "$line" ] && more+=("$line"); done < <(cd "$root" && "$py" -c '
from scikit_build_core import build
for requirement in build.get_requires_for_build_wheel():
    print(requirement)
')
  [ "${#more[@]}" -eq 0 ] || pip_quietly "${more[@]}"
}

# pip install, its output shown only when it fails.
pip_quietly() {
  local out
  out="$("$py" -m pip install --quiet "$@" 2>&1)" || { echo "$out" >&2; return 1; }
}

# Shows a pip -v build as a few lines on stderr: the steps, and the compiler's warnings and
# errors; on a terminal also each file as it compiles, on one line that is overwritten.
build_progress() {
  local line tty=0 phase=plain
  [ -t 2 ] && tty=1
  while IFS= read -r line; do
    case "$line" in
      *"*** Configuring CMake"*) echo "  configuring" ;;
      *"-- The CXX compiler identification is "*)
        [ "$phase" = plain ] && echo "  compiler: ${line##*identification is }" ;;
      *"-- veltro: "*) echo "  ${line##*-- veltro: }" ;;
      *"] Training run of the instrumented module"*)
        phase=instrumented
        echo "  instrumented build" ;;
      *"] Building CXX object "*)
        case "$phase" in
          plain) phase=compiling; echo "  compiling" ;;
          trained) phase=optimised; echo "  build laid out by the training's profile" ;;
        esac
        if [ "$tty" = 1 ]; then
          local count="${line%%]*}" file="${line##*CMakeFiles/payloads.dir/}"
          printf '\r\033[K    [%s] %s' "${count##*[}" "${file%.o}" >&2
        fi ;;
      *"ninja: no work to do."*)
        # The instrumented build was up to date: the training follows at once.
        if [ "$phase" = instrumented ]; then
          phase=trained
          echo "  training run of the instrumented module"
        fi ;;
      *"] Linking CXX shared module "*)
        [ "$tty" = 1 ] && printf '\r\033[K' >&2
        if [ "$phase" = instrumented ]; then
          phase=trained
          echo "  training run of the instrumented module"
        fi ;;
      *"*** Installing project into wheel"*) echo "  linked; installing" ;;
      *"warning:"* | *"error:"* | *"CMake Error"* | *"CMake Warning"*)
        [ "$tty" = 1 ] && printf '\r\033[K' >&2
        echo "${line#  }" ;;
    esac
  done
  [ "$tty" = 1 ] && printf '\r\033[K' >&2
  return 0
}

# Builds and installs the package (and the extras named in $1, if any); further
# arguments go to pip, e.g. --config-settings=cmake.define.VELTRO_WERROR=ON.
#
# The build is skipped when the venv's stamp says the installed module was built from the
# same inputs (build_inputs_hash) and that module still imports from the venv unchanged; a
# build with warnings made errors also serves a request without. Extras missing then are
# installed without a build.
install_package() {
  local extras="${1:-}"
  local args=("${@:2}")
  local binary=()
  # The newest releases of hypothesis and of ast-serialize (which mypy 2 needs) have no
  # wheel for free-threaded builds, and their source needs Rust crates from the network:
  # wheels only, so that pip takes older releases (and a mypy that does without it). The
  # same goes for matplotlib (its source fetches FreeType) and the compiled packages under
  # it and under pyperf, whose newest releases may lack a 3.13t wheel.
  # greenlet too (the tests that need it skip where it is missing).
  local wheels_only=hypothesis,ast-serialize,greenlet
  wheels_only+=,matplotlib,numpy,pillow,kiwisolver,contourpy,fonttools,psutil
  [[ "$pyver" == *t ]] && binary=(--only-binary="$wheels_only")

  # Two scripts on one venv (a demo while the tests start) install one at a time.
  if command -v flock >/dev/null 2>&1; then
    exec 8>"$venv/.veltro-install.lock"
    flock 8
  fi

  local current with_werror configuration built="" built_extras="" built_module="" key value
  read -r current with_werror configuration < <(build_inputs_hash ${args[@]+"${args[@]}"}) &&
    [ -n "$configuration" ] || { echo "error: could not hash the build's inputs" >&2; exec 8>&-; return 1; }
  if [ -r "$stamp" ]; then
    while read -r key value; do
      case "$key" in
        build) built="$value" ;;
        extras) built_extras="$value" ;;
        module) built_module="$value" ;;
      esac
    done <"$stamp"
  fi
  if [ -n "$built" ] && { [ "$built" = "$current" ] || [ "$built" = "$with_werror" ]; } &&
     [ "$(installed_module || true)" = "$built_module" ]; then
    local missing=() extra
    for extra in ${extras//,/ }; do
      [[ ",$built_extras," == *",$extra,"* ]] || missing+=("$extra")
    done
    if [ "${#missing[@]}" -gt 0 ]; then
      local joined; joined="$(IFS=,; echo "${missing[*]}")"
      echo "$project in ${venv#"$root"/} is up to date; installing the tools of [$joined]" >&2
      local requirements=()
      while IFS= read -r value; do requirements+=("$value"); done < <(extras_requirements "$joined")
      "$py" -m pip install --quiet ${binary[@]+"${binary[@]}"} "${requirements[@]}"
      built_extras="${built_extras:+$built_extras,}$joined"
      write_stamp "$built" "$built_extras" "$built_module"
    else
      echo "$project in ${venv#"$root"/} is up to date (no build input changed)" >&2
    fi
    exec 8>&-
    return 0
  fi

  rm -f "$stamp"
  # The build folder is kept, so that an edit recompiles only what it touches. CMake takes the
  # compiler and flags only when it first configures a folder, and keeps an option given once
  # until it is given otherwise: a folder configured for other arguments, environment,
  # compiler or interpreter starts afresh.
  local configured_for="$build_dir/.veltro-configuration" folder
  if [ "$(cat "$configured_for" 2>/dev/null)" = "$configuration" ]; then
    folder="recompiling what changed in ${build_dir#"$root"/}"
  else
    rm -rf "$build_dir"
    mkdir -p "$build_dir"
    echo "$configuration" >"$configured_for"
    folder="in a new ${build_dir#"$root"/}"
  fi
  local kind="profile-guided"
  case " ${args[*]-} " in
    *VELTRO_SANITIZE=ON*) kind="with AddressSanitizer and UBSan" ;;
    *VELTRO_TSAN=ON*) kind="with ThreadSanitizer" ;;
    *VELTRO_PGO=OFF*) kind="not profile-guided" ;;
  esac
  echo "building $project for CPython $pyver into ${venv#"$root"/} ($kind; $folder)…" >&2
  local log="$venv/veltro-build.log" started=$SECONDS
  if ! install_build_backend; then
    echo "error: could not install the build backend into ${venv#"$root"/}" >&2
    exec 8>&-
    return 1
  fi
  # The extras' tools first, in pip's own isolated builds: --no-build-isolation below is for
  # this project's build alone, and a tool that comes as a source package (as some of mypy's
  # do on a new interpreter) needs a build backend of its own.
  if [ -n "$extras" ]; then
    local requirements=() value
    while IFS= read -r value; do requirements+=("$value"); done < <(extras_requirements "$extras")
    if ! "$py" -m pip install --quiet ${binary[@]+"${binary[@]}"} "${requirements[@]}"; then
      echo "error: could not install the tools of [$extras] into ${venv#"$root"/}" >&2
      exec 8>&-
      return 1
    fi
  fi
  if ! "$py" -m pip install -v ${binary[@]+"${binary[@]}"} "$root" ${args[@]+"${args[@]}"} \
       --no-build-isolation "--config-settings=build-dir=$build_dir" 2>&1 |
       tee "$log" | build_progress >&2; then
    # The build's own output in full (pip's resolver lines left out), then pip's verdict.
    echo "error: the build of $project failed; its output (all of it in $log):" >&2
    grep -vE '^ *(WARNING: Location|Collecting|Downloading|Processing|Requirement already|Using cached|━)' \
      "$log" | sed -n '/Building wheel for/,$p' >&2
    exec 8>&-
    return 1
  fi
  local installed
  if installed="$(installed_module)"; then
    write_stamp "$current" "$extras" "$installed"
  else
    echo "warning: the installed $module does not import from ${venv#"$root"/}; the next run builds again" >&2
  fi
  echo "  installed in $((SECONDS - started)) s" >&2
  exec 8>&-
}

# Installs the benchmark floor (bench/floor) into the venv, unless the one installed was built
# from the same sources, so that its test runs with the quick suite. A floor that does not
# build here only warns: its test then skips, saying so.
install_floor() {
  local stamp_file="$venv/.veltro-floor-stamp" hash
  hash="$({ cat "$root"/bench/floor/* "$root"/native/*.hpp "$root"/native/constants.cpp; "$py" -VV; } 2>/dev/null | sha256sum)"
  hash="${hash%% *}"
  if [ -r "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$hash" ] &&
     "$py" -c "import payloads_floor" 2>/dev/null; then
    return 0
  fi
  echo "installing the benchmark floor into ${venv#"$root"/}…" >&2
  if "$py" -m pip install --quiet "$root/bench/floor" >"$venv/veltro-floor.log" 2>&1; then
    echo "$hash" >"$stamp_file"
  else
    echo "warning: the benchmark floor did not build (see $venv/veltro-floor.log)" >&2
  fi
}
