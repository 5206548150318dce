# Sourced by the scripts that may install Debian packages (apt-get, as root) or build a CPython
# interpreter. Before doing so they say what they will do and why, and go ahead unasked only
# when told to: by --yes as a script's first argument (which exports VELTRO_YES=1, so that
# the scripts it runs go ahead too), or in CI (CI=true). Otherwise they ask on the terminal;
# with no terminal to ask, they stop and say how to proceed. docs/scripts.md lists what each
# script may install.

# ask_before NAME ACTION REASON [INSTEAD]: NAME is the script's, for the messages; ACTION is
# what will run ("run apt-get install clang, as root"); REASON, why; INSTEAD, what the user
# may do instead ("install Clang yourself"). Returns to go ahead; exits with status 1 if not.
ask_before() {
  local name="$1" action="$2" reason="$3" instead="${4:-}" answer
  echo "$name: $reason" >&2
  echo "$name: this will $action" >&2
  if [ "${VELTRO_YES:-}" = 1 ] || [ "${CI:-}" = true ]; then
    return 0
  fi
  if [ -t 0 ] && [ -t 2 ]; then
    read -r -p "$name: go ahead? [y/N] " answer || answer=""
    case "$answer" in
      [yY] | [yY][eE][sS]) return 0 ;;
    esac
    echo "$name: stopped; nothing was installed${instead:+. Instead, $instead}" >&2
    exit 1
  fi
  echo "$name: error: no terminal to ask on; to let it, run the script again with --yes as" \
    "its first argument (or with CI=true)${instead:+; or $instead}" >&2
  exit 1
}
