# Shell helpers for a two-namespace lab (sourced by bench/tunnel/run and scripts/demo-tunnel):
#
#   client namespace $LAB_C                  server namespace $LAB_S
#   cli0 192.0.2.2/24 ---- veth ---- srv0 192.0.2.1/24 (gateway), lo: 203.0.113.10 (server)
#                                    dnsmasq: vpn.test.veltrune -> 203.0.113.10
#
# The console runs inside a private mount namespace whose /etc/resolv.conf, /run and /var/lib
# are the lab's own files, so the machine's real ones are never touched. lab_down removes
# everything (call it from an EXIT trap).
#
#   lab_up; lab_start_vtpd --routes 0.0.0.0/0; lab_start_console; lab_wait_connected

LAB_TAG=vtl$$
LAB_S=$LAB_TAG-s
LAB_C=$LAB_TAG-c
LAB_DIR=
LAB_PIDS=()
LAB_BUILD=$(realpath "${VELTRUNE_BUILD_DIR:-build}")
LAB_SOURCE=$(realpath "$(dirname "${BASH_SOURCE[0]}")/..")

lab_s() { ip netns exec "$LAB_S" "$@"; }
lab_c() { ip netns exec "$LAB_C" "$@"; }

lab_down() {
  local p
  for p in "${LAB_PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$LAB_C" 2>/dev/null || true
  ip netns del "$LAB_S" 2>/dev/null || true
  [ -n "$LAB_DIR" ] && rm -rf "$LAB_DIR"
  return 0
}

# lab_listening NAMESPACE PORT: waits (5 s at most) until something listens on the TCP port.
lab_listening() {
  local _
  for _ in $(seq 100); do
    [ -n "$(ip netns exec "$1" ss -Htln "sport = :$2")" ] && return 0
    sleep 0.05
  done
  return 1
}

lab_up() {
  local f
  for f in "$LAB_BUILD/service/veltrune-service" "$LAB_BUILD/tools/vtpd/vtpd"; do
    [ -x "$f" ] || { echo "lab: $f is missing; build it first" >&2; return 2; }
  done
  [ "$(id -u)" -eq 0 ] || { echo "lab: needs root (network namespaces)" >&2; return 2; }
  [ -e /dev/net/tun ] || { echo "lab: this kernel has no TUN device" >&2; return 2; }
  LAB_DIR=$(mktemp -d /tmp/veltrune-lab-XXXXXX)
  ip netns add "$LAB_S"
  ip netns add "$LAB_C"
  ip link add name "$LAB_TAG-a" netns "$LAB_C" type veth peer name "$LAB_TAG-b" netns "$LAB_S"
  lab_c ip link set "$LAB_TAG-a" name cli0
  lab_s ip link set "$LAB_TAG-b" name srv0
  lab_c ip link set lo up
  lab_c ip addr add 192.0.2.2/24 dev cli0
  lab_c ip link set cli0 up
  lab_c ip route add default via 192.0.2.1 dev cli0
  lab_s ip link set lo up
  lab_s ip addr add 192.0.2.1/24 dev srv0
  lab_s ip link set srv0 up
  lab_s ip addr add 203.0.113.10/32 dev lo

  "$LAB_SOURCE/tools/certs/make-test-certs" "$LAB_DIR/certs" >/dev/null
  echo "alice:secret" >"$LAB_DIR/users"
  echo "secret" >"$LAB_DIR/password"
  mkdir -p "$LAB_DIR/etc" "$LAB_DIR/run" "$LAB_DIR/lib"
  printf '# the lab client'"'"'s physical network\nnameserver 192.0.2.1\n' >"$LAB_DIR/etc/resolv.conf"

  # Background programs are started with "ip netns exec" itself, not through lab_s, so that $!
  # is the program (a function would run in a subshell of its own).
  ip netns exec "$LAB_S" /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --bind-interfaces --listen-address=192.0.2.1 --local=/veltrune/ \
    --address=/vpn.test.veltrune/203.0.113.10 --pid-file= >"$LAB_DIR/dnsmasq.out" 2>&1 &
  LAB_PIDS+=($!)
}

# lab_start_vtpd [vtpd options...]: vtpd on 203.0.113.10:443 with a TUN per session.
lab_start_vtpd() {
  ip netns exec "$LAB_S" "$LAB_BUILD/tools/vtpd/vtpd" --listen 203.0.113.10:443 \
    --cert "$LAB_DIR/certs/server.pem" --key "$LAB_DIR/certs/server.key" \
    --users "$LAB_DIR/users" --sink tun --log "$LAB_DIR/vtpd.log" "$@" >/dev/null 2>&1 &
  LAB_VTPD=$!
  LAB_PIDS+=($LAB_VTPD)
  lab_listening "$LAB_S" 443
}

# lab_start_console [console options...]: the console in the client namespace; its log is
# $LAB_DIR/console.log and its pid $LAB_CONSOLE.
lab_start_console() {
  ip netns exec "$LAB_C" unshare --mount --propagation private /bin/sh -c \
    'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /run && mount --bind "$3" /var/lib && shift 3 && exec "$@"' \
    sh "$LAB_DIR/etc/resolv.conf" "$LAB_DIR/run" "$LAB_DIR/lib" \
    env SSL_CERT_FILE="$LAB_DIR/certs/ca.pem" "$LAB_BUILD/service/veltrune-service" --console \
    --server vpn.test.veltrune --user alice --pass-file "$LAB_DIR/password" \
    --log "$LAB_DIR/console.log" "$@" >"$LAB_DIR/console.out" 2>&1 &
  LAB_CONSOLE=$!
  LAB_PIDS+=($LAB_CONSOLE)
}

# lab_wait_connected: waits (20 s at most) for the console's "connected" status.
lab_wait_connected() {
  local _
  for _ in $(seq 400); do
    grep -q 'status: connected' "$LAB_DIR/console.log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "lab: no tunnel" >&2
  cat "$LAB_DIR/console.log" "$LAB_DIR/console.out" >&2 2>/dev/null || true
  return 1
}

# lab_stop_console: SIGTERM (goodbye to the server) and wait for the console to end. (Not
# SIGINT: a shell starts background programs with SIGINT ignored.)
lab_stop_console() {
  kill -TERM "$LAB_CONSOLE" 2>/dev/null || true
  wait "$LAB_CONSOLE" || true
}
