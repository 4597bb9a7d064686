#!/usr/bin/env bash
# The package unpacked into a private root (dpkg -x) with its maintainer scripts run by hand
# against that root (DPKG_ROOT): every file at its path with its mode and owner and nothing
# else, the control fields, the unit (systemd-analyze verify), the desktop entry
# (desktop-file-validate), the icons' sizes, the installed programs running from their
# installed paths, and a purge removing what the service keeps.
# usage: private_root_test.sh VERSION
source "$(dirname "$0")/package_lib.sh"

version=$1
deb=$(the_package)
root=$scratch/root
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"

# path mode: every file the package holds, nothing more.
icon_sizes=(16 22 24 32 48 64 128 256)
expected=(
  "/usr/sbin/veltrune-service 755"
  "/usr/bin/veltrune-tray 755"
  "/lib/systemd/system/veltrune.service 644"
  "/etc/init.d/veltrune 755"
  "/usr/lib/veltrune/uninstall.sh 755"
  "/usr/lib/veltrune/relaunch-app 755"
  "/usr/share/applications/veltrune.desktop 644"
  "/usr/share/veltrune/fonts/Sarabun-Regular.ttf 644"
  "/usr/share/veltrune/fonts/Prompt-Medium.ttf 644"
  "/usr/share/veltrune/fonts/Prompt-SemiBold.ttf 644"
  "/usr/share/veltrune/fonts/OFL-Sarabun.txt 644"
  "/usr/share/veltrune/fonts/OFL-Prompt.txt 644"
  "/usr/share/doc/veltrune/copyright 644"
  "/usr/share/doc/veltrune/changelog.gz 644"
)
for s in "${icon_sizes[@]}"; do
  expected+=("/usr/share/icons/hicolor/${s}x${s}/apps/veltrune.png 644")
done

for entry in "${expected[@]}"; do
  read -r path mode <<<"$entry"
  check "$path is a file" [ -f "$root$path" ]
  [ -f "$root$path" ] || continue
  check "$path has mode $mode" [ "$(stat -c %a "$root$path")" = "$mode" ]
done

# The archive itself: the same list of files, every entry owned by root, folders 0755.
listing=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf -)
actual_files=$(awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}' <<<"$listing" | sort)
wanted_files=$(printf '%s\n' "${expected[@]}" | awk '{print $1}' | sort)
check "the package holds exactly the expected files" [ "$actual_files" = "$wanted_files" ]
[ "$actual_files" = "$wanted_files" ] || diff <(echo "$wanted_files") <(echo "$actual_files") || true
check "every entry is owned by root" [ -z "$(awk '$2 != "root/root"' <<<"$listing")" ]
check "every folder has mode 0755" [ -z "$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' <<<"$listing")" ]

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
check "package name" [ "$(field Package)" = veltrune ]
check "version $version" [ "$(field Version)" = "$version" ]
check "architecture" [ "$(field Architecture)" = "$(dpkg --print-architecture)" ]
depends=$(field Depends)
for dep in iproute2 libthai0 fonts-thai-tlwg libssl3 libcurl4 libc-ares2 libqt6widgets6 \
  libsecret-1-0; do
  check "depends on $dep" grep -qE "(^|, )$dep( |,|$)" <<<"$depends"
done
control=$scratch/control
dpkg-deb -e "$deb" "$control"
check "the init script is a conffile" [ "$(cat "$control/conffiles")" = /etc/init.d/veltrune ]
for script in postinst prerm postrm; do
  check "$script is executable" [ -x "$control/$script" ]
  check "$script parses" sh -n "$control/$script"
done
check "the init script parses" sh -n "$root/etc/init.d/veltrune"

# The unit, checked against the host's units (targets it names) in the private root.
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
verify=$(systemd-analyze verify --man=no --root="$root" /lib/systemd/system/veltrune.service 2>&1)
check "systemd-analyze verify is silent: $verify" [ -z "$verify" ]
validate=$(desktop-file-validate "$root/usr/share/applications/veltrune.desktop" 2>&1)
check "desktop-file-validate is silent: $validate" [ -z "$validate" ]
check "the desktop entry is named Veltrune" grep -qx 'Name=Veltrune' \
  "$root/usr/share/applications/veltrune.desktop"
check "the desktop entry has a Thai comment" env LC_ALL=C.UTF-8 grep -qP '^Comment\[th\]=.*\p{Thai}' \
  "$root/usr/share/applications/veltrune.desktop"

# PNG width and height sit at bytes 16-23 of the header.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}'; }
for s in "${icon_sizes[@]}"; do
  check "icon ${s}x${s} has that size" \
    [ "$(png_size "$root/usr/share/icons/hicolor/${s}x${s}/apps/veltrune.png")" = "${s}x${s}" ]
done

# The installed programs run from their installed paths.
check "veltrune-service --version" \
  [ "$("$root/usr/sbin/veltrune-service" --version)" = "Veltrune $version" ]
shot=$scratch/shot.png
QT_QPA_PLATFORM=offscreen HOME=$scratch XDG_CONFIG_HOME=$scratch/config \
  "$root/usr/bin/veltrune-tray" --demo 2 --shot "$shot" >/dev/null 2>&1 || true
check "veltrune-tray draws its window from the installed path" [ -s "$shot" ]
[ -s "$shot" ] && check "the window picture is 700x292" [ "$(png_size "$shot")" = "700x292" ]

# Maintainer scripts by hand against the private root: configure, then remove and purge
# with what a service run leaves in its folders.
export DPKG_ROOT=$root
check "postinst configure" "$control/postinst" configure
mkdir -p "$root/var/lib/veltrune/update" "$root/var/log/veltrune"
echo '{}' >"$root/var/lib/veltrune/update/resume.json"
echo 'service 1.0.0 start' >"$root/var/log/veltrune/service.log"
check "prerm remove" "$control/prerm" remove
check "postrm remove" "$control/postrm" remove
check "remove keeps the service's data" [ -f "$root/var/lib/veltrune/update/resume.json" ]
check "postrm purge" "$control/postrm" purge
check "purge removes the data folder" [ ! -e "$root/var/lib/veltrune" ]
check "purge removes the log folder" [ ! -e "$root/var/log/veltrune" ]
unset DPKG_ROOT

finish
