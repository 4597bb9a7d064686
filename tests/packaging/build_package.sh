#!/usr/bin/env bash
# Builds the Debian package from the build tree into OUTDIR: build_package.sh BUILD OUTDIR
set -euo pipefail
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log" >&2; exit 1; }
ls "$out"/veltrune_*.deb
