#!/usr/bin/env bash
# The service from its installed path (the package unpacked into a private root) runs as a
# daemon without root in a --dev folder and answers "status" on its control socket.
source "$(dirname "$0")/package_lib.sh"

deb=$(the_package)
root=$scratch/root
dev=$scratch/dev
mkdir -p "$root" "$dev"
dpkg-deb -x "$deb" "$root"
service=$root/usr/sbin/veltrune-service

setpriv_args=()
if [ "$(id -u)" -eq 0 ]; then
  # As an ordinary user, so the --dev run is the unprivileged one it is meant to be.
  chmod 0755 "$scratch"
  chown nobody "$dev"
  setpriv_args=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi

# HOME too, so nothing it keeps per user lands in the caller's home.
"${setpriv_args[@]}" env HOME="$dev" XDG_DATA_HOME="$dev/data" "$service" --daemon --dev "$dev" \
  >"$scratch/out" 2>&1 &
pid=$!
cleanups+=("kill $pid 2>/dev/null; wait $pid 2>/dev/null")

if ! wait_for_socket "$dev/veltrune.sock" 10 "$pid"; then
  if grep -q 'not available in this build' "$scratch/out"; then
    skip "this build has no --daemon yet"
  fi
  cat "$scratch/out" >&2
  check "the daemon serves its socket within 10 s" false
  finish
fi

reply=$(socket_request "$dev/veltrune.sock" '{"cmd":"status"}')
echo "status: $reply"
check "status is answered with the idle state" grep -Eq '"stateCode": ?0[,}]' <<<"$reply"
check "status carries the installed version" grep -Eq '"current": ?"'"$1"'"' <<<"$reply"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
check "SIGTERM ends the daemon with status 0 (got $status)" [ "$status" -eq 0 ]
check "the daemon removes its socket on the way out" [ ! -e "$dev/veltrune.sock" ]
check "the daemon logs into the --dev folder" grep -q 'service stop' "$dev/service.log"
finish
