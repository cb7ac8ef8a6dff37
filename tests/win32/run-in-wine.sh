#!/usr/bin/env bash
# Runs a Win32 test under Wine. A run that printed nothing at all never reached the test's
# main(): Wine itself did not start (seen once on a busy machine). That run is tried once more,
# and said so; a test that ran and failed is never repeated.
set -u
output=$(wine "$@" 2>&1)
status=$?
if [[ $status -ne 0 && -z $output ]]; then
  echo "run-in-wine: Wine printed nothing and exited with $status; trying once more"
  output=$(wine "$@" 2>&1)
  status=$?
fi
printf '%s\n' "$output"
exit "$status"
