#!/usr/bin/env bash
# Runs a cross-built test program under Wine. The DLLs it needs, if any, are found in the
# folders of VARN_WINE_DLL_FOLDERS (Unix paths separated by ':'), handed to Wine as WINEPATH.
# A run that printed nothing at all never reached the test's main(): Wine itself did not start
# (seen once on a busy machine). That run is tried once more, and said so; a test that ran and
# failed is never repeated.
set -u
if [[ -n ${VARN_WINE_DLL_FOLDERS:-} ]]; then
  folders=()
  IFS=: read -ra unix_folders <<<"$VARN_WINE_DLL_FOLDERS"
  for folder in "${unix_folders[@]}"; do folders+=("Z:${folder//\//\\}"); done
  WINEPATH=$(IFS=';'; echo "${folders[*]}")
  export WINEPATH
fi
# A Qt Test suite's log does not reach a pipe under Wine: it is written to the file
# VARN_QTEST_RESULTS names, and shown from there.
results=${VARN_QTEST_RESULTS:-}
arguments=("$@")
[[ -n $results ]] && arguments+=(-o "Z:${results//\//\\},txt")
# The program's output goes to a file, not a pipe: Wine's helper processes inherit a pipe and
# keep it open, and a reader would wait for them for many seconds.
captured=$(mktemp)
trap 'rm -f "$captured"' EXIT
run() {
  [[ -n $results ]] && rm -f "$results"
  wine "${arguments[@]}" </dev/null >"$captured" 2>&1
  status=$?
  output=$(cat "$captured")
  [[ -n $results && -f $results ]] && output+=$'\n'$(cat "$results")
}
run
if [[ $status -ne 0 && -z ${output//[$'\n']/} ]]; then
  echo "run-in-wine: Wine printed nothing and exited with $status; trying once more"
  run
fi
printf '%s\n' "$output"
exit "$status"
