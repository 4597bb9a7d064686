#!/usr/bin/env bash
# relaunch-app against stand-ins for loginctl and runuser: which user gets the app back, with
# which options, and that the note is consumed in every case.
# usage: relaunch_app_test.sh SOURCE_DIR
source "$(dirname "$0")/package_lib.sh"

relaunch=$1/packaging/linux/relaunch-app
bin=$scratch/bin
mkdir -p "$bin"
# Sessions come from $SESSIONS, one per line: id active remote type name uid.
cat >"$bin/loginctl" <<'STUB'
#!/bin/sh
case "$1" in
list-sessions) awk '{print $1, $6, $5, "seat0", "tty2"}' "$SESSIONS" ;;
show-session)
	awk -v id="$2" '$1 == id {
		print "Name=" $5; print "User=" $6; print "Active=" $2; print "Remote=" $3; print "Type=" $4
	}' "$SESSIONS" ;;
esac
STUB
printf '#!/bin/sh\necho "$@" >>"$CALLS"\n' >"$bin/runuser"
chmod +x "$bin/loginctl" "$bin/runuser"

app="systemd-run --user --quiet --collect /usr/bin/veltrune-tray"
env_of() { echo "XDG_RUNTIME_DIR=/run/user/$1 DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$1/bus"; }
# note | sessions (";" between lines) | the runuser call expected ("" for none)
cases=(
  "visible|1 yes no x11 alice 1000|-u alice -- env $(env_of 1000) $app --updated"
  "hidden|1 yes no wayland alice 1000|-u alice -- env $(env_of 1000) $app --updated --tray"
  "visible|1 no no x11 bob 1001;2 yes no wayland alice 1000|-u alice -- env $(env_of 1000) $app --updated"
  "visible|1 yes no tty root 0|"
  "visible|1 yes yes x11 alice 1000|"
  "visible|1 yes no x11 -rf 1000|"
  "visible|1 yes no x11 alice 10x0|"
  "shown|1 yes no x11 alice 1000|"
  "|1 yes no x11 alice 1000|"
  "-|1 yes no x11 alice 1000|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r note sessions want <<<"$c"
  note_file=$scratch/relaunch
  rm -f "$note_file" "$scratch/calls"
  [ "$note" = - ] || printf '%s\n' "$note" >"$note_file"
  tr ';' '\n' <<<"$sessions" >"$scratch/sessions"
  PATH=$bin:$PATH SESSIONS=$scratch/sessions CALLS=$scratch/calls sh "$relaunch" "$note_file"
  got=$(cat "$scratch/calls" 2>/dev/null || true)
  check "note '$note', sessions '$sessions': got '$got'" [ "$got" = "$want" ]
  check "note '$note' is consumed" [ ! -e "$note_file" ]
done
finish
