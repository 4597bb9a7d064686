# Helpers shared by the package tests (sourced). PACKAGE_DIR is where build_package.sh put
# the .deb; every test makes its own scratch folder, removed on every way out.
set -euo pipefail

failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, records a failure if it fails
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
  fi
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
skip() {  # exits with the code CTest counts as skipped
  echo "SKIP: $*"
  exit 77
}

the_package() {
  local debs=("$PACKAGE_DIR"/veltrune_*.deb)
  [ -f "${debs[0]}" ] || { echo "no package in $PACKAGE_DIR" >&2; exit 1; }
  echo "${debs[0]}"
}

scratch=$(mktemp -d /tmp/veltrune-pkgtest.XXXXXX)
cleanups=()
on_exit() {
  local c
  for c in "${cleanups[@]}"; do eval "$c" || true; done
  rm -rf "$scratch"
}
trap on_exit EXIT

# Sends one request line to a control socket and prints the reply line.
socket_request() {  # socket_request SOCKET JSON
  printf '%s\n' "$2" | socat -t 5 - "UNIX-CONNECT:$1"
}

# Waits up to $2 seconds until the path is a socket; gives up early when process $3 (if
# given) has ended.
wait_for_socket() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ -S "$1" ] && return 0
    if [ -n "${3:-}" ] && ! kill -0 "$3" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}
