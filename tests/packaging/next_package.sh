#!/usr/bin/env bash
# Makes a next version's package from a built one, for the self-update test, without a second
# build of the app: the package unpacked, its service replaced by a build of the next version
# (stripped, as the package's own), the version in the control file and the service's md5sum
# changed to match, and packed again into OUT. The maintainer scripts and everything else stay
# the given package's own.
# usage: next_package.sh PACKAGE.deb SERVICE_PROGRAM OUT.deb
set -euo pipefail
deb=$1
service=$2
out=$3

version=$("$service" --version | sed -n 's/^Veltrune //p')
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "no version from $service" >&2; exit 1; }
tree=$(mktemp -d "${TMPDIR:-/tmp}/veltrune-next-package.XXXXXX")
trap 'rm -rf "$tree"' EXIT

dpkg-deb -R "$deb" "$tree"
strip --strip-unneeded -o "$tree/usr/sbin/veltrune-service" "$service"
chmod 0755 "$tree/usr/sbin/veltrune-service"
sed -i "s/^Version: .*/Version: $version/" "$tree/DEBIAN/control"
sum=$(cd "$tree" && md5sum usr/sbin/veltrune-service)
sed -i "s|^[0-9a-f]*  usr/sbin/veltrune-service\$|$sum|" "$tree/DEBIAN/md5sums"
grep -qxF "$sum" "$tree/DEBIAN/md5sums" || { echo "no md5sum line for the service" >&2; exit 1; }

dpkg-deb --root-owner-group -b -Zgzip "$tree" "$out" >/dev/null
