# Sourced by the tests of the Windows release under Wine: a work folder and a Wine prefix of the
# test's own (its registry is the test's to set), with failing, waiting and Windows paths.
#
#   source prefix.sh WINDOWS-BUILD-DIR
# Sets: work (removed at the end), pids (the processes to end then), root, windows_build, tools
# (the test helpers: echo_command_line.exe, hold_file.exe, trust_root_certificate.exe), appdata.
set -euo pipefail
windows_build=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tools=$windows_build/tests
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}" ${server_pid:-}; do kill "$pid" 2>/dev/null || true; done
  wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Says why, with a picture of the screen where there is one, and ends the test.
fail() {
  echo "${0##*/}: $*" >&2
  if [[ -n ${DISPLAY:-} ]] && import -window root "$windows_build/tests/${0##*/}-failure.png" 2>/dev/null; then
    echo "${0##*/}: the screen at that moment: $windows_build/tests/${0##*/}-failure.png" >&2
  fi
  exit 1
}
# Waits up to 90 seconds for a condition, checking every tenth of a second.
wait_for() { # description command...
  local description=$1; shift
  for _ in $(seq 900); do "$@" && return 0; sleep 0.1; done
  fail "timed out waiting: $description"
}
# A Unix path as Wine's Z: drive shows it to Windows programs.
windows_path() { local path=${1//\//\\}; echo "Z:$path"; }

# Without Wine's debugger a crashing program ends at once, and the test says so, instead of
# waiting for a debugger nobody reads until the test's time runs out.
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe,winedbg.exe=d"
mkdir -p "$WINEPREFIX"
# A wineserver of this prefix's own, its output away from ours so nothing waits on our pipes.
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot --init </dev/null >/dev/null 2>&1
# The user's roaming application data, where the updater keeps its folder Varn.
appdata=$(find "$WINEPREFIX/drive_c/users" -mindepth 3 -maxdepth 3 -path '*/AppData/Roaming' ! -path '*/Public/*' | head -1)
[[ -n $appdata ]] || fail "the Wine prefix has no AppData\Roaming"

reg_add() { # key value data
  wine reg add "$1" /v "$2" /t REG_SZ /d "$3" /f </dev/null >/dev/null 2>&1 || fail "reg add $1 $2"
}
