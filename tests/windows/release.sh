#!/usr/bin/env bash
# The Windows command line and installer under Wine. The portable folder's VarnUpdater.exe
# checks and installs against the sample release (with its own 7-Zip, as the prefix has none
# installed), takes a Windows path for --game-folder, prints into pipes and into the console it
# was started from, and refuses to touch a game file that another program holds open. Then the
# installer installs silently for the user, the installed updater replaces itself with a newer
# one, and the uninstaller removes everything but the user's data.
#
#   tests/windows/release.sh HOST-BUILD-DIR WINDOWS-BUILD-DIR
source "$(dirname "$0")/fixture.sh"

status=0
run() { # program arguments...: its standard output in out, its errors in err, its exit code in status
  status=0
  wine "$@" </dev/null >"$work/out" 2>"$work/err" || status=$?
}
expect() { # exit-code description
  [[ $status -eq $1 ]] ||
    fail "$2: exit code $status, not $1; output: $(cat "$work/out") errors: $(cat "$work/err")"
}
says() { grep -qF -- "$1" "$work/out" "$work/err"; }
game=$(windows_path "$sourcemods")

run "$dist/VarnUpdater.exe" --version
expect 0 "--version"
says "VarnUpdater 2.0.0.56" || fail "--version: $(cat "$work/out")"
says "TLS: schannel" || fail "--version names no TLS backend: $(cat "$work/out")"

run "$dist/VarnUpdater.exe" --check --game-folder "$game" --update-url "$update_url"
expect 10 "--check with an update offered"
says "Installed version: 1.0" || fail "--check: $(cat "$work/out")"
# Started from a console, the output reaches that console.
wine cmd /c "$(windows_path "$dist/VarnUpdater.exe")" --check --game-folder "$game" \
  --update-url "$update_url" </dev/null >"$work/out" 2>&1 || true
says "Installed version: 1.0" || fail "--check from cmd.exe printed: $(cat "$work/out")"
run "$dist/VarnUpdater.exe" --check --json --game-folder "$game" --update-url "$update_url"
expect 10 "--check --json"
grep -q '"event":"result"' "$work/out" || fail "--json: $(cat "$work/out")"
run "$dist/VarnUpdater.exe" --check --game-folder 'Z:\no\such\folder' --update-url "$update_url"
expect 1 "--check with a missing game folder"

# The game holds a file open: nothing is fetched, nothing changes.
held=$sourcemods/varngame/bin/client.dll
wine "$tools/hold_file.exe" "$(windows_path "$held")" </dev/null >"$work/holder" 2>&1 &
holder=$!
pids+=($holder)
holding() { grep -q '^held' "$work/holder"; }
wait_for "the stand-in game holding its file" holding
: >"$work/server.log"
run "$dist/VarnUpdater.exe" --install --game-folder "$game" --update-url "$update_url"
expect 1 "--install while the game runs"
says 'Close the game first: varngame\bin\client.dll is in use by another program; nothing was changed.' ||
  fail "--install while the game runs: $(cat "$work/err")"
installed_is 1.0 || fail "the game changed while it ran"
! grep -q '"GET /patch' "$work/server.log" || fail "a package was fetched while the game ran"
kill "$holder"
wine taskkill /f /im hold_file.exe </dev/null >/dev/null 2>&1 || true

run "$dist/VarnUpdater.exe" --install --game-folder "$game" --update-url "$update_url"
expect 0 "--install"
installed_is 1.1.1 || fail "--install ended at $(cat "$sourcemods/varngame/version.txt")"
[[ -z $(ls -A "$sourcemods" | grep -vx varngame) ]] || fail "left in sourcemods: $(ls -A "$sourcemods")"
run "$dist/VarnUpdater.exe" --check --game-folder "$game" --update-url "$update_url"
expect 0 "--check once up to date"

# The installer, silent, for this user only.
run "$windows_build"/dist/VarnUpdater-*-setup.exe /S
expect 0 "the silent install"
local_appdata=$(dirname "$appdata")/Local
installed=$local_appdata/Programs/Varn\ Updater
for file in VarnUpdater.exe varn-release.exe 7zz.exe platforms/qwindows.dll tls/qschannelbackend.dll Uninstall.exe; do
  [[ -f $installed/$file ]] || fail "the installer did not install $file"
done
[[ -f $appdata/Microsoft/Windows/Start\ Menu/Programs/Varn\ Updater.lnk ]] || fail "no Start-menu shortcut"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VarnUpdater'
wine reg query "$uninstall_key" /v DisplayVersion </dev/null 2>/dev/null | grep -q '2\.0\.0\.56' ||
  fail "no uninstaller registered"
run "$installed/VarnUpdater.exe" --version
expect 0 "--version of the installed updater"
says "VarnUpdater 2.0.0.56" || fail "the installed updater: $(cat "$work/out")"

# A self-update in the installed folder: cmd.exe moves the newer updater over the running one
# once the run has ended.
offer_newer_updater "$installed/VarnUpdater.exe"
run "$installed/VarnUpdater.exe" --install --self-update --game-folder "$game" --update-url "$update_url"
expect 0 "--install --self-update"
says "Varn Updater 2.0.0.57 replaces this one as soon as this run has ended." || fail "--self-update: $(cat "$work/out")"
replaced() { cmp -s "$installed/VarnUpdater.exe" "$newer"; }
wait_for "the installed updater replaced" replaced

# The uninstaller takes what the installer put there, and leaves the user's data.
printf '[Settings]\r\nPath=%s\r\n' "$game" >"$appdata/Varn/Varn.cfg"
user_data=$(cd "$appdata/Varn" && find . -type f | sort | xargs sha256sum)
run "$installed/Uninstall.exe" /S
expect 0 "the silent uninstall"
# It runs from a copy of itself in the temporary folder and returns at once.
uninstalled() { [[ ! -e $installed ]]; }
wait_for "the installed folder removed" uninstalled
[[ ! -e $appdata/Microsoft/Windows/Start\ Menu/Programs/Varn\ Updater.lnk ]] || fail "the shortcut stayed"
! wine reg query "$uninstall_key" </dev/null >/dev/null 2>&1 || fail "the uninstaller stayed registered"
[[ $(cd "$appdata/Varn" && find . -type f | sort | xargs sha256sum) == "$user_data" ]] ||
  fail "the user's data changed: $(ls -A "$appdata/Varn")"
echo "release (Windows): command line, a running game, installer, self-update and uninstaller as expected"
