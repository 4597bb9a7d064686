#!/bin/sh
# Run as root inside a private mount namespace: lets invoke-rc.d start services as on a booted
# host. A permissive policy-rc.d is bound over one that forbids everything, and when no init
# system reports a runlevel a stand-in that reports runlevel 2 is bound over the runlevel tool
# (over the file it links to: systemctl on hosts where systemd provides it, which has nothing
# to do where no systemd runs). Nothing outside the namespace changes.
# Exits 3 when there is no runlevel tool to stand in for.
# usage: stand_in_init_tools.sh SCRATCH_DIR
set -eu
stubs=$1/init-stubs
mkdir -p "$stubs"

stand_in() {  # stand_in PATH TEXT
	printf '%s\n' "$2" >"$stubs/${1##*/}"
	chmod 0755 "$stubs/${1##*/}"
	mount --bind "$stubs/${1##*/}" "$(readlink -f "$1")"
}

if [ -e /usr/sbin/policy-rc.d ]; then
	stand_in /usr/sbin/policy-rc.d "$(printf '#!/bin/sh\nexit 0')"
fi
if ! /sbin/runlevel >/dev/null 2>&1; then
	if [ ! -e /sbin/runlevel ]; then
		echo "no /sbin/runlevel to stand in for" >&2
		exit 3
	fi
	stand_in /sbin/runlevel "$(printf '#!/bin/sh\necho N 2')"
fi
