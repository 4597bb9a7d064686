#!/usr/bin/env bash
# Installs the package into this machine with dpkg, as a user would, and takes it out again:
# the maintainer scripts enable and start the service (through systemd where it runs, else
# through the init script), an upgrade restarts it, removal stops it, purge and the
# uninstall script leave nothing of ours behind.
#
# It changes the machine, so it runs only under CI (CI=true) or when asked
# (VELTRUNE_TEST_HOST_INSTALL=1), as root, and never where Veltrune is already installed.
# It runs in a private mount namespace where stand_in_init_tools.sh lets invoke-rc.d act on
# a container as on a booted host.
# usage: host_install_test.sh VERSION
source "$(dirname "$0")/package_lib.sh"

version=$1
if [ "${CI:-}" != true ] && [ "${VELTRUNE_TEST_HOST_INSTALL:-}" != 1 ]; then
  skip "installs into the machine: runs under CI=true or VELTRUNE_TEST_HOST_INSTALL=1"
fi
[ "$(id -u)" -eq 0 ] || skip "needs root"
if dpkg-query -W -f='${Status}' veltrune 2>/dev/null | grep -q 'ok installed'; then
  skip "veltrune is installed on this machine; the test leaves it alone"
fi
# An empty folder (another program's run may leave one) is put back afterwards.
for d in /var/lib/veltrune /var/log/veltrune; do
  [ -n "$(ls -A "$d" 2>/dev/null)" ] && skip "$d holds files; the test would remove them"
done

if [ -z "${VELTRUNE_IN_PRIVATE_MOUNTS:-}" ]; then
  rm -rf "$scratch"
  trap - EXIT
  exec env VELTRUNE_IN_PRIVATE_MOUNTS=1 unshare --mount --propagation private "$0" "$@"
fi
status=0
"$(dirname "$0")/stand_in_init_tools.sh" "$scratch" || status=$?
[ "$status" -eq 3 ] && skip "invoke-rc.d cannot start services on this host (no runlevel tool)"
[ "$status" -eq 0 ] || exit "$status"

deb=$(the_package)
socket=/run/veltrune.sock
cleanups+=("dpkg --purge veltrune >/dev/null 2>&1")
for d in /var/lib/veltrune /var/log/veltrune; do
  [ -d "$d" ] && cleanups+=("mkdir -p $d")
done

daemon_built=true
dpkg-deb -x "$deb" "$scratch/unpacked"
# A built daemon keeps running: two seconds tell the two apart.
probe=$(timeout -s TERM 2 "$scratch/unpacked/usr/sbin/veltrune-service" --daemon \
  --dev "$scratch/probe" 2>&1 || true)
if grep -q 'not available in this build' <<<"$probe"; then
  daemon_built=false
  echo "note: this build has no --daemon yet; the service's answers are not checked"
fi

service_pid() {
  if [ -d /run/systemd/system ]; then
    systemctl show -p MainPID --value veltrune.service
  else
    cat /run/veltrune.pid 2>/dev/null || echo 0
  fi
}
service_answers() {
  wait_for_socket "$socket" 10 || return 1
  local reply
  reply=$(socket_request "$socket" '{"cmd":"status"}')
  grep -Eq '"current": ?"'"$version"'"' <<<"$reply"
}
nothing_of_ours_left() {
  local left=()
  for p in /usr/sbin/veltrune-service /usr/bin/veltrune-tray /usr/lib/veltrune \
    /usr/share/veltrune /lib/systemd/system/veltrune.service /etc/init.d/veltrune \
    /var/lib/veltrune /var/log/veltrune /run/veltrune.pid /run/veltrune.routes "$socket" \
    /etc/systemd/system/multi-user.target.wants/veltrune.service \
    /etc/systemd/system/veltrune.service \
    /var/lib/systemd/deb-systemd-helper-enabled/veltrune.service.dsh-also \
    /var/lib/systemd/deb-systemd-helper-masked/veltrune.service; do
    [ -e "$p" ] && left+=("$p")
  done
  left+=($(ls /etc/rc?.d/*veltrune 2>/dev/null || true))
  [ ${#left[@]} -eq 0 ] || { echo "left behind: ${left[*]}" >&2; return 1; }
}

# Install: enabled and started.
check "dpkg -i installs the package" dpkg -i "$deb"
if [ -d /run/systemd/system ]; then
  check "the unit is enabled" systemctl -q is-enabled veltrune.service
else
  check "the init script is linked into runlevel 2" bash -c "compgen -G '/etc/rc2.d/S??veltrune' >/dev/null"
fi
if $daemon_built; then
  check "the installed service answers status with version $version" service_answers
fi
first_pid=$(service_pid)

# Upgrade (the same version again): the service is restarted, the marker consumed.
check "dpkg -i again (an upgrade) succeeds" dpkg -i "$deb"
if $daemon_built; then
  check "the service answers after the upgrade" service_answers
  check "the upgrade restarted the service" [ "$(service_pid)" != "$first_pid" ]
  check "the keep-session marker is consumed" [ ! -e /var/lib/veltrune/update/keep-session ]
  check "the old service was stopped by SIGTERM" grep -q 'service stop' /var/log/veltrune/service.log
fi

# Remove stops the service and keeps its data; purge removes the rest.
check "dpkg -r removes the package" dpkg -r veltrune
check "removal stops the service" [ ! -e "$socket" ]
if $daemon_built; then
  check "removal keeps the service's data" [ -d /var/lib/veltrune ]
fi
check "dpkg --purge purges it" dpkg --purge veltrune
check "purge leaves nothing of ours" nothing_of_ours_left

# The uninstall script, as the app runs it: the service running, then everything gone.
check "dpkg -i for the uninstall run" dpkg -i "$deb"
$daemon_built && check "the service runs before the uninstall" service_answers
check "uninstall.sh ends with status 0" /usr/lib/veltrune/uninstall.sh
check "the package is gone after uninstall.sh" \
  bash -c "! dpkg-query -W -f='\${Status}' veltrune 2>/dev/null | grep -q 'ok installed'"
check "uninstall.sh leaves nothing of ours" nothing_of_ours_left

finish
