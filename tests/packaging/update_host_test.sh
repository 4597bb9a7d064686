#!/usr/bin/env bash
# scripts/make-update-host lays out an update host from packages: every package under its
# "Veltrune-<version>.deb" name and a manifest naming the newest with its digest, whatever
# the order the packages are given in; notes are escaped as JSON.
# usage: update_host_test.sh SOURCE_DIR VERSION
source "$(dirname "$0")/package_lib.sh"

source_dir=$1
version=$2
deb=$(the_package)

# A second package one patch version up, repacked from this one with its version changed.
IFS=. read -r major minor patch <<<"$version"
next="$major.$minor.$((patch + 1))"
dpkg-deb -R "$deb" "$scratch/unpacked"
sed -i "s/^Version: .*/Version: $next/" "$scratch/unpacked/DEBIAN/control"
dpkg-deb -b -Zgzip "$scratch/unpacked" "$scratch/next.deb" >/dev/null

host=$scratch/host
"$source_dir/scripts/make-update-host" "$host" --notes $'รุ่นใหม่ "fixes"\nline\\two' \
  "$scratch/next.deb" "$deb" >/dev/null
sha=$(sha256sum "$scratch/next.deb" | cut -d' ' -f1)
check "both packages are served under their versions" \
  cmp -s "$host/download/Veltrune-$version.deb" "$deb"
check "the newer one too" cmp -s "$host/download/Veltrune-$next.deb" "$scratch/next.deb"
expected='{"version":"'$next'","file":"Veltrune-'$next'.deb","sha256":"'$sha'","notes":"รุ่นใหม่ \"fixes\"\nline\\two"}'
check "the manifest names the newest with its digest" \
  [ "$(cat "$host/download/version-linux.json")" = "$expected" ]
cat "$host/download/version-linux.json"

check "something that is not our package is refused" \
  bash -c "! '$source_dir/scripts/make-update-host' '$scratch/other' /dev/null 2>/dev/null"
finish
