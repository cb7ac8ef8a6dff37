# Sourced by the tests of the Windows release under Wine: a Wine prefix of the test's own (its
# registry is the test's to set), the sample release served on loopback, and waiting.
#
#   source fixture.sh HOST-BUILD-DIR WINDOWS-BUILD-DIR
# Sets: work, root, host_build, windows_build, dist (the portable folder), tools (the test
# helpers: echo_command_line.exe, hold_file.exe), port, home, sourcemods, steam_windows.
set -euo pipefail
host_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dist=$windows_build/dist/VarnUpdater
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

[[ -f $dist/VarnUpdater.exe ]] || fail "no Windows release in $dist (scripts/build-windows makes it)"

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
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

source "$root/scripts/loopback-server.sh"
port=$(free_port)
"$root/scripts/sample-release" "$host_build" "$work" "$port"
start_loopback_server "$work/www" "$port" "$work/server.log"
: >"$work/server.log"

# The sample home's Steam, found by a Windows program through the registry.
home=$work/home
sourcemods=$home/.local/share/Steam/steamapps/sourcemods
rm -f "$sourcemods/varngame/bin/client.so"
: >"$sourcemods/varngame/bin/client.dll"
reg_add 'HKCU\Software\Valve\Steam' SteamPath "$(windows_path "$home/.local/share/Steam")"
update_url=http://127.0.0.1:$port/updatevarn.cfg

# Publishes a newer updater, 2.0.0.57: a copy of the real executable told apart by a byte after
# its end, which Windows ignores. Sets newer, its path on the server.
offer_newer_updater() { # executable
  newer=$work/www/VarnUpdater-2.0.0.57.exe
  cp "$1" "$newer"
  printf 'x' >>"$newer"
  sed -i -e "s|^VersionUpdater=.*|VersionUpdater=2.0.0.57|" \
    -e "s|^FileUpdater=.*|FileUpdater=http://127.0.0.1:$port/VarnUpdater-2.0.0.57.exe|" \
    -e "s|^SizeUpdater=.*|SizeUpdater=$(stat -c %s "$newer")|" \
    -e "s|^SHA256Updater=.*|SHA256Updater=$(sha256sum "$newer" | cut -d' ' -f1)|" "$work/www/updatevarn.cfg"
}

installed_is() { [[ $(cat "$sourcemods/varngame/version.txt") == "version=$1"$'\r' ]]; }
