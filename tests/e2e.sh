#!/usr/bin/env bash
# End to end, as a person uses it: the real updater in a real X server (Xvfb), on the sample
# release served on loopback, driven with xdotool at the controls' places. "Check Update", the
# Patch's and then the Fix's Update button, then "Launch Game"; started again, it replaces itself
# with a newer Linux updater the release offers, which starts. What is checked is what a person
# would see: the installed version, the updater's folder, the settings written on close, the
# program in place.
#
#   tests/e2e.sh BUILD-DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}" ${server_pid:-}; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "e2e: $*" >&2; exit 1; }
# Waits up to 60 seconds for a condition, checking every tenth of a second.
wait_for() { # description command...
  local description=$1; shift
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  fail "timed out waiting: $description (updater folder: $(ls -A "$updater_folder" 2>/dev/null | tr "\n" " "))"
}

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
wait_for "Xvfb" test -s "$work/display"
export DISPLAY=:$(cat "$work/display")

source "$root/scripts/loopback-server.sh"
port=$(free_port)
"$root/scripts/sample-release" "$build" "$work" "$port"
start_loopback_server "$work/www" "$port" "$work/server.log"
: > "$work/server.log"

home=$work/home
sourcemods=$home/.local/share/Steam/steamapps/sourcemods
updater_folder=$home/.local/share/Varn
# A copy of its own, which the updater may replace.
program=$work/bin/VarnUpdater
mkdir -p "$work/bin"
cp "$build/app/VarnUpdater" "$program"
start_updater() {
  HOME=$home XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$work QT_QPA_PLATFORM=xcb \
    "$program" --update-url "http://127.0.0.1:$port/updatevarn.cfg" >>"$work/updater.log" 2>&1 &
  updater=$!
  pids+=($updater)
}
start_updater

window=
find_window() { window=$(xdotool search --onlyvisible --name '^VarnUpdater v' 2>/dev/null | head -1); [[ -n $window ]]; }
wait_for "the window" find_window
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }

manifest_fetches() { grep -c '"GET /updatevarn.cfg' "$work/server.log" || true; }
installed_is() { [[ $(cat "$sourcemods/varngame/version.txt") == "version=$1"$'\r' ]]; }
check_done() { # number of the check
  [[ $(manifest_fetches) -ge $1 ]] && [[ ! -e $updater_folder/Update.cfg ]] \
    && grep -q '"HEAD /VarnUpdater' "$work/server.log"
}
# Nothing but the settings, which are written when the window closes.
nothing_left() { [[ -z $(ls -A "$updater_folder" | grep -vx Varn.cfg) ]]; }

installed_is 1.0 || fail "the sample home should start with Varn 1.0"

click 356 207 # "Check Update"
wait_for "the first check" check_done 1

click 330 305 # the Patch row's "Update"
wait_for "Patch 1.1 installed" installed_is 1.1
wait_for "the check after the Patch" check_done 2
wait_for "the Patch package cleared away" nothing_left
[[ -f $sourcemods/varngame/sound/ambient/gull.wav ]] || fail "the Patch's new sound is missing"

click 330 333 # the Fix row's "Update"
wait_for "Fix 1.1.1 installed" installed_is 1.1.1
wait_for "the check after the Fix" check_done 3
wait_for "the Fix package cleared away" nothing_left

click 128 207 # "Launch Game"
ended() { ! kill -0 "$updater" 2>/dev/null; }
wait_for "the updater to close" ended
expected=$(printf '[Settings]\r\nPath=%s\r\n' "$sourcemods")
[[ $(cat "$updater_folder/Varn.cfg") == "$expected" ]] || fail "settings file: $(cat -A "$updater_folder/Varn.cfg")"
[[ $(ls -A "$updater_folder") == Varn.cfg ]] || fail "files left in the updater's folder: $(ls -A "$updater_folder")"

# A newer Linux updater offered: the window asks, downloads it, and the shell swaps it in.
newer=$work/www/VarnUpdater-9.0-linux-x86_64
cp "$program" "$newer"
printf 'newer' >>"$newer"
sed -i -e '/^\(Size\|SHA256\)\?PiecesUpdaterLinux=/d' \
  -e "s|^VersionUpdaterLinux=.*|VersionUpdaterLinux=9.0|" \
  -e "s|^FileUpdaterLinux=.*|FileUpdaterLinux=http://127.0.0.1:$port/VarnUpdater-9.0-linux-x86_64|" \
  -e "s|^SizeUpdaterLinux=.*|SizeUpdaterLinux=$(stat -c %s "$newer")|" \
  -e "s|^SHA256UpdaterLinux=.*|SHA256UpdaterLinux=$(sha256sum "$newer" | cut -d' ' -f1)|" "$work/www/updatevarn.cfg"
grep -q '^VersionUpdaterLinux=9.0' "$work/www/updatevarn.cfg" || fail "the sample release offers no Linux updater"
window=
start_updater
first=$updater
wait_for "the window, again" find_window
main=$window
click 356 207 # "Check Update": "Update now?"
box=
box_titled() { box=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | grep -vx "$main" | head -1); [[ -n $box ]]; }
# Presses Return in the box titled so until the condition holds: a box Qt has just replaced
# leaves an id behind that the X server refuses.
answer_until() { # title description condition...
  local title=$1 description=$2; shift 2
  for _ in $(seq 300); do
    "$@" && return 0
    if box_titled "$title"; then xdotool key --window "$box" Return 2>/dev/null || true; fi
    sleep 0.2
  done
  fail "timed out answering: $description"
}
downloaded() { grep -q '"GET /VarnUpdater-9.0-linux-x86_64' "$work/server.log"; }
answer_until '^Update found$' "Yes to the question" downloaded
first_ended() { ! kill -0 "$first" 2>/dev/null; }
answer_until '^VarnUpdater v' "OK to the reload box" first_ended
replaced() { cmp -s "$program" "$newer"; }
wait_for "the new program in place" replaced
wait_for "the new updater started" find_window
[[ -x $program ]] || fail "the new program is not executable"
[[ ! -e $program.new && ! -e $updater_folder/VarnUpdater.exe ]] || fail "the download was left behind: $(ls -A "$work/bin" "$updater_folder")"
pkill -f "^$program" || true
echo "e2e: Check Update, Patch, Fix, Launch Game and the updater's replacement as expected"
