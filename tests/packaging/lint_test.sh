#!/usr/bin/env bash
# lintian on the package: no errors. Warnings and notes are printed for the record.
source "$(dirname "$0")/package_lib.sh"

deb=$(the_package)
status=0
report=$(lintian --tag-display-limit 0 -I "$deb" 2>&1) || status=$?
grep -v 'running with root privileges' <<<"$report" || true
errors=$(grep -c '^E:' <<<"$report" || true)
check "lintian reports no errors ($errors found)" [ "$errors" -eq 0 ]
check "lintian ran to the end (status $status)" [ "$status" -eq 0 ]
finish
