#!/bin/sh
# Runs a command with a private home and its own D-Bus session, whose Secret Service is an
# unlocked gnome-keyring, so credential tests touch neither the user's keyring nor settings.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
export XDG_RUNTIME_DIR="$home/run" VELTRUNE_KEEP_HOME=1
mkdir -m 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  eval "$(printf %s test-keyring | gnome-keyring-daemon --unlock --components=secrets)"
  "$@"' sh "$@"
