#!/bin/sh
# Removes Veltrune from this machine: the programs, the service, its data and its logs.
# Run as root (the app runs it through pkexec). Exits 0 when the package is gone.
#
# Routes and DNS are restored by the service itself: its stop logs out and puts them back,
# and its start first removes what a crashed run left behind. So the service is brought up
# once (if it is not running) and then stopped here, not left to the package's removal,
# which a host's policy may keep from touching services.
set -u

socket=/run/veltrune.sock

# Everything is inside a function so the whole script is read before the package that
# holds this file is removed.
main() {
	if [ "$(id -u)" -ne 0 ]; then
		echo "uninstall.sh: must run as root" >&2
		return 1
	fi
	if ! dpkg-query -W -f='${Status}' veltrune 2>/dev/null | grep -q 'ok installed'; then
		echo "uninstall.sh: veltrune is not installed" >&2
		return 1
	fi

	start_service_for_clean_up
	stop_service

	export DEBIAN_FRONTEND=noninteractive
	if command -v apt-get >/dev/null 2>&1; then
		apt-get purge -y veltrune || return 1
	else
		dpkg --purge veltrune || return 1
	fi
	return 0
}

# Starts the service when it is not running and waits (up to 10 s) until it serves its
# socket: by then its start-up clean-up is done.
start_service_for_clean_up() {
	[ -S "$socket" ] && return 0
	if [ -d /run/systemd/system ]; then
		systemctl start veltrune.service >/dev/null 2>&1 || return 0
	elif [ -x /etc/init.d/veltrune ]; then
		/etc/init.d/veltrune start >/dev/null 2>&1 || return 0
	else
		return 0
	fi
	i=0
	while [ ! -S "$socket" ] && [ "$i" -lt 50 ]; do
		sleep 0.2
		i=$((i + 1))
	done
	return 0
}

stop_service() {
	if [ -d /run/systemd/system ]; then
		systemctl stop veltrune.service >/dev/null 2>&1
	elif [ -x /etc/init.d/veltrune ]; then
		/etc/init.d/veltrune stop >/dev/null 2>&1
	fi
	return 0
}

main "$@"
exit $?
