#!/usr/bin/env bash
# The Windows window under Wine and Xvfb, driven as a person drives it: "Check Update", the
# Patch's and the Fix's Update buttons, "Launch Game", then the updater replacing itself
# through cmd.exe. 7-Zip comes from the registry (HKCU\Software\7-Zip, Path), as on a player's
# machine with 7-Zip installed; steam:// goes to a stand-in handler registered in the prefix.
#
#   tests/windows/e2e.sh HOST-BUILD-DIR WINDOWS-BUILD-DIR
source "$(dirname "$0")/fixture.sh"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
wait_for "Xvfb" test -s "$work/display"
export DISPLAY=:$(cat "$work/display")
# The prefix's desktop process started without a display; it draws windows only with one.
wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1

# The portable folder without its own 7-Zip: the one the registry names must be used.
app=$work/app
cp -r "$dist" "$app"
rm "$app/7zz.exe"
sevenzip=$WINEPREFIX/drive_c/Program\ Files/7-Zip
mkdir -p "$sevenzip"
cp "$windows_build/sdk/windows-sdk/7-Zip/7zz.exe" "$sevenzip/7z.exe"
reg_add 'HKCU\Software\7-Zip' Path 'C:\Program Files\7-Zip'

# steam:// opens the stand-in, which writes its command line beside itself.
handler=$work/handler
mkdir -p "$handler"
cp "$tools/echo_command_line.exe" "$handler/"
reg_add 'HKCR\steam' 'URL Protocol' ''
wine reg add 'HKCR\steam\shell\open\command' /ve /t REG_SZ /f \
  /d "\"$(windows_path "$handler/echo_command_line.exe")\" \"%1\"" </dev/null >/dev/null 2>&1

window=
find_window() { window=$(xdotool search --onlyvisible --name '^VarnUpdater v' 2>/dev/null | head -1); [[ -n $window ]]; }
# The window is looked up again for every click and picture: a native window Qt replaces while
# the program starts (a busy machine makes that moment longer) leaves an old id behind, which
# the X server refuses.
click() { find_window && xdotool mousemove --window "$window" "$1" "$2" click 1 2>/dev/null; }
manifest_fetches() { grep -c '"GET /updatevarn.cfg' "$work/server.log" || true; }
check_done() { # number of the check
  [[ $(manifest_fetches) -ge $1 ]] && grep -q '"HEAD /VarnUpdater' "$work/server.log"
}
# The version label ("Current Varn version is 1.0") as drawn: its pixels.
version_label() { find_window; import -window "$window" -crop 300x20+0+128 +repage png:- 2>/dev/null | md5sum; }
started() { wine "$@" </dev/null >>"$work/updater.log" 2>&1 & pids+=($!); }
requests() { grep -c "\"$1" "$work/server.log" || true; }
# Clicks until the click shows in the server's log: a click that lands while the window is still
# busy with the check before it is rightly ignored, and Wine's timing differs from Linux's.
click_until_requested() { # x y request
  local before
  before=$(requests "$3")
  for _ in $(seq 10); do
    click "$1" "$2" || true
    for _ in $(seq 50); do (($(requests "$3") > before)) && return 0; sleep 0.1; done
  done
  fail "clicking at $1,$2 never led to $3"
}

started "$app/VarnUpdater.exe" --update-url "$update_url"
wait_for "the window" find_window
sleep 1
label_before=$(version_label)

click_until_requested 356 207 "GET /updatevarn.cfg" # "Check Update"
wait_for "the first check" check_done 1
click_until_requested 330 305 "GET /patch" # the Patch row's "Update"
wait_for "Patch 1.1 installed" installed_is 1.1
wait_for "the check after the Patch" check_done 2
[[ -f $sourcemods/varngame/sound/ambient/gull.wav ]] || fail "the Patch's new sound is missing"
click_until_requested 330 333 "GET /fix" # the Fix row's "Update"
wait_for "Fix 1.1.1 installed" installed_is 1.1.1
wait_for "the check after the Fix" check_done 3
sleep 1
[[ $(version_label) != "$label_before" ]] || fail "the version label did not change"
[[ -z $(ls -A "$sourcemods" | grep -vx varngame) ]] || fail "left in sourcemods: $(ls -A "$sourcemods")"

click 128 207 || fail "cannot click Launch Game" # "Launch Game"
launched() { [[ -s $handler/command_line.txt ]]; }
wait_for "steam:// handed to its handler" launched
iconv -f UTF-16LE -t UTF-8 "$handler/command_line.txt" | grep -q 'steam://rungameid/' ||
  fail "the handler got: $(iconv -f UTF-16LE -t UTF-8 "$handler/command_line.txt")"
# Twice, a moment apart: a search that meets a window as it goes finds nothing either.
no_window() { ! find_window && sleep 0.3 && ! find_window; }
wait_for "the window to close" no_window
expected=$(printf '[Settings]\r\nPath=%s\r\n' "$(windows_path "$sourcemods")")
[[ $(cat "$appdata/Varn/Varn.cfg") == "$expected" ]] || fail "settings file: $(cat -A "$appdata/Varn/Varn.cfg")"

# A newer updater offered: the window asks, downloads it, and cmd.exe swaps it in.
offer_newer_updater "$app/VarnUpdater.exe"
: >"$work/server.log"
started "$app/VarnUpdater.exe" --update-url "$update_url"
wait_for "the window" find_window
click_until_requested 356 207 "GET /updatevarn.cfg" # "Check Update": "Update now?"
main=$window
box=
box_titled() { box=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | grep -vx "$main" | head -1); [[ -n $box ]]; }
wait_for "the question" box_titled '^Update found$'
xdotool key --window "$box" Return # Yes
wait_for "the reload box" box_titled '^VarnUpdater v'
xdotool key --window "$box" Return # OK
replaced() { cmp -s "$app/VarnUpdater.exe" "$newer"; }
wait_for "the new executable in place" replaced
wait_for "the new updater started" find_window
[[ ! -e $appdata/Varn/VarnUpdater.exe ]] || fail "the downloaded updater was left in the updater's folder"
echo "e2e (Windows): Check Update, Patch, Fix, Launch Game and the updater's replacement as expected"
