#!/usr/bin/env bash
# The package's maintainer scripts on a systemd host and on a host without it, against
# stand-ins for deb-systemd-helper, deb-systemd-invoke, systemctl, update-rc.d and
# invoke-rc.d that record their calls: what install, upgrade, removal and purge ask of the
# init system, and that an upgrade's restart happens with the keep-session marker in place
# and leaves none behind. Runs as root in a private mount namespace in which scratch folders
# stand in for /run, /etc/init.d and /var/lib.
source "$(dirname "$0")/package_lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace"
if [ -z "${VELTRUNE_IN_PRIVATE_MOUNTS:-}" ]; then
  rm -rf "$scratch"
  trap - EXIT
  exec env VELTRUNE_IN_PRIVATE_MOUNTS=1 unshare --mount --propagation private "$0" "$@"
fi

deb=$(the_package)
control=$scratch/control
dpkg-deb -e "$deb" "$control"

bin=$scratch/bin
mkdir -p "$bin" "$scratch/run" "$scratch/initd" "$scratch/varlib"
mount --bind "$scratch/run" /run
mount --bind "$scratch/initd" /etc/init.d
mount --bind "$scratch/varlib" /var/lib
printf '#!/bin/sh\n' >/etc/init.d/veltrune
chmod +x /etc/init.d/veltrune

# Each stand-in records its name and arguments, and whether the marker exists at that moment.
for tool in deb-systemd-helper deb-systemd-invoke systemctl update-rc.d invoke-rc.d; do
  cat >"$bin/$tool" <<STUB
#!/bin/sh
marker=""
[ -e /var/lib/veltrune/update/keep-session ] && marker=" +keep-session"
echo "$tool \$*\$marker" >>"$scratch/calls"
exit 0
STUB
  chmod +x "$bin/$tool"
done
export PATH=$bin:$PATH

run() {  # run SCRIPT ARGS...: the calls it made, one per line
  rm -f "$scratch/calls"
  "$control/$1" "${@:2}" >/dev/null 2>&1 || echo "exit status $?" >>"$scratch/calls"
  cat "$scratch/calls" 2>/dev/null || true
}
expect() {  # expect WHAT ACTUAL EXPECTED-LINES...
  local what=$1 actual=$2
  shift 2
  local wanted
  wanted=$(printf '%s\n' "$@")
  check "$what" [ "$actual" = "$wanted" ]
  [ "$actual" = "$wanted" ] || diff <(echo "$wanted") <(echo "$actual") >&2 || true
}

for host in systemd sysv; do
  rm -rf /run/systemd /var/lib/veltrune/update
  [ $host = systemd ] && mkdir -p /run/systemd/system
  if [ $host = systemd ]; then
    start=("systemctl --system daemon-reload" "deb-systemd-invoke start veltrune.service")
    restart=("systemctl --system daemon-reload +keep-session"
      "deb-systemd-invoke restart veltrune.service +keep-session")
    stop=("deb-systemd-invoke stop veltrune.service")
  else
    start=()
    restart=()
    stop=()
  fi
  sysv_start=("update-rc.d veltrune defaults" "invoke-rc.d --skip-systemd-native veltrune start")
  sysv_restart=("update-rc.d veltrune defaults +keep-session"
    "invoke-rc.d --skip-systemd-native veltrune restart +keep-session")
  enable=("deb-systemd-helper unmask veltrune.service"
    "deb-systemd-helper --quiet was-enabled veltrune.service"
    "deb-systemd-helper enable veltrune.service")

  expect "$host: install enables and starts" "$(run postinst configure)" \
    "${enable[@]}" "${start[@]}" "${sysv_start[@]}"

  mkdir -p -m 0700 /var/lib/veltrune/update
  expect "$host: upgrade restarts with the keep-session marker" \
    "$(run postinst configure 1.0.0)" "${enable[@]}" "${restart[@]}" "${sysv_restart[@]}"
  check "$host: no marker is left after the upgrade" \
    [ ! -e /var/lib/veltrune/update/keep-session ]

  expect "$host: prerm on upgrade leaves the service running" "$(run prerm upgrade 1.0.1)"
  expect "$host: prerm on removal stops it" "$(run prerm remove)" \
    "${stop[@]}" "invoke-rc.d --skip-systemd-native veltrune stop"
  systemd_reload=()
  [ $host = systemd ] && systemd_reload=("systemctl --system daemon-reload")
  expect "$host: postrm remove masks the unit" "$(run postrm remove)" \
    "${systemd_reload[@]}" "deb-systemd-helper mask veltrune.service"
  check "$host: removal keeps the data folder" [ -d /var/lib/veltrune/update ]
  expect "$host: postrm purge unregisters everything" "$(run postrm purge)" \
    "update-rc.d veltrune remove" "deb-systemd-helper purge veltrune.service" \
    "deb-systemd-helper unmask veltrune.service"
  check "$host: purge removes the data folder" [ ! -e /var/lib/veltrune ]
done
finish
